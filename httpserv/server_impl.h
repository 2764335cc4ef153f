// The server's shared state and the per-connection plumbing used by both the
// HTTP/1.1 (server.cc) and the HTTP/2 (h2.cc) halves. Boost lives here, in
// conn_socket.h and in those two files only.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/signal.h"
#include "httpserv/conn_socket.h"
#include "httpserv/http.h"
#include "httpserv/internal.h"

namespace httpserv::internal {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;

// One accepted connection as the server's shut-down sees it: the socket to
// cut and the done signals of the requests running on it.
class ConnState {
 public:
  ConnState(uint64_t id, int fd) : id_(id), fd_(fd) {}
  uint64_t id() const { return id_; }
  int fd() const { return fd_; }

  // Tracks a running request's done signal; raises it at once when the
  // connection is already aborted.
  void AddDone(const std::shared_ptr<base::Signal>& done);
  void RemoveDone(const std::shared_ptr<base::Signal>& done);
  bool aborted() const;

  // Shuts the socket down in both directions (every pending or later read and
  // write on it fails at once) and hands back the signals to raise; the
  // caller raises them outside its locks.
  void Abort(std::vector<std::shared_ptr<base::Signal>>* raise);

 private:
  const uint64_t id_;
  const int fd_;
  mutable std::mutex mu_;
  bool aborted_ = false;
  std::set<std::shared_ptr<base::Signal>> dones_;
};

// What every connection needs of its server.
struct ServerCore {
  Handler handler;
  std::chrono::milliseconds header_timeout;

  std::mutex mu;
  bool closed = false;  // guarded by mu
  uint64_t next_id = 1;  // guarded by mu
  std::unordered_map<uint64_t, ConnState*> conns;  // guarded by mu

  Poller poller;
  // Declared last: destroyed first, joining every connection thread while the
  // rest is still alive.
  Workers workers;

  // Registers a connection; false when the server is closed already.
  bool Register(ConnState* c);
  void Unregister(ConnState* c);

  // Runs the application handler; an escaping exception is logged and
  // reported as false (the connection is then closed).
  bool CallHandler(Request& r, ResponseWriter& w);
};

// The first part of a request that is the same for every request of a
// connection.
struct ConnInfo {
  std::string remote_addr;
  bool tls = false;
  std::vector<std::string> verified_chain;
};

// Serves HTTP/2 on a TLS connection whose handshake chose "h2"; returns when
// the connection has ended and every request's handler has returned.
void ServeH2(ServerCore& core, ConnState& conn, TlsStream& stream, const ConnInfo& info);

}  // namespace httpserv::internal
