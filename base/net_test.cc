/*
 * Table tests pinning SplitHostPort's texts and outputs, ParseIP's equal forms and rejections, and
 * IsLoopbackHost's verdicts for names, addresses, brackets and edge texts.
 */
#include "base/net.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SplitHostPortTest, LikeTheSystemsAddressParser) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"127.0.0.1:9744", "127.0.0.1", "9744", ""},
      {"[::1]:5000", "::1", "5000", ""},
      {":9744", "", "9744", ""},
      {"localhost:", "localhost", "", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"", "", "", "address : missing port in address"},
  };
  for (const auto& tc : cases) {
    // The seeded values show on failure that host was left untouched; port is seeded too but only
    // host is checked.
    std::string host = "unset", port = "unset";
    auto st = SplitHostPort(tc.in, &host, &port);
    if (tc.error.empty()) {
      ASSERT_TRUE(st.ok()) << tc.in << ": " << st.message();
      EXPECT_EQ(host, tc.host) << tc.in;
      EXPECT_EQ(port, tc.port) << tc.in;
    } else {
      ASSERT_FALSE(st.ok()) << tc.in;
      EXPECT_EQ(st.message(), tc.error);
      EXPECT_EQ(host, "unset") << tc.in;
    }
  }
}

TEST(ParseIPTest, EveryWrittenFormOfOneAddressIsEqual) {
  const auto v4 = ParseIP("192.0.2.10");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(ParseIP("::ffff:192.0.2.10"), v4);
  // The mapped address written in hex groups parses to the same 16 bytes as the dotted IPv4 form.
  EXPECT_EQ(ParseIP("::FFFF:c000:20a"), v4);
  EXPECT_EQ(ParseIP("2001:db8::10"), ParseIP("2001:0db8:0:0::0010"));
  // Equality is per address, so a different IPv6 address stays unequal to the IPv4 one.
  EXPECT_NE(ParseIP("2001:db8::10"), v4);
  // "127.1" is a shorthand inet_pton refuses for IPv4, ParseIP strips neither brackets nor a
  // leading blank, and a zone makes the text fail.
  for (const char* bad : {"", "h.example", "fe80::1%lo", "127.1", "[::1]", " 10.0.0.1"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
}

TEST(LoopbackTest, NamesAndAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},       {" LocalHost ", true},    {"db.localhost", true},
      {"localhost.localdomain", true}, {"127.0.0.1", true}, {"127.255.0.9", true},
      {"[::1]", true},           {"::1", true},            {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true}, {"", false},              {"128.0.0.1", false},
      {"localhost.example", false}, {"::", false},         {"0.0.0.0", false},
      {"127.1", false},          {"::1%lo", false},
      {"LOCALHOST.LOCALDOMAIN", true}, {"[127.0.0.1]", true}, {"[", false},
      {"[]", false},             {"::ffff:128.0.0.1", false}, {"::127.0.0.1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsLoopbackHost(host), want) << host;
}

}  // namespace
}  // namespace base
