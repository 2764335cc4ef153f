// One-shot signals for threads: raised exactly once, waitable, observable.
//
// Used for a session's done signal, the reaper's stop signal and the end of a
// request (client gone or server closing). A waiter that must wake on several
// things at once (an event stream waits on its session, its request, its
// queue and its ticker) registers an observer with OnRaise that pokes its
// own condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal. The first call wakes every waiter and runs every
  // observer (on the caller's thread, outside the signal's lock); later calls
  // do nothing. Returns true for the call that raised it.
  bool Raise();
  bool Raised() const;

  void Wait() const;
  // Waits until raised or until the deadline; returns whether it is raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }

  // Runs fn once when the signal is raised: at once, on this thread, when it
  // already is. Returns a handle for RemoveObserver (0 when fn already ran).
  uint64_t OnRaise(std::function<void()> fn);
  // Forgets an observer; after return it will not start running.
  void RemoveObserver(uint64_t handle);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
  uint64_t next_ = 1;    // guarded by mu_
  std::map<uint64_t, std::function<void()>> observers_;  // guarded by mu_
};

}  // namespace base
