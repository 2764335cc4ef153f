/*
 * Walks one gate through entering, closing, refusal and waiting until the last of two units has
 * left.
 */
#include "base/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

TEST(GateTest, ClosedGateRefusesAndWaitsForThoseInside) {
  Gate g;
  g.Wait();  // nobody inside: returns at once
  ASSERT_TRUE(g.Enter());
  ASSERT_TRUE(g.Enter());
  g.Close();
  EXPECT_FALSE(g.Enter());

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    g.Wait();
    waited = true;
  });
  g.Leave();
  // The pause gives the waiter time to return too early if Wait ignored the unit still inside.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waited.load()) << "one unit is still inside";
  g.Leave();
  waiter.join();
  EXPECT_TRUE(waited.load());
  g.Close();
  EXPECT_FALSE(g.Enter());
  g.Wait();
}

}  // namespace
}  // namespace base
