// The server's life cycle where it needs no client: start-up refusals and
// shut-down.
#include "mcp/server.h"

#include <gtest/gtest.h>

#include "mcp/server_test_peer.h"
#include "mcp/session_table.h"

namespace mcp {
namespace {

// One session of each kind is minted. Shutdown must raise both done signals and empty the table. A
// second Shutdown, with no listener ever opened, still succeeds.
TEST(ServerLife, ShutdownEndsEverySessionOnce) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  Server s(std::move(o), nullptr);
  auto a = ServerTestPeer::Sessions(s).MintStreamable("2025-06-18");
  auto b = ServerTestPeer::Sessions(s).MintLegacy();
  EXPECT_TRUE(s.Shutdown().ok());
  EXPECT_TRUE(a->done->Raised());
  EXPECT_TRUE(b->done->Raised());
  EXPECT_EQ(ServerTestPeer::Sessions(s).Size(), 0u);
  EXPECT_TRUE(s.Shutdown().ok());
}

// Every case fails in ValidatePaths before any socket opens. With an empty stream path, the
// expected messages show a stream path derived from the legacy one: "mcp/sse" gives "mcp". A
// legacy path "/mcp/sse" puts the message endpoint at "/mcp/message".
TEST(ServerLife, PathValidation) {
  struct {
    std::string path, stream, want;
  } cases[] = {
      {"/", "", "mcp: path must not be \"/\""},
      {"/mcp/", "", "mcp: path \"/mcp/\" must not end in / (it would match every subpath)"},
      {"/a//b", "", "mcp: path \"/a//b\" is not a clean path (e.g. contains // or .)"},
      {"mcp/sse", "", "mcp: streamPath \"mcp\" must begin with /"},
      {"mcp", "/mcp", "mcp: path \"mcp\" must begin with /"},
      {"/x/sse/", "/mcp", "mcp: path \"/x/sse/\" must not end in / (it would match every subpath)"},
      {"/a/.", "/mcp", "mcp: path \"/a/.\" is not a clean path (e.g. contains // or .)"},
      {"/mcp/s se", "", "mcp: path \"/mcp/s se\" must not contain whitespace"},
      {"/mcp/{x}", "", "mcp: path \"/mcp/{x}\" must not contain wildcard braces"},
      {"/mcp/sse", "/mcp/message", "mcp: streamPath \"/mcp/message\" collides with the legacy message endpoint"},
      {"/mcp/sse", "/healthz", "mcp: streamPath \"/healthz\" collides with the health endpoint"},
      {"/healthz", "", "mcp: path \"/healthz\" collides with the health endpoint"},
      {"/mcp/sse", "/a/./b", "mcp: streamPath \"/a/./b\" is not a clean path (e.g. contains // or .)"},
      {"/a/..", "/mcp", "mcp: path \"/a/..\" is not a clean path (e.g. contains // or .)"},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.path = c.path;
    o.stream_path = c.stream;
    Server s(std::move(o), nullptr);
    auto st = s.ListenAndServe();
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.message(), c.want);
  }
  // "/" is refused as the path itself; a legacy path of "/x/sse" with "/x/sse"
  // as the stream path turns the streamable transport off (no error).
  EXPECT_EQ(ValidateMuxPath("path", "/sse/message").ok(), true);
}

}  // namespace
}  // namespace mcp
