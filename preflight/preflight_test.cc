#include "preflight/preflight.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

TEST(PreflightTest, OKAnswer) {
  const types::EpochMs before = types::NowEpochMs();
  Result r = OK();
  const types::EpochMs after = types::NowEpochMs();
  EXPECT_GE(r.FetchedAt, before);
  EXPECT_LE(r.FetchedAt, after);
  ASSERT_TRUE(r.Checks.has_value());
  EXPECT_EQ(r.Checks->size(), 1u);
  EXPECT_EQ(json::Write(r.ToJSON()),
            R"({"viable":true,"blockers":[],"warnings":[],"checks":[{"id":"default",)"
            R"("status":"PASS","message":{"key":"common.success"}}],"ttlMs":30000,"fetchedAt":)" +
                std::to_string(r.FetchedAt) + "}");
}

TEST(PreflightTest, AbsentListsAndOptionalMembers) {
  Result absent;
  EXPECT_EQ(json::Write(absent.ToJSON()),
            R"({"viable":false,"blockers":null,"warnings":null,"checks":null,"ttlMs":0,"fetchedAt":0})");

  Result r;
  r.Blockers = std::vector<Blocker>{
      {"b1", {"k1", {}}, std::nullopt, std::nullopt},
      {"b2", {"k2", {}}, i18n::Message{"d", {{"x", "1"}}}, i18n::Message{"r", {}}},
  };
  r.Warnings = std::vector<Warning>{{"w1", {"k3", {}}, ""}, {"w2", {"k4", {}}, "slow"}};
  r.Checks.emplace();
  EXPECT_EQ(json::Write(r.ToJSON()),
            R"({"viable":false,"blockers":[{"id":"b1","message":{"key":"k1"}},)"
            R"({"id":"b2","message":{"key":"k2"},"detail":{"key":"d","params":{"x":"1"}},)"
            R"("remediation":{"key":"r"}}],"warnings":[{"id":"w1","message":{"key":"k3"}},)"
            R"({"id":"w2","message":{"key":"k4"},"impact":"slow"}],"checks":[],"ttlMs":0,"fetchedAt":0})");
}

}  // namespace
}  // namespace preflight
