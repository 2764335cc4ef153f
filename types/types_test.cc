/*
 * Tests check the clock reading, the exact id layout for fixed times and bytes, ordering within
 * and across milliseconds, and that 2000 fresh ids are well-formed, stamped between surrounding
 * clock reads, non-decreasing in time and distinct.
 */
#include "types/types.h"

#include <gtest/gtest.h>
#include <time.h>

#include <set>

namespace types {
namespace {

TEST(NowEpochMsTest, MatchesSystemClock) {
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  const EpochMs now = NowEpochMs();
  clock_gettime(CLOCK_REALTIME, &after);
  // The bounds drop nanoseconds below a millisecond the same way NowEpochMs does, so a reading in
  // the same millisecond passes.
  EXPECT_GE(now, before.tv_sec * 1000 + before.tv_nsec / 1000000);
  EXPECT_LE(now, after.tv_sec * 1000 + after.tv_nsec / 1000000);
}

TEST(ULIDLikeTest, Layout) {
  const uint8_t r[8] = {0x00, 0x01, 0x0f, 0x10, 0xa5, 0x5a, 0xfe, 0xff};
  struct Case {
    EpochMs ms;
    std::string want;
  } cases[] = {
      {0, "000000000000" "00010f10a55afeff"},
      {1, "000000000001" "00010f10a55afeff"},
      // 2^40..2^44 ms (2004 to 2527): 11 digits, so the id begins with "0".
      {1733011200123, "01937f84587b" "00010f10a55afeff"},
      {(EpochMs{1} << 48) - 1, "ffffffffffff" "00010f10a55afeff"},
      // From 2^48 ms on the time part grows beyond 12 digits.
      {EpochMs{1} << 48, "1000000000000" "00010f10a55afeff"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ULIDLikeFor(c.ms, r), c.want) << c.ms;
}

TEST(ULIDLikeTest, SameMillisecondSharesTimeAndDiffersInRandom) {
  const EpochMs ms = 1733011200123;
  const uint8_t r1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t r2[8] = {0xff, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t r0[8] = {};
  const ID a = internal::ULIDLikeFor(ms, r1);
  const ID b = internal::ULIDLikeFor(ms, r2);
  const ID later = internal::ULIDLikeFor(ms + 1, r0);
  EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a.substr(12), b.substr(12));
  // Plain string comparison suffices because the time part is a fixed 12 digits, so the later
  // millisecond sorts after both ids whatever their random bytes.
  EXPECT_LT(a, later);
  EXPECT_LT(b, later);
}

TEST(ULIDLikeTest, FreshIdsAreHexTimeOrderedAndDistinct) {
  std::set<ID> seen;
  ID prev;
  for (int i = 0; i < 2000; ++i) {
    const EpochMs before = NowEpochMs();
    const ID id = NewULIDLike();
    // 28 is 12 time digits plus 16 for the 8 random bytes.
    ASSERT_EQ(id.size(), 28u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    const EpochMs stamped = std::stoll(id.substr(0, 12), nullptr, 16);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, NowEpochMs());
    if (!prev.empty()) {
      // Only the time prefix is compared, since ids made in one millisecond differ only in random
      // bytes, which need not rise.
      EXPECT_LE(prev.substr(0, 12), id.substr(0, 12));
    }
    // The set's insert reports false for a duplicate id.
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
    prev = id;
  }
}

}  // namespace
}  // namespace types
