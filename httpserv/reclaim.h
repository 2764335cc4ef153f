// Which connections the accept loop closes, and in what order, when the
// process has no descriptor left and a client waits (idle.h, server.cc).
//
// Nothing times out here: these rules apply only to make room for a waiting
// client. First go the connections that hold nothing (idle), the longest idle
// first; a connection whose socket still holds bytes of its answers for the
// peer (not sent yet, or not acknowledged) is not idle, for closing it would
// cut them. Then go the connections whose peer has made no progress for at
// least the header time-out, the longest without progress first, and never
// one with a request's handler running. A peer makes progress when a byte is
// read from it, when its socket takes a byte for it, and when its socket's
// send queue shrinks (its answers are acknowledged): a peer that reads slowly
// but steadily keeps its connection; one that holds a descriptor with a
// stream its window never lets end, or with the first byte of a frame, does
// not.
//
// Threads: PeerProgress's stamp is written lock-free where the connection's
// bytes pass, from any thread; its look at the send queue is the caller's to
// serialise (the idle list's mutex).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace httpserv::internal {

using Clock = std::chrono::steady_clock;

// When a connection's peer last made progress.
class PeerProgress {
 public:
  // fd: the connection's socket, open for as long as this lives.
  explicit PeerProgress(int fd);
  PeerProgress(const PeerProgress&) = delete;
  PeerProgress& operator=(const PeerProgress&) = delete;

  // A byte was read from the peer or taken by the socket for it, now.
  void Moved() { Stamp(Clock::now()); }
  Clock::time_point moved() const {
    return Clock::time_point(Clock::duration(moved_.load(std::memory_order_relaxed)));
  }
  // Looks at the socket's send queue, whose draining no event reports: a
  // change since the last look counts as progress now. The last progress
  // then, and in *queued the bytes the socket holds for the peer. One caller
  // at a time.
  Clock::time_point Look(Clock::time_point now, size_t* queued);

 private:
  void Stamp(Clock::time_point t) {
    moved_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }

  const int fd_;
  std::atomic<Clock::rep> moved_;
  long queued_ = 0;  // the look's: the send queue when last looked at
};

// One connection as the accept loop weighs it.
struct Weighed {
  bool idle = false;     // its owner says it holds nothing...
  uint64_t period = 0;   // ...since the idle period so numbered (older: lower)
  size_t queued = 0;     // bytes its socket holds for the peer
  Clock::time_point moved;  // the peer's last progress
  bool running = false;  // a request's handler runs

  // Closing it costs the peer nothing.
  bool HoldsNothing() const { return idle && queued == 0; }
};

// The connections to close to make room, at most n, as indices into conns in
// the order they go: those that hold nothing, the longest idle first; then
// those without a running handler whose peer has made no progress since
// quiet before now, the longest without progress first.
std::vector<size_t> ReclaimOrder(const std::vector<Weighed>& conns, Clock::time_point now,
                                 Clock::duration quiet, size_t n);

}  // namespace httpserv::internal
