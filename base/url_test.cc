#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using Host = std::optional<std::string>;
const Host kRefused = std::nullopt;

// Both readers on the same texts: where the lenient endpoint reader finds a
// host in a text that is no URI, the strict reader must find none.
TEST(URLTest, HostOfBothReaders) {
  struct Case {
    std::string text;
    Host lenient;  // ParseURL's host (with the port)
    Host strict;   // URIReferenceHost
  } cases[] = {
      {"http://localhost:1234", "localhost:1234", "localhost"},
      {"https://[::1]:9/p?q#f", "[::1]:9", "::1"},
      {"HTTP://LocalHost", "LocalHost", "LocalHost"},
      {"//127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"http://user:pa%20ss@localhost:8080", "localhost:8080", "localhost"},
      {"http://h.example:", "h.example:", "h.example"},
      {"null", "", ""},
      {"mailto:a@h.example", "", ""},
      {"h.example:9744/mcp", "", ""},  // a scheme and an opaque rest
      {"http://localhost:abc", kRefused, kRefused},
      {"http://localhost/%zz", kRefused, kRefused},
      {"http://evil.example@x@localhost", kRefused, kRefused},
      {"10.0.0.1:9744/mcp", kRefused, kRefused},
      {"http://h\x01.example", kRefused, kRefused},
      {"http://evil.example\\@localhost", "localhost", kRefused},
      {"http://a b@localhost", "localhost", kRefused},
      {"http://%zz@localhost", "localhost", kRefused},
      {"http://[::1]:80]", "[::1]:80]", kRefused},
      {"http://localhost#\xc3\xa4", "localhost", kRefused},
      {"http://h.\xc3\xa9xample", "h.\xc3\xa9xample", kRefused},
  };
  for (const auto& c : cases) {
    const auto u = ParseURL(c.text);
    EXPECT_EQ(u ? Host(u->host) : kRefused, c.lenient) << c.text;
    EXPECT_EQ(URIReferenceHost(c.text), c.strict) << c.text;
  }
}

TEST(URLTest, EndpointReadAndWrittenBack) {
  struct Case {
    std::string text, scheme, opaque, path, written;
  } cases[] = {
      {"HTTPS://u:p@h.example:443/a%2Fb?x=1#top", "https", "", "/a%2Fb",
       "https://u:p@h.example:443/a%2Fb?x=1#top"},
      {"urn:example:a", "urn", "example:a", "", "urn:example:a"},
      {"/mcp/sse", "", "", "/mcp/sse", "/mcp/sse"},
      {"http://h.example", "http", "", "", "http://h.example"},
  };
  for (const auto& c : cases) {
    const auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->opaque, c.opaque) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->String(), c.written) << c.text;
  }
}

}  // namespace
}  // namespace base
