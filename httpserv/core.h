// What every connection needs of its server, and what the server's shut-down
// needs of every connection: the handler, the header time-out, the table of
// open connections with the done signals of their running requests, the
// connections that hold nothing (idle.h), and the worker threads that run the
// handlers.
//
// Threads: ServerCore and ConnState are shared by the reactor's threads, the
// workers and the closing thread; each guards its tables with its own mutex.
// Ownership: the server owns the one ServerCore; a connection owns its
// ConnState and registers it for as long as it lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/idle.h"
#include "httpserv/workers.h"

namespace httpserv::internal {

// One accepted connection as the server's shut-down sees it: the socket to
// cut and the done signals of the requests running on it; and as the accept
// loop sees it when the process is out of descriptors: its idle mark, with
// its peer's progress.
class ConnState {
 public:
  // progress: the socket's (fd's), which outlives this.
  ConnState(int fd, PeerProgress* progress)
      : fd_(fd), idle_(progress, [this] { return RequestsRunning(); }) {}
  uint64_t id() const { return id_; }
  int fd() const { return fd_; }

  // Tracks a running request's done signal; raises it at once when the
  // connection is already aborted.
  void AddDone(const std::shared_ptr<base::Signal>& done);
  void RemoveDone(const std::shared_ptr<base::Signal>& done);
  bool aborted() const;
  // A request's handler has started and not yet ended.
  bool RequestsRunning() const;

  // Shuts the socket down in both directions (every pending or later read and
  // write on it fails at once) and hands back the signals to raise; the
  // caller raises them outside its locks.
  void Abort(std::vector<std::shared_ptr<base::Signal>>* raise);

  // Its protocol's owner of state marks the connection idle (idle.h).
  IdleMark& idle() { return idle_; }

 private:
  friend struct ServerCore;
  uint64_t id_ = 0;  // set by Register
  const int fd_;
  mutable std::mutex mu_;
  bool aborted_ = false;
  std::set<std::shared_ptr<base::Signal>> dones_;
  // Declared last, so destroyed first: it leaves the accept loop's list,
  // whose walk asks RequestsRunning, before what that reads goes.
  IdleMark idle_;
};

// What the unfinished request heads of every connection may hold in memory
// together. One head alone is bounded by kMaxHeaderBytes; this bounds them
// all, so that many connections each sending most of a large head cannot
// fill memory between them.
class HeadBudget {
 public:
  explicit HeadBudget(size_t limit) : limit_(limit) {}
  // Takes n bytes; false, taking nothing, when that would pass the limit.
  bool Take(size_t n);
  void Give(size_t n);
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One unfinished head's share of the budget. Its first kFreeHeadBytes are
// free, so that ordinary heads of a few KiB always proceed, however full the
// budget; only what a large head holds beyond is taken. Whoever reads the
// head owns it; it gives everything back at Release and when it goes.
class HeadCharge {
 public:
  static constexpr size_t kFreeHeadBytes = 16 << 10;

  explicit HeadCharge(HeadBudget& budget) : budget_(budget) {}
  ~HeadCharge() { Release(); }
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;

  // The head now holds n bytes in all (growing or shrinking); false, keeping
  // the share it had, when the budget cannot take the growth.
  bool Hold(size_t n);
  void Release() { Hold(0); }

 private:
  HeadBudget& budget_;
  size_t charged_ = 0;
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
  // A few tens of MiB for the unfinished heads of every connection.
  static constexpr size_t kHeadBudgetBytes = 32 << 20;

  Handler handler;
  Gate gate;  // may be empty
  std::chrono::milliseconds header_timeout;
  HeadBudget heads{kHeadBudgetBytes};
  IdleConns idle_conns;

  std::mutex mu;
  bool closed = false;  // guarded by mu
  uint64_t next_id = 1;  // guarded by mu
  std::unordered_map<uint64_t, ConnState*> conns;  // guarded by mu
  std::condition_variable conns_cv;  // told when conns becomes empty

  // Declared last: destroyed first, joining every worker while the rest is
  // still alive.
  Workers workers;

  // Registers a connection under a new id; false when the server is closed
  // already.
  bool Register(ConnState* c);
  void Unregister(ConnState* c);
  // After closing: waits until every connection has gone.
  void WaitConnsGone();

  // Runs the application handler; an escaping exception is logged and
  // reported as false (the connection is then closed).
  bool CallHandler(Request& r, ResponseWriter& w);
  // Runs the gate, if any, on a request's head: it admits the request
  // (always, without a gate), answers it itself (a refusal, or what needs
  // only its head), or fails.
  enum class Screened { kAdmitted, kAnswered, kFailed };
  Screened CallGate(Request& r, ResponseWriter& w);
  // After the gate: runs the handler of a request it admitted. False, as
  // CallHandler's, when the handler or the gate failed; true for a request
  // the gate answered itself.
  bool Serve(Request& r, ResponseWriter& w, Screened screened);
};

// A request's life on its connection, the same for both protocols. Once its
// head is there: the request takes its connection's facts and a done signal.
void PrepareRequest(const ConnInfo& info, Request& r);
// Before the handler: the connection tracks the done signal, so that
// shut-down raises it (at once when the connection is aborted already).
void StartRequest(ConnState& conn, Request& r);
// After the handler: the connection stops tracking the done signal, which is
// raised, as the request is over.
void EndRequest(ConnState& conn, Request& r);

}  // namespace httpserv::internal
