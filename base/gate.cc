/*
 * Counts admitted units under one mutex; Leave wakes the waiters only when the count reaches zero,
 * and only after releasing the mutex.
 */
#include "base/gate.h"

namespace base {

bool Gate::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void Gate::Leave() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = --inside_ == 0;
  }
  if (last) cv_.notify_all();
}

void Gate::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

void Gate::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return inside_ == 0; });
}

}  // namespace base
