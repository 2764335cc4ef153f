// The connections the accept loop may close when the process has no
// descriptor left for a new connection and a client waits (server.cc), so
// that a new client is not locked out by clients that keep their connections
// open and send nothing, or that hold them without ever moving. Which ones,
// and in what order: reclaim.h.
//
// Idle means one thing: the connection holds nothing its client could lose
// by a close. An HTTP/1.1 connection kept alive between requests, waiting on
// the reactor for the next head with no byte of it read and nothing left to
// send; an HTTP/2 connection with no open stream, no request running, no
// unfinished header block and nothing waiting to be sent. A connection is
// idle only once it has served a request: before, its header time-out runs.
// Whether its socket still holds bytes for the peer, which its owner cannot
// see, the accept loop looks at itself.
//
// Who does what: only the owner of a connection's state marks it idle or not
// (IdleMark::Set): for HTTP/1.1 its strand, for HTTP/2 the session's holder.
// Every connection whose protocol has begun is listed, idle or not. The
// accept loop picks those to close and asks their owners to close them
// (IdleConns::CloseForRoom); being picked is its hint, not the decision.
// The owner decides when the ask reaches it, with its state in hand
// (IdleMark::StillAsAsked): a connection asked as idle is closed only if it
// has stayed idle since the period the ask was made for, for a request may
// have begun meanwhile, and one that has gone idle again is the newest idle,
// not the oldest; one asked for its peer's lack of progress only if its
// peer has made none since and no handler runs. A declined ask leaves the
// connection listed as before, to be weighed again at the next shortage.
//
// Threads: the list, each mark's asks and the looks at the sockets are
// guarded by the list's mutex; a mark's idle flag and period are its owner's,
// which writes them under that mutex too, so that the accept loop reads them
// there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "httpserv/reclaim.h"

namespace httpserv::internal {

class IdleConns;

// One connection's place in the list; it leaves the list when it goes.
class IdleMark {
 public:
  // Asks the owner to close the connection if it is still as it was when
  // asked (StillAsAsked(ask)): idle, or without progress. Runs on the accept
  // loop's thread under the list's mutex: it only hands the work to the
  // owner (a post to its strand) and returns, and must neither take the
  // list's mutex nor let go of what holds the connection.
  using CloseAsked = std::function<void(uint64_t ask)>;

  // A mark that knows nothing of its connection's peer: weighed only by its
  // idle periods, as a socket with nothing queued.
  IdleMark() = default;
  // progress: the connection's (its socket's, which is open for as long as
  // the mark lives); running: whether a request's handler runs on it (called
  // under the list's mutex).
  IdleMark(PeerProgress* progress, std::function<bool()> running)
      : progress_(progress), running_(std::move(running)) {}
  ~IdleMark();
  IdleMark(const IdleMark&) = delete;
  IdleMark& operator=(const IdleMark&) = delete;

  // Once, before the first Set: the list and how the owner is asked. The
  // connection is listed from now on.
  void Bind(IdleConns& conns, CloseAsked close);
  // The owner's: the connection holds nothing from now on (a new idle
  // period: it is the newest idle) or holds something again. Cheap when
  // nothing changes.
  void Set(bool idle);
  // The owner's, asked to close: true when the connection is still as it
  // was when asked (idle since, or its peer without progress since and no
  // handler running), and the owner closes it now (the ask counts as under
  // way until this mark goes with the connection); else the ask is
  // withdrawn.
  bool StillAsAsked(uint64_t ask);

 private:
  friend class IdleConns;
  // With the list's mutex held: its progress and send queue now.
  Weighed Weigh(Clock::time_point now, Clock::duration quiet);

  IdleConns* conns_ = nullptr;
  CloseAsked close_;
  PeerProgress* const progress_ = nullptr;
  const std::function<bool()> running_;
  bool idle_ = false;    // the owner's
  uint64_t period_ = 0;  // the owner's: the current idle period's number
  // Guarded by the list's mutex.
  IdleMark* prev_ = nullptr;
  IdleMark* next_ = nullptr;
  uint64_t ask_ = 0;  // the ask under way (0: none): an idle period, or a number of its own
  bool asked_idle_ = false;          // it was asked as idle
  Clock::time_point asked_moved_{};  // else: the progress it saw
};

class IdleConns {
 public:
  IdleConns() = default;
  IdleConns(const IdleConns&) = delete;
  IdleConns& operator=(const IdleConns&) = delete;

  // Asks the owners of up to n connections to close them, in the order
  // ReclaimOrder gives: those that hold nothing, the longest idle first, then
  // those whose peer has made no progress for quiet or longer, the longest
  // without progress first. None is asked while an ask made of it before is
  // under way. How many were asked (fewer when an ask cannot be made for
  // want of memory).
  size_t CloseForRoom(size_t n, Clock::duration quiet);
  // The asks still under way: neither withdrawn nor ended with the
  // connection's end.
  size_t closing() const;

 private:
  friend class IdleMark;

  mutable std::mutex mu_;
  IdleMark* first_ = nullptr;  // guarded by mu_: every bound mark
  size_t listed_ = 0;          // guarded by mu_
  uint64_t next_number_ = 1;   // guarded by mu_: idle periods' and asks' numbers
  size_t asks_ = 0;            // guarded by mu_: the marks with an ask under way
};

}  // namespace httpserv::internal
