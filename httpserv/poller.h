// One thread per server that waits in poll(2) for the sockets whose own
// threads cannot: an HTTP/2 connection's thread, which must also wake for its
// handlers' output, and the peer watch of an HTTP/1.1 connection while its
// handler runs.
//
// Threads: the ready callbacks run on the poller's own thread, one at a time;
// Watch, Unwatch, Add, Remove and Poke may be called from any thread.
// Ownership: the poller holds the callbacks it was given, never the sockets;
// a Switched stays its owner's and must outlive its registration (Remove).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace httpserv::internal {

// Readiness of sockets for threads that cannot wait in poll(2) themselves:
// an HTTP/2 connection's thread, which must also wake for its handlers'
// output, and the watch on an HTTP/1.1 peer while its handler runs. One
// thread per server over poll(2): a connection costs no descriptor of its own.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Calls ready once, on the poller's thread, when fd has one of events (or
  // has failed or hung up); replaces the watch under key. An urgent watch is
  // polled at once; another joins within a few milliseconds, which spares a
  // wake-up per short request.
  void Watch(uint64_t key, int fd, short events, std::function<void()> ready, bool urgent);
  // Ends the watch under key: once this returns, its ready is neither
  // running (unless it is the caller) nor going to run.
  void Unwatch(uint64_t key);

  // A socket that its owner watches for readability now and then (an
  // HTTP/1.1 connection while a handler runs): registered once, switched on
  // and off without the poller's lock. A turn that is still on after a round
  // of the poller is polled (most end sooner and cost the poller nothing);
  // while on and readable, ready runs on the poller's thread.
  struct Switched {
    int fd = -1;
    std::atomic<bool> on{false};
    std::atomic<uint64_t> turn{0};  // the owner counts up as it switches on
    std::function<void()> ready;
  };
  void Add(uint64_t key, Switched* s);
  // As Unwatch.
  void Remove(uint64_t key);
  // Tells the poller that a Switched went on.
  void Poke();

 private:
  struct Entry {
    int fd;
    short events;
    std::function<void()> ready;
    uint64_t round;  // the poll round that had it in its set
  };
  void Loop();
  void Rounds();
  void WakeLocked();

  std::mutex mu_;
  std::condition_variable fired_cv_;
  std::unordered_map<uint64_t, Entry> entries_;             // guarded by mu_
  struct SwitchedState {
    Switched* s;
    uint64_t round;      // the round that polled it
    uint64_t seen_turn;  // its turn as the last round saw it
  };
  std::unordered_map<uint64_t, SwitchedState> switched_;  // guarded by mu_
  std::unordered_map<uint64_t, std::function<void()>> due_;  // guarded by mu_: ready to call
  uint64_t firing_ = 0;   // guarded by mu_: the key whose ready runs now
  bool changed_ = false;  // guarded by mu_: entries_ differ from the set polled
  std::atomic<bool> sleeping_{false};  // polling without a time-out
  std::atomic<bool> poked_{false};    // a Switched went on since the set was built
  bool polling_ = false;  // guarded by mu_: in poll(2) with round_'s set
  uint64_t round_ = 0;    // guarded by mu_
  bool woken_ = false;    // guarded by mu_: a byte waits in the pipe
  bool stop_ = false;     // guarded by mu_
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace httpserv::internal
