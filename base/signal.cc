/*
 * A one-shot event: the first Raise marks it raised, wakes every waiter and runs the observers
 * registered so far; an OnRaise call after that runs its function at once.
 */
#include "base/signal.h"

#include <utility>

namespace base {

bool Signal::Raise() {
  std::map<uint64_t, std::function<void()>> observers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (raised_) return false;
    raised_ = true;
    // Observers are taken out under the lock and run after it is released, in handle order, so one
    // may call back into this Signal without blocking.
    observers.swap(observers_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : observers) fn();
  return true;
}

bool Signal::Raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

uint64_t Signal::OnRaise(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!raised_) {
      const uint64_t id = next_++;
      observers_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already raised: fn runs on the caller's thread and the returned 0 names no registered
  // observer.
  fn();
  return 0;
}

void Signal::RemoveObserver(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_.erase(handle);
}

}  // namespace base
