/*
 * A table of Refs, each checked against its expected text and JSON, including empty parts.
 */
#include "resource/resource.h"

#include <gtest/gtest.h>

namespace resource {
namespace {

TEST(RefTest, TextAndJSON) {
  struct Case {
    Ref ref;
    std::string text, json;
  } cases[] = {
      {{"tool", "volume.create"}, "tool:volume.create", R"({"kind":"tool","id":"volume.create"})"},
      {{"", "tank/a"}, ":tank/a", R"({"kind":"","id":"tank/a"})"},
      {{"", ""}, ":", R"({"kind":"","id":""})"},
      {{"a:b", "<c>"}, "a:b:<c>", R"({"kind":"a:b","id":"\u003cc\u003e"})"},
  };
  for (const auto& c : cases) {
    // Colons in kind are kept as they are, so "a:b:<c>" doesn't show where kind ends.
    EXPECT_EQ(c.ref.String(), c.text);
    EXPECT_EQ(json::Write(c.ref.ToJSON()), c.json);
  }
}

}  // namespace
}  // namespace resource
