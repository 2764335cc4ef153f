// HTTP/2 on a TLS connection whose handshake chose "h2" (threads and
// ownership: see h2.cc's opening comment).
#pragma once

#include "httpserv/conn_socket.h"
#include "httpserv/core.h"

namespace httpserv::internal {

// Serves the connection; returns when it has ended and every request's
// handler has returned.
void ServeH2(ServerCore& core, ConnState& conn, TlsStream& stream, const ConnInfo& info);

}  // namespace httpserv::internal
