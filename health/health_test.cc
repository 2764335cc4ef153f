/*
 * Checks the RFC 3339 formatter against fixed instants, OK against the live clock, and
 * Report::ToJSON against exact bytes.
 */
#include "health/health.h"

#include <gtest/gtest.h>
#include <time.h>


namespace health {
namespace {

TEST(RFC3339Test, Fraction) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    std::string want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1733011200, 0, "2024-12-01T00:00:00Z"},
      {1733011200, 120000000, "2024-12-01T00:00:00.12Z"},
      {1733011200, 1, "2024-12-01T00:00:00.000000001Z"},
      {1733011200, 999999999, "2024-12-01T00:00:00.999999999Z"},
      {951782400, 500000, "2000-02-29T00:00:00.0005Z"},
  };
  // 500000 ns prints as ".000500000" and drops to ".0005"; 1 ns keeps all nine digits, since only
  // trailing zeros are removed.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.sec, c.nsec), c.want);
}

TEST(ReportTest, OK) {
  // The whole-second part of the report's time must lie between the clock read before OK and the
  // one after it.
  const time_t before = time(nullptr);
  Report r = OK("zfs", "1.2.3");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.service, "zfs");
  EXPECT_EQ(r.version, "1.2.3");
  EXPECT_TRUE(r.host_id.empty());
  EXPECT_TRUE(r.details.empty());
  // "YYYY-MM-DDTHH:MM:SS", then at most nine fractional digits not ending in
  // 0, then "Z".
  const std::string& t = r.checked_at;
  // Twenty characters is the length with no fraction; anything longer must be a dot, up to nine
  // digits and the final Z.
  ASSERT_GE(t.size(), 20u) << t;
  EXPECT_EQ(t[10], 'T') << t;
  EXPECT_EQ(t.back(), 'Z') << t;
  if (t.size() > 20) {
    const std::string frac = t.substr(20, t.size() - 21);
    EXPECT_EQ(t[19], '.') << t;
    EXPECT_LE(frac.size(), 9u) << t;
    EXPECT_EQ(frac.find_first_not_of("0123456789"), std::string::npos) << t;
    EXPECT_NE(frac.back(), '0') << t;
  }
  struct tm tm = {};
  ASSERT_NE(strptime(r.checked_at.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  const time_t checked = timegm(&tm);
  EXPECT_GE(checked, before);
  EXPECT_LE(checked, time(nullptr));
}

TEST(ReportTest, JSONBytes) {
  Report bare{"ok", "zfs", "", "", "2024-12-01T00:00:00Z", {}};
  Report full{"ok", "zfs", "hid", "1.0", "2024-12-01T00:00:00.5Z", {{"pools", "2"}, {"a", "b"}}};
  EXPECT_EQ(json::Write(bare.ToJSON()),
            R"({"status":"ok","service":"zfs","checkedAt":"2024-12-01T00:00:00Z"})");
  // details is a std::map, so its keys come out sorted: "a" before "pools", though they were given
  // the other way round.
  EXPECT_EQ(json::Write(full.ToJSON()),
            R"({"status":"ok","service":"zfs","hostId":"hid","version":"1.0",)"
            R"("checkedAt":"2024-12-01T00:00:00.5Z","details":{"a":"b","pools":"2"}})");
}

}  // namespace
}  // namespace health
