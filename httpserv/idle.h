// The connections that hold nothing, longest idle first: what the accept loop
// closes when the process has no descriptor left for a new connection
// (server.cc), so that a new client is not locked out by clients that keep
// their connections open and send nothing.
//
// Idle means one thing: the connection holds nothing its client could lose
// by a close. An HTTP/1.1 connection kept alive between requests, waiting on
// the reactor for the next head with no byte of it read and nothing left to
// send; an HTTP/2 connection with no open stream, no request running, no
// unfinished header block and nothing waiting to be sent. A connection is
// idle only once it has served a request: before, its header time-out runs.
//
// Who does what: only the owner of a connection's state marks it idle or not
// (IdleMark::Set): for HTTP/1.1 its strand, for HTTP/2 the session's holder.
// The accept loop picks the longest idle and asks their owners to close them
// (IdleConns::CloseLongestIdle); being listed is its hint, not the decision.
// The owner decides when the ask reaches it, with its state in hand: it
// closes the connection only if it has stayed idle since the period the ask
// was made for (IdleMark::StillIdle), for a request may have begun meanwhile,
// and one that has gone idle again is the newest idle, not the oldest.
//
// Threads: the list, each mark's place in it and the asks are guarded by the
// list's mutex; a mark's idle flag and period are its owner's, which writes
// them under that mutex too, so that the accept loop reads a listed mark's
// period there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace httpserv::internal {

class IdleConns;

// One connection's place among the idle ones; it leaves the list when it
// goes.
class IdleMark {
 public:
  // Asks the owner to close the connection if it has stayed idle since
  // period (StillIdle). Runs on the accept loop's thread under the list's
  // mutex: it only hands the work to the owner (a post to its strand) and
  // returns, and must neither take the list's mutex nor let go of what
  // holds the connection.
  using CloseIfIdle = std::function<void(uint64_t period)>;

  IdleMark() = default;
  ~IdleMark();
  IdleMark(const IdleMark&) = delete;
  IdleMark& operator=(const IdleMark&) = delete;

  // Once, before the first Set: the list and how the owner is asked.
  void Bind(IdleConns& conns, CloseIfIdle close);
  // The owner's: the connection holds nothing from now on (a new idle
  // period; it is listed as the newest idle) or holds something again.
  // Cheap when nothing changes.
  void Set(bool idle);
  // The owner's, asked to close: true when the connection has stayed idle
  // since period began, and the owner closes it now (the ask counts as
  // under way until this mark goes with the connection); else the ask is
  // withdrawn.
  bool StillIdle(uint64_t period);

 private:
  friend class IdleConns;
  IdleConns* conns_ = nullptr;
  CloseIfIdle close_;
  bool idle_ = false;    // the owner's
  uint64_t period_ = 0;  // the owner's: the current idle period's number
  // Guarded by the list's mutex.
  bool listed_ = false;
  IdleMark* older_ = nullptr;
  IdleMark* newer_ = nullptr;
  size_t asks_ = 0;  // asks not yet withdrawn
};

class IdleConns {
 public:
  IdleConns() = default;
  IdleConns(const IdleConns&) = delete;
  IdleConns& operator=(const IdleConns&) = delete;

  // Asks the owners of up to n connections, the longest idle first, to close
  // them, and takes them off the list; how many were asked (fewer when an ask
  // cannot be made for want of memory).
  size_t CloseLongestIdle(size_t n);
  // The asks still under way: neither withdrawn nor ended with the
  // connection's end.
  size_t closing() const;

 private:
  friend class IdleMark;
  // With mu_ held.
  void Unlist(IdleMark* m);

  mutable std::mutex mu_;
  IdleMark* oldest_ = nullptr;  // guarded by mu_
  IdleMark* newest_ = nullptr;  // guarded by mu_
  uint64_t next_period_ = 1;    // guarded by mu_
  size_t asks_ = 0;             // guarded by mu_: the sum of the marks' asks_
};

}  // namespace httpserv::internal
