// HTTP/2 on a TLS connection whose handshake chose "h2" (threads and
// ownership: see h2.cc's opening comment).
#pragma once

#include <memory>

#include "httpserv/conn_socket.h"
#include "httpserv/connection.h"

namespace httpserv::internal {

// Serves the connection until it ends; called on conn's strand. The stream
// belongs to conn.
void StartH2(const std::shared_ptr<Conn>& conn, TlsStream& stream);

}  // namespace httpserv::internal
