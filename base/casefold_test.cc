#include "base/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(CaseFoldTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"HostId", "hostid", true},
      {"hostid", "hostids", false},
      {"a@", "A`", false},                                      // neighbours of the letters
      {"\xc3\x84PFEL", "\xc3\xa4pfel", true},                   // Ä ä: Latin-1
      {"\xc4\x80\xc4\xaf", "\xc4\x81\xc4\xae", true},           // Ā ā į Į: alternating pairs
      {"\xc4\x80", "\xc4\x82", false},                          // Ā Ă: neighbours in a run
      {"\xc5\xb8", "\xc3\xbf", true},                           // Ÿ ÿ: far apart
      {"\xe2\x84\xaa", "k", true},                              // Kelvin sign
      {"\xc5\xbf", "S", true},                                  // long s
      {"\xce\xa3\xcf\x83", "\xcf\x82\xcf\x82", true},           // Σ σ ς
      {"\xc7\x85", "\xc7\x84", true},                           // ǅ Ǆ: title case
      {"\xe1\xba\x9e", "\xc3\x9f", true},                       // ẞ ß
      {"\xc3\x9f", "ss", false},                                // no full folding
      {"\xc4\xb0", "i", false},                                 // İ has no simple folding
      {"\xc4\xb1", "I", false},                                 // nor ı
      {"\xea\xad\xb0", "\xe1\x8e\xa0", true},                   // Cherokee ꭰ Ꭰ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},           // Deseret 𐐀 𐐨
      {"\xf0\x9e\xa4\xa1", "\xf0\x9e\xa5\x83", true},           // Adlam, the last run
      {"\xc3\xa9", "e\xcc\x81", false},                         // no normalisation
      {"\xff", "\xff", true},                                   // ill-formed bytes: only
      {"\xff", "\xfe", false},                                  //   the same byte
      {"\xc3", "\xc3\x84", false},                              // cut short
      {"\xc1\x81", "a", false},                                 // overlong "A"
      {"\xed\xa0\x80", "\xed\xa0\x80", true},                   // a surrogate, byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace base
