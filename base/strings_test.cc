#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringsTest, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  tok  ", "tok"},
      {"\xc2\xa0tok\xe3\x80\x80", "tok"},      // U+00A0, U+3000
      {"\xe2\x80\x80x\xe2\x80\xa9", "x"},      // U+2000, U+2029
      {"a b", "a b"},
      {"\xc2\xa1", "\xc2\xa1"},                // U+00A1 is not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, Fold) {
  EXPECT_TRUE(EqualFoldASCII("HostId", "hostid"));
  EXPECT_FALSE(EqualFoldASCII("hostid", "hostids"));
  EXPECT_EQ(ToLowerASCII("OFF"), "off");
}

TEST(StringsTest, LowerInitial) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"Name or service not known", "name or service not known"},
      {"I/O error", "I/O error"},
      {"EOF", "EOF"},
      {"ai_family not supported", "ai_family not supported"},
      {"A", "A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerInitial(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
