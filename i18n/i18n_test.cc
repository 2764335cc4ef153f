/*
 * Checks that a Message becomes exact JSON text through ToJSON and json::Write, one case at a
 * time.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace i18n {
namespace {

TEST(MessageTest, JSON) {
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {{"common.success", {}}, R"({"key":"common.success"})"},
      {{"", {}}, R"({"key":""})"},
      {{"k", {{"pool", "tank"}, {"Name", "a"}, {"", "e"}}},
       R"({"key":"k","params":{"":"e","Name":"a","pool":"tank"}})"},
  };
  // Expected strings drop empty params and list keys by byte value: "" before "Name" before
  // "pool".
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.m.ToJSON()), c.want);
}

}  // namespace
}  // namespace i18n
