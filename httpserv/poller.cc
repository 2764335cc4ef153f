#include "httpserv/poller.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace httpserv::internal {

namespace {
// How long a watch that is not urgent may wait to be polled. Each round of a
// busy poller takes in what changed meanwhile, without a wake-up each.
constexpr int kLazyMs = 20;
}  // namespace

Poller::Poller() {
  if (::pipe(wake_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (int fd : wake_) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  thread_ = std::thread([this] { Loop(); });
}

Poller::~Poller() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    WakeLocked();
  }
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Poller::WakeLocked() {
  if (woken_) return;
  woken_ = true;
  const char one = 1;
  if (::write(wake_[1], &one, 1) < 0) {
    // The pipe is full: the poller wakes anyway.
  }
}

void Poller::Watch(uint64_t key, int fd, short events, std::function<void()> ready, bool urgent) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[key] = Entry{fd, events, std::move(ready), 0};
  due_.erase(key);
  changed_ = true;
  // The poller's own thread builds a new set after calling out anyway.
  if ((urgent || sleeping_) && std::this_thread::get_id() != thread_.get_id()) WakeLocked();
}

void Poller::Add(uint64_t key, Switched* s) {
  std::lock_guard<std::mutex> lock(mu_);
  switched_[key] = SwitchedState{s, 0, 0};
}

void Poller::Remove(uint64_t key) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = switched_.find(key);
  if (it != switched_.end()) {
    if (polling_ && it->second.round == round_) WakeLocked();
    switched_.erase(it);
  }
  due_.erase(key);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  fired_cv_.wait(lock, [&] { return firing_ != key; });
}

void Poller::Poke() {
  // The poller marks itself asleep before it looks at poked_: either it sees
  // this poke or this sees it asleep.
  if (!poked_.load()) poked_.store(true);
  if (sleeping_.load()) {
    std::lock_guard<std::mutex> lock(mu_);
    WakeLocked();
  }
}

void Poller::Unwatch(uint64_t key) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // poll(2) holds on to the sockets it waits for: one that is about to be
    // closed must leave the set now, or its close would wait.
    if (polling_ && it->second.round == round_) WakeLocked();
    entries_.erase(it);
    changed_ = true;
  }
  due_.erase(key);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  fired_cv_.wait(lock, [&] { return firing_ != key; });
}

void Poller::Loop() {
  // Out of memory here costs the watches of this round, not the process.
  while (true) {
    try {
      Rounds();
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kLazyMs));
    }
  }
}

void Poller::Rounds() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> keys;
  std::vector<Switched*> sws;  // per fds entry: the Switched, or none
  bool busy = false;  // the last round saw changes: poll with a time-out
  while (true) {
    int timeout;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      keys.assign(1, 0);
      sws.assign(1, nullptr);
      ++round_;
      for (auto& [key, e] : entries_) {
        fds.push_back(pollfd{e.fd, e.events, 0});
        keys.push_back(key);
        sws.push_back(nullptr);
        e.round = round_;
      }
      bool young = false;  // a turn on since this round only: polled next round
      for (auto& [key, sw] : switched_) {
        if (!sw.s->on.load()) continue;
        const uint64_t turn = sw.s->turn.load();
        if (turn != sw.seen_turn) {
          sw.seen_turn = turn;
          young = true;
          continue;
        }
        fds.push_back(pollfd{sw.s->fd, POLLIN, 0});
        keys.push_back(key);
        sws.push_back(sw.s);
        sw.round = round_;
      }
      polling_ = true;
      sleeping_ = true;
      busy = poked_.exchange(false) || changed_ || busy || young;
      changed_ = false;
      timeout = busy ? kLazyMs : -1;
      if (busy) sleeping_ = false;
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    std::vector<uint64_t> order;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeping_ = false;
      polling_ = false;
      busy = changed_;
      if (n > 0 && fds[0].revents != 0) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
        woken_ = false;
      }
      for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (sws[i] != nullptr) {
          auto sw = switched_.find(keys[i]);
          if (sw != switched_.end() && sw->second.s == sws[i]) {
            due_[keys[i]] = [s = sws[i]] {
              if (s->on.load()) s->ready();
            };
            order.push_back(keys[i]);
          }
          changed_ = true;  // polled again in the next round, if still on
          continue;
        }
        auto it = entries_.find(keys[i]);
        // A watch ended or replaced meanwhile is polled anew next round.
        if (it == entries_.end() || it->second.fd != fds[i].fd) continue;
        due_[keys[i]] = std::move(it->second.ready);
        entries_.erase(it);
        order.push_back(keys[i]);
        changed_ = true;
      }
    }
    for (uint64_t key : order) {
      std::function<void()> ready;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = due_.find(key);
        if (it == due_.end()) continue;  // unwatched meanwhile
        ready = std::move(it->second);
        due_.erase(it);
        firing_ = key;
      }
      try {
        ready();
      } catch (const std::exception&) {
        // Out of memory in a wake-up: its connection sees the socket again
        // when it next waits.
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        firing_ = 0;
      }
      fired_cv_.notify_all();
    }
  }
}

}  // namespace httpserv::internal
