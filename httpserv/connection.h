// One accepted connection from its first byte to its close: registration
// with the server, the TLS handshake, and the choice between HTTP/1.1 and
// HTTP/2.
//
// Every connection runs on a thread of its own and costs one descriptor: it
// reads and writes its socket with ordinary system calls (ConnSocket), TLS
// with OpenSSL straight over the descriptor, and every wait has the deadline
// of its step. The descriptor stays open until the connection's thread is
// done with it, so that shut-down, which cuts the sockets with shutdown(2)
// from the closing thread, never reaches a reused descriptor number.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "httpserv/core.h"

namespace httpserv::internal {

struct Accepted {
  int fd;              // handed over: closed when the connection ends
  std::string remote;  // the peer's address, as requests carry it
  std::chrono::steady_clock::time_point at;  // the first header's time-out counts from here
};

// Serves a connection on the calling (worker) thread; tls is null for plain
// HTTP. Whatever a peer sends or whatever runs short (memory, descriptors,
// threads) ends this connection only.
void ServeConn(ServerCore& core, SSL_CTX* tls, const Accepted& a);

}  // namespace httpserv::internal
