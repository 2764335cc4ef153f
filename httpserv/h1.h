// HTTP/1.1 (and 1.0) on one accepted connection, plain or over TLS.
//
// Threads: runs on the connection's thread, which also runs each request's
// handler. Ownership: borrows the server's core, the connection's state, its
// socket and stream; all outlive the call.
#pragma once

#include "httpserv/conn_socket.h"
#include "httpserv/core.h"

namespace httpserv::internal {

// Serves requests until the connection ends; deadline bounds the first
// request's header (later ones have the header time-out from their first
// byte).
void ServeH1(ServerCore& core, ConnState& state, ConnSocket& sock, PlainStream& stream,
             const ConnInfo& info, Clock::time_point deadline);
void ServeH1(ServerCore& core, ConnState& state, ConnSocket& sock, TlsStream& stream,
             const ConnInfo& info, Clock::time_point deadline);

}  // namespace httpserv::internal
