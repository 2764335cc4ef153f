/*
 * Checks the JSON text of the all-clear answer and how absent lists and optional members are
 * written.
 */
#include "preflight/preflight.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

TEST(PreflightTest, OKAnswer) {
  // The exact fetched_at can't be known, so it is held between clock readings taken just before
  // and after OK().
  const types::EpochMs before = types::NowEpochMs();
  Result r = OK();
  const types::EpochMs after = types::NowEpochMs();
  EXPECT_GE(r.fetched_at, before);
  EXPECT_LE(r.fetched_at, after);
  ASSERT_TRUE(r.checks.has_value());
  EXPECT_EQ(r.checks->size(), 1u);
  // The expected text is built around the real fetched_at, and a message with no params is written
  // with its key alone.
  EXPECT_EQ(json::Write(r.ToJSON()),
            R"({"viable":true,"blockers":[],"warnings":[],"checks":[{"id":"default",)"
            R"("status":"PASS","message":{"key":"common.success"}}],"ttlMs":30000,"fetchedAt":)" +
                std::to_string(r.fetched_at) + "}");
}

TEST(PreflightTest, AbsentListsAndOptionalMembers) {
  // A default Result has all three optionals disengaged, so each list is written as null, with
  // viable false and both numbers 0.
  Result absent;
  EXPECT_EQ(json::Write(absent.ToJSON()),
            R"({"viable":false,"blockers":null,"warnings":null,"checks":null,"ttlMs":0,"fetchedAt":0})");

  Result r;
  r.blockers = std::vector<Blocker>{
      {"b1", {"k1", {}}, std::nullopt, std::nullopt},
      {"b2", {"k2", {}}, i18n::Message{"d", {{"x", "1"}}}, i18n::Message{"r", {}}},
  };
  r.warnings = std::vector<Warning>{{"w1", {"k3", {}}, ""}, {"w2", {"k4", {}}, "slow"}};
  // emplace engages an empty vector, so checks comes out as [] rather than null.
  r.checks.emplace();
  EXPECT_EQ(json::Write(r.ToJSON()),
            R"({"viable":false,"blockers":[{"id":"b1","message":{"key":"k1"}},)"
            R"({"id":"b2","message":{"key":"k2"},"detail":{"key":"d","params":{"x":"1"}},)"
            R"("remediation":{"key":"r"}}],"warnings":[{"id":"w1","message":{"key":"k3"}},)"
            R"({"id":"w2","message":{"key":"k4"},"impact":"slow"}],"checks":[],"ttlMs":0,"fetchedAt":0})");
}

}  // namespace
}  // namespace preflight
