/*
 * Pins the derived settings of ServerOptions: the default and derived paths, the keep-alive clamp
 * against the idle timeout, the session cap, and the exact messages of the loopback TLS rule. Each
 * table row pairs an input with its expected value.
 */
#include "mcp/options.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(Options, DefaultsAndDerivedPaths) {
  ServerOptions o;
  o.addr = "127.0.0.1:9744";
  EXPECT_EQ(o.LegacyPath(), "/mcp/sse");
  EXPECT_EQ(o.StreamablePath(), "/mcp");
  EXPECT_EQ(MessagePathFor(o.LegacyPath()), "/mcp/message");
  EXPECT_TRUE(o.StreamEnabled());
  EXPECT_EQ(o.server_info, (std::map<std::string, std::string>{{"name", "quarvel-mcp"}, {"version", "0.1.0"}}));
  ServerOptions legacy;
  legacy.path = "/mcp";
  EXPECT_FALSE(legacy.StreamEnabled());
  struct {
    std::string in, stream, message;
  } paths[] = {{"/mcp/sse", "/mcp", "/mcp/message"}, {"/sse", "/mcp", "/message"},
               {"/events", "/mcp", "/events/message"}, {"/a/b/sse", "/a/b", "/a/b/message"}};
  // The rows cover the plain default, a bare "/sse" that leaves nothing to strip to, a path
  // without "/sse", and a deeper path.
  for (const auto& p : paths) {
    EXPECT_EQ(StreamPathFor(p.in), p.stream);
    EXPECT_EQ(MessagePathFor(p.in), p.message);
  }
}

TEST(Options, DerivedSessionSettings) {
  using namespace std::chrono;
  struct {
    Duration keep_alive, ttl, want;
  } cases[] = {
      {Duration(0), Duration(0), seconds(15)},
      {seconds(15), seconds(30), seconds(10)},
      {Duration(0), seconds(2), seconds(1)},
      {seconds(5), seconds(2), seconds(1)},
      {milliseconds(500), seconds(1), seconds(1)},
      {milliseconds(500), minutes(30), milliseconds(500)},
  };
  // Traces: {15s,30s} has a third of 10s, below 15s. {0,2s} and {5s,2s} floor a third of about
  // 666ms up to 1s. {500ms,1s} ends at 1s, above the 500ms asked, because the floor wins.
  // {500ms,30min} keeps 500ms.
  for (const auto& c : cases) {
    ServerOptions o;
    o.keep_alive = c.keep_alive;
    o.session_ttl = c.ttl;
    EXPECT_EQ(o.KeepAlivePeriod(), c.want);
  }
  ServerOptions o;
  EXPECT_EQ(o.SessionIdleTimeout(), minutes(30));
  EXPECT_EQ(o.SessionCap(), 256);
  o.max_sessions = -1;
  EXPECT_EQ(o.SessionCap(), 0);
}

TEST(Options, LoopbackRule) {
  const std::string kRefusal =
      "mcp: refusing to listen on %s without TLS.\n"
      "  This address is reachable from the network, and authentication is a bearer\n"
      "  token sent in a header -- without TLS every request puts that credential on\n"
      "  the wire in cleartext, and these agents can act on the host.\n"
      "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
      "  key so the listener is HTTPS. There is deliberately no option to do neither.";
  // Fixes the length of the expected text, so an edit to the message in options.cc has to be made
  // here too.
  ASSERT_EQ(kRefusal.size(), 417u);
  auto at = [](std::string addr) {
    ServerOptions o;
    o.addr = std::move(addr);
    return o;
  };
  // An empty host, as in ":9744", and a public name are both refused.
  for (std::string addr : {"0.0.0.0:9744", "[::]:9744", ":9744", "example.com:1"}) {
    auto st = RequireTLSOffLoopback(at(addr));
    ASSERT_FALSE(st.ok()) << addr;
    // Characters 0 to 26 are "mcp: refusing to listen on " and 27 to 28 are the "%s", so this
    // splices addr into the place of the format verb.
    EXPECT_EQ(st.message(), kRefusal.substr(0, 27) + addr + kRefusal.substr(29));
  }
  for (std::string addr : {"localhost:1", "foo.localhost:1", "127.0.0.2:1", "[::1]:1", "LOCALHOST:1",
                           "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(RequireTLSOffLoopback(at(addr)).ok()) << addr;
  }
  ServerOptions no_port = at("127.0.0.1");
  EXPECT_EQ(RequireTLSOffLoopback(no_port).message(),
            "mcp: cannot parse listen address \"127.0.0.1\": address 127.0.0.1: missing port in address");
  // The same unparsable address passes once both files are set, since that check comes before
  // parsing.
  no_port.tls_cert_file = "c";
  no_port.tls_key_file = "k";
  EXPECT_TRUE(RequireTLSOffLoopback(no_port).ok());
  ServerOptions half = at("0.0.0.0:1");
  half.tls_cert_file = "c";
  EXPECT_EQ(RequireTLSOffLoopback(half).message(),
            "mcp: listening on 0.0.0.0:1 needs BOTH a certificate and a key; only one was given");
}

}  // namespace
}  // namespace mcp
