#include "httpserv/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace httpserv::internal {
namespace {

using namespace std::chrono_literals;

// Waits until a count is reached, with a bound so that a fault fails the
// test instead of hanging it.
class Count {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// No task waits behind a running one: tasks that each wait for all the
// others to start only finish if every one has a thread at once.
TEST(WorkersTest, EveryTaskRunsAtOnce) {
  constexpr int kTasks = 40;
  Count started, finished;
  {
    Workers w;
    for (int i = 0; i < kTasks; ++i) {
      w.Run([&] {
        started.Add();
        EXPECT_TRUE(started.WaitFor(kTasks));
        finished.Add();
      });
    }
    EXPECT_TRUE(finished.WaitFor(kTasks));
  }
}

// A task after a finished one takes the thread that is idle, not a new one,
// and tasks handed from a task run too.
TEST(WorkersTest, IdleThreadIsReused) {
  Workers w;
  std::set<std::thread::id> ids;
  std::mutex mu;
  for (int i = 0; i < 20; ++i) {
    Count done;
    w.Run([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      w.Run([&] { done.Add(); });
      done.Add();
    });
    ASSERT_TRUE(done.WaitFor(2));
    // Let both threads go idle before the next round.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(ids.size(), 2u);
}

// The destructor lets running tasks end, sends idle threads away and joins
// them all.
TEST(WorkersTest, DestructorJoinsRunningAndIdle) {
  std::atomic<int> ran{0};
  {
    Workers w;
    for (int i = 0; i < 8; ++i) w.Run([&] { ++ran; });
    std::this_thread::sleep_for(20ms);  // these are idle now
    for (int i = 0; i < 8; ++i) {
      w.Run([&] {
        std::this_thread::sleep_for(50ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 16);
}

}  // namespace
}  // namespace httpserv::internal
