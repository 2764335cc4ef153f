// HTTP/1.1 (and 1.0) on one accepted connection, plain or over TLS.
//
// Threads: a request's head is read on the connection's strand; the handler
// runs on a worker, which also reads the body and writes the answer. Ownership:
// the session holds its connection; the reactor's waits and the worker hold
// the session.
#pragma once

#include <memory>

#include "httpserv/conn_socket.h"
#include "httpserv/connection.h"

namespace httpserv::internal {

// Serves requests on conn until it ends; called on conn's strand, with the
// first request's deadline set on conn. The stream belongs to conn.
void StartH1(const std::shared_ptr<Conn>& conn, PlainStream& stream);
void StartH1(const std::shared_ptr<Conn>& conn, TlsStream& stream);

}  // namespace httpserv::internal
