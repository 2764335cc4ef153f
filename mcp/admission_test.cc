#include "mcp/admission.h"

#include <fstream>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "mcp/client_cert.h"

namespace mcp {
namespace {

TEST(ClientCert, Refusals) {
  const std::string kNeedTLS =
      "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
      "  Client certificates are presented during a TLS handshake, so requiring\n"
      "  them without serving TLS would silently verify nothing.";
  ServerOptions s;
  s.addr = "127.0.0.1:0";
  s.client_ca_file = "/nonexistent/ca.pem";
  EXPECT_EQ(ClientCertTLSOptions(s).error().message(), kNeedTLS);
  s.tls_cert_file = "cert.pem";
  EXPECT_EQ(ClientCertTLSOptions(s).error().message(), kNeedTLS);
  s.tls_key_file = "key.pem";
  EXPECT_EQ(ClientCertTLSOptions(s).error().message(),
            "mcp: client CA /nonexistent/ca.pem: open /nonexistent/ca.pem: no such file or directory");
  std::string key_only = ::testing::TempDir() + "/key-only.pem";
  std::ofstream(key_only) << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  s.client_ca_file = key_only;
  EXPECT_EQ(ClientCertTLSOptions(s).error().message(), "mcp: client CA " + key_only + " contains no PEM certificates");
  s.client_ca_file = "  ";
  EXPECT_FALSE(RequiresClientCert(s));
  s.client_ca_file = "";
  auto none = ClientCertTLSOptions(s);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Admission, BearerExtraction) {
  struct {
    std::string header, want;
  } cases[] = {
      {"bearer   tok  ", "tok"}, {"tok", "tok"}, {"Bearer", "Bearer"}, {"Basic tok", "Basic tok"},
      {"  BEARER x y ", "x y"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerFromAuthorization(c.header), c.want) << c.header;
}

TEST(Admission, AgentIdentifier) {
  auto v = auth::NewValidatorFromString("shared");
  ASSERT_TRUE(v.ok());
  ServerOptions s;
  s.validator = *v;
  s.identify_agent = [](std::string_view token) -> std::pair<std::string, bool> {
    if (token == "shared") return {"double", true};
    if (token == "agent-tok") return {" agent-7 ", true};
    if (token == "blank") return {"  ", true};
    return {"", false};
  };
  EXPECT_EQ(Admission(s).CheckToken("shared"), std::make_pair(std::string(), false));
  EXPECT_EQ(Admission(s).CheckToken(" agent-tok "), std::make_pair(std::string("agent-7"), true));
  EXPECT_EQ(Admission(s).CheckToken("blank"), std::make_pair(std::string(), false));
  s.identify_agent = [](std::string_view) -> std::pair<std::string, bool> { return {"", false}; };
  EXPECT_EQ(Admission(s).CheckToken("shared"), std::make_pair(std::string(), false));
  s.accept_shared_token = true;
  EXPECT_EQ(Admission(s).CheckToken("shared"), std::make_pair(std::string("(shared token)"), true));
  EXPECT_EQ(Admission(s).CheckToken("other"), std::make_pair(std::string(), false));
}

TEST(Admission, CallerRemoteAddress) {
  struct FakeRequest : httpserv::Request {
    base::Result<std::string> ReadBody(size_t) override { return std::string(); }
  };
  FakeRequest r;
  r.remote_addr = "[::1]:5000";
  EXPECT_EQ(CallerFromRequest(r).remote_addr, "::1");
  r.remote_addr = "127.0.0.1:80";
  EXPECT_EQ(CallerFromRequest(r).remote_addr, "127.0.0.1");
  r.remote_addr = "weird";
  EXPECT_EQ(CallerFromRequest(r).remote_addr, "weird");
}

}  // namespace
}  // namespace mcp
