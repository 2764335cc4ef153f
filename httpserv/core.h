// What every connection needs of its server, and what the server's shut-down
// needs of every connection: the handler, the header time-out, the table of
// open connections with the done signals of their running requests, the
// poller and the worker threads.
//
// Threads: ServerCore and ConnState are shared by the accept loop, the
// connection threads, the HTTP/2 handler threads and the closing thread; each
// guards its tables with its own mutex. Ownership: the server owns the one
// ServerCore; a connection's thread owns its ConnState and registers it for
// as long as it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/poller.h"
#include "httpserv/workers.h"

namespace httpserv::internal {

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

// The first part of a request that is the same for every request of a
// connection.
struct ConnInfo {
  std::string remote_addr;
  bool tls = false;
  std::vector<std::string> verified_chain;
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

// A request's life on its connection, the same for both protocols. Before
// the handler: the request takes its connection's facts and a done signal
// that the connection tracks, so that shut-down raises it (at once when the
// connection is aborted already).
void StartRequest(const ConnInfo& info, ConnState& conn, Request& r);
// After the handler: the connection stops tracking the done signal, which is
// raised, as the request is over.
void EndRequest(ConnState& conn, Request& r);

}  // namespace httpserv::internal
