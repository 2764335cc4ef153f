#include "httpserv/core.h"

#include <gtest/gtest.h>

namespace httpserv::internal {
namespace {

constexpr size_t kFree = HeadCharge::kFreeHeadBytes;

TEST(HeadBudgetTest, LargeHeadsShareTheBudgetAndOrdinaryOnesAlwaysProceed) {
  HeadBudget budget(100);
  HeadCharge a(budget), b(budget), small(budget);
  EXPECT_TRUE(a.Hold(kFree + 60));
  EXPECT_EQ(budget.used(), 60u);
  // Growth past the limit is refused and the share kept as it was.
  EXPECT_FALSE(b.Hold(kFree + 41));
  EXPECT_EQ(budget.used(), 60u);
  EXPECT_TRUE(b.Hold(kFree + 40));
  EXPECT_EQ(budget.used(), 100u);
  // A full budget still lets a head of the free size through.
  EXPECT_TRUE(small.Hold(kFree));
  EXPECT_FALSE(small.Hold(kFree + 1));
  // Shrinking gives back; Release gives back the rest.
  EXPECT_TRUE(a.Hold(kFree + 10));
  EXPECT_EQ(budget.used(), 50u);
  a.Release();
  EXPECT_EQ(budget.used(), 40u);
}

TEST(HeadBudgetTest, AChargeGivesEverythingBackWhenItGoes) {
  HeadBudget budget(1 << 20);
  {
    HeadCharge c(budget);
    EXPECT_TRUE(c.Hold(kFree + 1000));
    EXPECT_TRUE(c.Hold(kFree + 5000));
    EXPECT_EQ(budget.used(), 5000u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace httpserv::internal
