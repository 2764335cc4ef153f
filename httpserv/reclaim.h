// Which connections the accept loop closes, and in what order, when the
// process has no descriptor left and a client waits (idle.h, server.cc).
//
// Nothing times out here: these rules apply only to make room for a waiting
// client. First go the connections that hold nothing (idle), the longest idle
// first; a connection whose socket still holds bytes of its answers for the
// peer (not sent yet, or not acknowledged) is not idle, for closing it would
// cut them. Then go the connections whose peer has made no progress for at
// least the header time-out, the longest without progress first, and never
// one with a request's handler running.
//
// Progress is work done under a valid token, the same for both protocols:
// the head of a request the server's gate admits (every request, where the
// server has none), that request's body taken on, and the bytes of its
// answer the peer takes (the socket takes them, or its send queue shrinks
// while it holds them). Nothing else is, however much of it moves: what the
// gate answers itself (refusals, preflights, what anyone may ask, such as a
// health check) with the bodies it drops, frames that move no work (a ping,
// settings, a window update for any of those answers), TLS records, the
// first byte of a head, or a send queue that has stayed as full as the last
// look found it. A peer that reads slowly but steadily what it was let in
// for keeps its connection; one that holds a descriptor with what it may ask
// for free does not. The protocols report the work to PeerProgress, which
// is where its kinds are named.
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

// When a connection's peer last made progress: each kind of work, as its
// protocol reports it.
class PeerProgress {
 public:
  // fd: the connection's socket, open for as long as this lives. Its start
  // counts as progress.
  explicit PeerProgress(int fd);
  PeerProgress(const PeerProgress&) = delete;
  PeerProgress& operator=(const PeerProgress&) = delete;

  // The gate has admitted a request, its head complete.
  void Admitted() { Moved(); }
  // n bytes of an admitted request's body were taken on.
  void BodyTaken(size_t n) {
    if (n > 0) Moved();
  }
  // The socket has taken n bytes for the peer; answers: some of them are
  // admitted requests' answers. By one thread at a time, the connection's
  // writer.
  void Wrote(size_t n, bool answers) {
    const uint64_t w = written_.load(std::memory_order_relaxed) + n;
    written_.store(w, std::memory_order_relaxed);
    if (!answers) return;
    answers_end_.store(w, std::memory_order_relaxed);
    Moved();
  }
  Clock::time_point moved() const {
    return Clock::time_point(Clock::duration(moved_.load(std::memory_order_relaxed)));
  }
  // Looks at the socket's send queue, whose draining no event reports: the
  // peer has made progress now when it has taken (acknowledged) more bytes
  // than at the last look, some of them its answers'. The first look only
  // learns where the peer stands. The last progress then, and in *queued
  // the bytes the socket holds for the peer. One caller at a time.
  Clock::time_point Look(Clock::time_point now, size_t* queued);

 private:
  void Moved() { Stamp(Clock::now()); }
  void Stamp(Clock::time_point t) {
    moved_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }

  const int fd_;
  std::atomic<Clock::rep> moved_;
  std::atomic<uint64_t> written_{0};      // bytes the socket has taken
  std::atomic<uint64_t> answers_end_{0};  // written_ after the last answer bytes
  // The look's: what the peer had taken of written_ when last looked at.
  uint64_t taken_ = 0;
  bool looked_ = false;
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
