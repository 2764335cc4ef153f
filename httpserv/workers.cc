#include "httpserv/workers.h"

#include <chrono>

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

Workers::~Workers() {
  std::vector<std::thread> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    reap_cv_.notify_all();
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
  if (reaper_.joinable()) reaper_.join();
  // Every thread has gone: what the reaper left is joined here.
  for (auto& t : finished_) t.join();
}

void Workers::Run(std::function<void()> task) {
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(task));
      handed = true;
    } else {
      if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
      std::thread t([this, task = std::move(task)]() mutable { Loop(std::move(task)); });
      const auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
  }
  if (handed) cv_.notify_one();
}

void Workers::Reap() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_ || !finished_.empty()) {
    reap_cv_.wait(lock, [this] { return stopping_ || !finished_.empty(); });
    std::vector<std::thread> done;
    done.swap(finished_);
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
}

void Workers::Loop(std::function<void()> task) {
  while (true) {
    task();
    task = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ || idle_ >= kMaxIdle) break;
    auto linger = idle_ < kKeepIdle ? kIdleLinger : kSpareLinger;
    ++idle_;
    bool got;
    while (true) {
      got = cv_.wait_for(lock, linger, [this] { return stopping_ || !queue_.empty(); });
      // A spare whose fellows have gone stays as one of the few.
      if (got || linger == kIdleLinger || idle_ > kKeepIdle) break;
      linger = kIdleLinger;
    }
    --idle_;
    if (!got || queue_.empty()) break;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  // Hand our own thread object to the reaper, unless the destructor already
  // took it.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
    reap_cv_.notify_one();
  }
}

}  // namespace httpserv::internal
