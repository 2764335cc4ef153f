#include "httpserv/workers.h"

#include <stdexcept>

namespace httpserv::internal {

namespace {
// A few idle threads wait long for reuse; the spares a burst leaves behind
// (HTTP/2 runs every request on a thread) wait only briefly, so that they
// serve a sustained load but are gone soon after it.
constexpr size_t kKeepIdle = 16;
constexpr auto kIdleLinger = std::chrono::seconds(30);
constexpr auto kSpareLinger = std::chrono::seconds(1);
constexpr size_t kMaxIdle = 256;
}  // namespace

Workers::Workers() { idle_.reserve(kMaxIdle); }

void Workers::Stop() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& w : idle_) {
      w->leave = true;
      w->cv.notify_one();
    }
    idle_.clear();
    keep_cv_.notify_all();
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
  if (keeper_.joinable()) keeper_.join();
  // Every thread has gone: what the keeper left is joined here.
  for (auto& t : finished_) t.join();
  finished_.clear();
}

void Workers::Run(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) throw std::runtime_error("the server's workers have stopped");
  if (!idle_.empty()) {
    // Ours to wake after the lock is released (so that the thread does
    // not wake only to wait for the lock), even if it has gone meanwhile.
    const std::shared_ptr<Idle> w = std::move(idle_.back());
    idle_.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->cv.notify_one();
    return;
  }
  if (!keeper_.joinable()) keeper_ = std::thread([this] { Keep(); });
  std::thread t([this, me = std::make_shared<Idle>(), task = std::move(task)]() mutable {
    Loop(std::move(me), std::move(task));
  });
  const auto id = t.get_id();
  threads_.emplace(id, std::move(t));
}

void Workers::Loop(std::shared_ptr<Idle> me, std::function<void()> task) {
  while (task) {
    task();
    task = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ || idle_.size() >= kMaxIdle) break;
    me->since = Clock::now();
    idle_.push_back(me);
    // Wake the keeper only when the oldest idle thread is due earlier than
    // it means to look (the first idle thread, the first spare).
    if (Due() < keeper_wakes_) keep_cv_.notify_one();
    me->cv.wait(lock, [&] { return me->task || me->leave; });
    task = std::move(me->task);  // whoever woke us has taken us off idle_
    me->task = nullptr;
  }
  // Hand our own thread object to the keeper, unless the destructor already
  // took it.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
    keep_cv_.notify_one();
  }
}

Workers::Clock::time_point Workers::Expire(Clock::time_point now) {
  size_t gone = 0;
  for (auto& w : idle_) {
    // The oldest go first: past the long linger, or while more than a few
    // are idle and they are spares past the short one.
    const bool spare = idle_.size() - gone > kKeepIdle;
    if (now - w->since < (spare ? kSpareLinger : kIdleLinger)) break;
    w->leave = true;
    w->cv.notify_one();
    ++gone;
  }
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(gone));
  return Due();
}

Workers::Clock::time_point Workers::Due() const {
  if (idle_.empty()) return Clock::time_point::max();
  return idle_.front()->since + (idle_.size() > kKeepIdle ? kSpareLinger : kIdleLinger);
}

void Workers::Keep() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_ || !finished_.empty()) {
    if (finished_.empty() && !stopping_) {
      keeper_wakes_ = Expire(Clock::now());
      if (keeper_wakes_ == Clock::time_point::max()) {
        keep_cv_.wait(lock);
      } else {
        keep_cv_.wait_until(lock, keeper_wakes_);
      }
      keeper_wakes_ = Clock::time_point::min();  // awake: it looks anyway
    }
    std::vector<std::thread> done;
    done.swap(finished_);
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
}

}  // namespace httpserv::internal
