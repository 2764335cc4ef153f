// Headers, targets, the router's own answers and the certificate helpers,
// without a network.
#include <gtest/gtest.h>

#include "httpserv/http.h"
#include "httpserv/internal.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

TEST(HeadersTest, NamesCompareCaseInsensitivelyAndSetKeepsThePlace) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-One", "1");
  h.Add("content-type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("Content-type"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("x-one"));
  EXPECT_EQ(h.Get("missing"), "");
  // Set with another spelling takes the new name, keeps slot 0 and removes the later
  // "content-type".
  h.Set("CONTENT-TYPE", "c");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0], (std::pair<std::string, std::string>{"CONTENT-TYPE", "c"}));
  EXPECT_EQ(h.fields()[1].first, "X-One");
  // Setting an absent name appends it at the end.
  h.Set("New", "n");
  EXPECT_EQ(h.fields().back().first, "New");
  h.Del("x-ONE");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.fields().size(), 2u);
}

// The least Request that can be built, with an empty body, for tests that read only the target.
class FakeRequest : public Request {
 public:
  base::Result<std::string> ReadBody(size_t) override { return std::string(); }
};

TEST(TargetTest, PathIsDecodedAndQueryReadOnDemand) {
  // query: names asked for and the values Query answers.
  struct Case {
    std::string target, path;
    std::vector<std::pair<std::string, std::string>> query;
    // When ok is false ParseTarget must fail and path and query are not checked.
    bool ok = true;
  } cases[] = {
      {"/mcp/message?sessionId=abc", "/mcp/message", {{"sessionId", "abc"}, {"sessionid", ""}}},
      {"/a%2Fb%20c?", "/a/b c", {{"", ""}}},
      // The first value; '+' is a space; a pair without '=' is empty.
      {"/p?x=1&x=2&&y=%41+b&z", "/p", {{"x", "1"}, {"y", "A b"}, {"z", ""}, {"w", ""}}},
      // Pairs that do not decode or hold a ';' are not there.
      {"/p?bad=%zz&ok=1&semi=a;b", "/p", {{"ok", "1"}, {"bad", ""}, {"semi", ""}}},
      {"/p?a=%zz&a=2&b;=3&b=4&c=%4&c=5", "/p", {{"a", "2"}, {"b", "4"}, {"c", "5"}}},
      // Names are decoded before they are compared.
      {"/p?%41=1&a+b=2&%2541=3&=4", "/p", {{"A", "1"}, {"a b", "2"}, {"%41", "3"}, {"", "4"}}},
      {"/p?k=v=w&e=", "/p", {{"k", "v=w"}, {"e", ""}}},
      {"/plus+stays?", "/plus+stays", {{"plus", ""}}},
      {"http://example.com/abs?q=1", "/abs", {{"q", "1"}}},
      {"http://example.com?q=2", "/", {{"q", "2"}}},
      {"http://example.com", "/", {{"q", ""}}},
      {"*", "*", {{"*", ""}}},
      {"/%zz", "", {}, false},
      {"/%4", "", {}, false},
      {"relative", "", {}, false},
      {"", "", {}, false},
  };
  for (const auto& tc : cases) {
    FakeRequest r;
    r.target = tc.target;
    // Query depends on SplitTarget, so a target that fails here is never asked for a query.
    EXPECT_EQ(internal::ParseTarget(r), tc.ok) << tc.target;
    if (!tc.ok) continue;
    EXPECT_EQ(r.path, tc.path) << tc.target;
    for (const auto& [name, value] : tc.query) {
      EXPECT_EQ(r.Query(name), value) << tc.target << " " << name;
    }
  }
}

// Keeps the first status only and makes Write imply 200, matching the writer contract, so tests
// can read back what a handler sent.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    return true;
  }
  bool Flush() override { return true; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point) override {}
  Headers h;
  int status = 0;
  std::string body;
};

TEST(ErrorTest, PlainTextWithNosniff) {
  RecordingWriter w;
  // A stale length set beforehand must be gone after Error.
  w.header().Set("Content-Length", "99");
  // Even text that looks like JSON goes out as plain text with a trailing newline.
  Error(w, "{\"error\":\"unauthorized\"}", 401);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.h.Has("Content-Length"));
}

TEST(CertificateTest, PEMBlocksAndDescription) {
  testing::TestPKI pki;
  ASSERT_TRUE(pki.ok);
  const std::string ca = testing::ReadFile(pki.ca_cert);
  const std::string client = testing::ReadFile(pki.client_cert);
  const std::string key = testing::ReadFile(pki.client_key);
  // A key block, a broken certificate block and text around are skipped.
  const std::string pem = "junk before\n" + key + ca +
                          "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" +
                          client + "trailing";
  auto ders = CertificatesFromPEM(pem);
  ASSERT_EQ(ders.size(), 2u);
  EXPECT_TRUE(CertificatesFromPEM("").empty());

  auto info = DescribeCertificate(ders[1]);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->subject_cn, "agent-client");
  EXPECT_EQ(info->issuer_cn, "test-ca");
  EXPECT_EQ(info->dns_names, (std::vector<std::string>{"client.example"}));
  EXPECT_EQ(info->uris, (std::vector<std::string>{"spiffe://test/agent"}));
  EXPECT_EQ(info->emails, (std::vector<std::string>{"ops@example.com"}));
  // 64 hex characters are the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(info->fingerprint.size(), 64u);
  // The serial must be decimal digits only.
  EXPECT_EQ(info->serial.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_FALSE(info->serial.empty());

  EXPECT_FALSE(DescribeCertificate("not a certificate").ok());
  // One trailing byte after valid DER must be rejected.
  EXPECT_FALSE(DescribeCertificate(ders[1] + "x").ok());
}

}  // namespace
}  // namespace httpserv
