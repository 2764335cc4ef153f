#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

TEST(SignalTest, RaisedOnceObserversRunOnce) {
  Signal s;
  std::atomic<int> runs{0};
  const uint64_t kept = s.OnRaise([&] { ++runs; });
  const uint64_t gone = s.OnRaise([&] { runs += 100; });
  EXPECT_NE(kept, 0u);
  s.RemoveObserver(gone);
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(s.OnRaise([&] { ++runs; }), 0u);  // already raised: runs at once
  EXPECT_EQ(runs.load(), 2);
}

TEST(SignalTest, WaitersWake) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { s.Raise(); });
  s.Wait();
  t.join();
  EXPECT_TRUE(s.WaitFor(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace base
