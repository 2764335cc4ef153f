/*
 * Checks that Format renders each verb exactly as the system's messages expect, and that
 * Error::Wrap keeps the kind.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("mcp: refusing %s, session cap %d reached", "initialize", 256),
       "mcp: refusing initialize, session cap 256 reached"},
      {Format("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {Format("%q", std::string("\x01\xff", 2)), R"("\x01\xff")"},
      {Format("%q", "caf\xc3\xa9 \xe2\x80\xa8"), "\"caf\xc3\xa9 \\u2028\""},
      {Format("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {Format("%v", std::vector<std::string>{}), "[]"},
      {Format("%t/%t", true, false), "true/false"},
      {Format("%w", Error("cause")), "cause"},
      {Format("100%% %d", -3), "100% -3"},
      {Format("%s %s", "only"), "only %!s(MISSING)"},
  };
  // Each got is formatted while the table is built, so a failure shows both texts but not which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorWrapKeepsKind) {
  static const ErrorKind kKind{"unknown tool"};
  // Wrap builds a new Error with the prefix, and Is compares kinds by address, so the kind must be
  // this very static object.
  const Error e = Error("unknown tool", &kKind).Wrap("outer");
  EXPECT_EQ(e.message(), "outer: unknown tool");
  EXPECT_TRUE(e.Is(kKind));
}

}  // namespace
}  // namespace base
