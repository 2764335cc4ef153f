// The transports, admission and the serving frame against the real server on
// 127.0.0.1 with an ephemeral port, spoken to over raw HTTP/1.1 sockets.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "httpserv/testutil.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/server_test_peer.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using httpserv::testing::RawClient;
using httpserv::testing::Response;

constexpr std::string_view kToken = "secret-token";

std::string Request(std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body = "", bool with_body = false) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (with_body || !body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HeaderList Auth(HeaderList extra = {}) {
  extra.insert(extra.begin(), {"Authorization", "Bearer " + std::string(kToken)});
  return extra;
}

class TransportTest : public ::testing::Test {
 protected:
  void Start(std::function<void(ServerOptions&)> configure = nullptr) {
    auto reg = NewRegistry();
    json::Value ok = json::Object();
    ok["ok"] = true;
    reg->Register(Tool{"agent.ping", "", std::nullopt},
                  [ok](std::string_view) -> base::Result<json::Value> { return ok; });
    reg->Register(Tool{"count", "", std::nullopt}, [this](std::string_view) -> base::Result<json::Value> {
      ++calls_;
      return json::Value(calls_.load());
    });
    auto v = auth::NewValidatorFromString(kToken);
    ASSERT_TRUE(v.ok());
    ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.validator = *v;
    if (configure) configure(options);
    server_ = std::make_unique<Server>(std::move(options), reg);
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    for (int i = 0; i < 500 && server_->ListenAddr().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::string addr = server_->ListenAddr();
    ASSERT_FALSE(addr.empty());
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  Response Do(std::string_view method, std::string_view target, const HeaderList& headers,
          std::string_view body = "", bool with_body = false) {
    RawClient c(port_);
    EXPECT_TRUE(c.connected());
    c.Send(Request(method, target, headers, body, with_body || method == "POST"));
    auto r = c.Read();
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(Response{});
  }

  // Opens a streamable session; returns its id.
  std::string Initialize(std::string_view version = "2025-06-18") {
    auto r = Do("POST", "/mcp", Auth(),
                std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                    std::string(version) + "\"}}");
    EXPECT_EQ(r.status, 200);
    return r.Header("Mcp-Session-Id");
  }

  SessionTable& Sessions() { return ServerTestPeer::Sessions(*server_); }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Status result_;
  int port_ = 0;
  std::atomic<int> calls_{0};
};

TEST_F(TransportTest, HealthEndpointBytes) {
  Start();
  for (auto headers : {HeaderList{}, HeaderList{{"Origin", "http://evil.example"}}}) {
    auto r = Do("GET", "/healthz", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Vary"), "Origin");
  }
  EXPECT_EQ(Do("POST", "/healthz", {}).status, 405);
  EXPECT_EQ(Do("GET", "/healthz/", {}).status, 401);
}

TEST_F(TransportTest, Admission) {
  Start();
  auto r = Do("POST", "/mcp", {}, R"({"id":1,"method":"ping"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(r.Header("Vary"), "Origin");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));

  struct {
    std::string authorization;
    int status;
  } bearers[] = {
      {"bearer   secret-token  ", 200}, {"secret-token", 200}, {"Bearer", 401},
      {"Basic secret-token", 401}, {"Bearer wrong", 401},
  };
  for (const auto& b : bearers) {
    EXPECT_EQ(Do("POST", "/mcp", {{"Authorization", b.authorization}},
                 R"({"id":1,"method":"initialize"})").status,
              b.status)
        << b.authorization;
  }

  auto pre = Do("OPTIONS", "/anything", {});
  EXPECT_EQ(pre.status, 204);
  auto allowed = Do("OPTIONS", "/mcp", {{"Origin", "HTTP://LocalHost:3000"}});
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), "HTTP://LocalHost:3000");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID");
  EXPECT_EQ(allowed.Header("Access-Control-Expose-Headers"), "Mcp-Session-Id, MCP-Protocol-Version");
  EXPECT_EQ(allowed.Header("Access-Control-Max-Age"), "600");
  auto refused = Do("OPTIONS", "/mcp", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(refused.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(refused.body, "");
}

TEST_F(TransportTest, OriginRule) {
  Start([](ServerOptions& o) {
    o.allowed_origins = {"https://App.Example:8443", "https://\xc3\x84PFEL.example", "http://kit.example"};
  });
  struct {
    std::string origin;
    int status;
  } cases[] = {
      {"http://localhost:1234", 200}, {"https://127.0.0.1", 200}, {"http://[::1]:9", 200},
      {"https://app.example:8443", 200}, {"https://app.example", 403}, {"http://127.0.0.2", 403},
      {"http://foo.localhost", 403}, {"http://localhost:abc", 403}, {"null", 403},
      // Allowed origins match in any letter case, Unicode's included.
      {"https://\xc3\xa4pfel.EXAMPLE", 200},   // Ä and ä
      {"http://\xe2\x84\xaaIT.example", 200},  // the Kelvin sign is a K
      {"https://\xc3\xa4pfel.example:443", 403},
      // Loopback hosts only in a URI that parses; what a lenient reader takes
      // for the host does not count.
      {"http://user:pa%20ss@localhost:8080", 200},
      {"//127.0.0.1", 200},
      {"http://evil.example\\@localhost", 403},
      {"http://a b@localhost", 403},
      {"http://evil.example@x@localhost", 403},
      {"http://%zz@localhost", 403},
      {"http://[::1]:abc", 403},
      {"http://[::1]:80]", 403},
      {"http://localhost/%zz", 403},
      {"http://localhost#\xc3\xa4", 403},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/mcp", Auth({{"Origin", c.origin}}), R"({"id":1,"method":"initialize"})");
    EXPECT_EQ(r.status, c.status) << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"origin not allowed\"}\n");
    }
  }
}

TEST_F(TransportTest, InitializeNegotiatesAndSetsHeaders) {
  Start();
  struct {
    std::string params, want;
  } cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":5})", "2025-06-18"},
      {R"([])", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& c : cases) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    if (!c.params.empty()) body += ",\"params\":" + c.params;
    body += "}";
    auto r = Do("POST", "/mcp", Auth({{"Mcp-Session-Id", "ignored"}}), body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("MCP-Protocol-Version"), c.want);
    EXPECT_EQ(r.Header("Mcp-Session-Id").size(), 37u);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_NE(r.body.find("\"protocolVersion\":\"" + c.want + "\""), std::string::npos);
    EXPECT_EQ(r.body.back(), '\n');
  }
  auto no_id = Do("POST", "/mcp", Auth(), R"({"id":null,"method":"initialize"})");
  EXPECT_EQ(no_id.body,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"initialize requires an id "
            "(it is a request, not a notification)\"}}\n");
  EXPECT_EQ(Sessions().Size(), std::size(cases));
}

TEST_F(TransportTest, PostRefusals) {
  Start();
  std::string sid = Initialize("2025-06-18");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    HeaderList headers;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {Auth({{"Accept", "text/html"}}), ping, 406,
       "{\"error\":\"Accept must allow application/json or text/event-stream\"}\n"},
      {Auth(), "  \r\n\t[garbage", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"JSON-RPC batching is not "
       "supported (removed in MCP revision 2025-06-18)\"}}\n"},
      {Auth(), "\f[]", 200, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n"},
      {Auth(), "", 200, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n"},
      {Auth(), R"({"method":1,"id":3})", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n"},
      {Auth(), "null", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"message has neither method nor id\"}}\n"},
      {Auth(), R"({"id":null})", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"message has neither method nor id\"}}\n"},
      {Auth(), ping, 400, "{\"error\":\"Mcp-Session-Id header required\"}\n"},
      {Auth({{"Mcp-Session-Id", "sess-nope"}}), ping, 404, "{\"error\":\"unknown or expired session\"}\n"},
      {Auth({{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-06-19"}}), ping, 400,
       "{\"error\":\"unsupported MCP-Protocol-Version: 2025-06-19\"}\n"},
      {Auth({{"Mcp-Session-Id", sid}}), ping, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n"},
      {Auth({{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2024-11-05"}}), ping, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/mcp", c.headers, c.body, true);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.body;
  }
  // Later requests are dispatched with the session's negotiated version.
  auto r = Do("POST", "/mcp", Auth({{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2024-11-05"}}),
              R"({"id":2,"method":"initialize"})");
  EXPECT_EQ(r.Header("MCP-Protocol-Version"), "2025-06-18");
}

TEST_F(TransportTest, NotificationsAndClientResponsesGet202WithEmptyBody) {
  Start();
  std::string sid = Initialize();
  RawClient c(port_);
  // Three messages on one keep-alive connection: each 202 must be complete
  // (Content-Length: 0) for the next answer to be read at all.
  for (std::string body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"count"}})",
                           R"({"jsonrpc":"2.0","id":9,"result":{}})"}) {
    ASSERT_TRUE(c.Send(Request("POST", "/mcp", Auth({{"Mcp-Session-Id", sid}}), body)));
    auto r = c.Read();
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->Header("Content-Length"), "0");
    EXPECT_FALSE(r->Has("MCP-Protocol-Version"));
    EXPECT_EQ(r->body, "");
  }
  EXPECT_EQ(calls_, 1);  // the tool ran for the notification
}

TEST_F(TransportTest, BodyLimit) {
  Start();
  std::string sid = Initialize();
  std::string msg = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string exact = msg + std::string(kMaxBody - msg.size(), ' ');
  auto ok = Do("POST", "/mcp", Auth({{"Mcp-Session-Id", sid}}), exact);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  auto big = Do("POST", "/mcp", Auth({{"Mcp-Session-Id", sid}}), exact + " ");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"request body exceeds 1048576 bytes\"}}\n");
  EXPECT_EQ(big.Header("Content-Type"), "application/json");
}

TEST_F(TransportTest, GetStreamOnePerSessionAndDeleteEndsIt) {
  Start();
  std::string sid = Initialize();
  auto bad = Do("GET", "/mcp", Auth({{"Mcp-Session-Id", sid}, {"Accept", "application/json"}}));
  EXPECT_EQ(bad.status, 406);
  EXPECT_EQ(bad.body, "{\"error\":\"Accept must include text/event-stream\"}\n");
  EXPECT_EQ(Do("GET", "/mcp", Auth()).status, 400);

  RawClient stream(port_);
  stream.Send(Request("GET", "/mcp", Auth({{"Mcp-Session-Id", sid}})));
  auto head = stream.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");

  auto second = Do("GET", "/mcp", Auth({{"Mcp-Session-Id", sid}, {"Accept", "*/*"}}));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Header("Retry-After"), "26");
  EXPECT_EQ(second.body, "{\"error\":\"a stream is already open for this session; retry shortly\"}\n");

  EXPECT_EQ(Do("DELETE", "/mcp", Auth({{"Mcp-Session-Id", sid}})).status, 204);
  EXPECT_TRUE(stream.WaitFor("0\r\n\r\n"));  // the stream's end
  auto again = Do("DELETE", "/mcp", Auth({{"Mcp-Session-Id", sid}}));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"unknown or expired session\"}\n");
  EXPECT_EQ(Do("GET", "/mcp", Auth({{"Mcp-Session-Id", sid}})).status, 404);
}

TEST_F(TransportTest, SecondStreamAfterTheFirstEnds) {
  Start([](ServerOptions& o) { o.session_ttl = 30s; });
  std::string sid = Initialize();
  {
    RawClient stream(port_);
    stream.Send(Request("GET", "/mcp", Auth({{"Mcp-Session-Id", sid}})));
    ASSERT_TRUE(stream.Read(true));
    auto second = Do("GET", "/mcp", Auth({{"Mcp-Session-Id", sid}}));
    EXPECT_EQ(second.Header("Retry-After"), "21");
  }
  // The first stream's client went away; its flag clears when the handler
  // notices (at the latest on its next keep-alive).
  bool opened = false;
  for (int i = 0; i < 150 && !opened; ++i) {
    RawClient stream(port_);
    stream.Send(Request("GET", "/mcp", Auth({{"Mcp-Session-Id", sid}})));
    auto head = stream.Read(true);
    opened = head && head->status == 200;
    if (!opened) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(opened);
}

TEST_F(TransportTest, LegacyStreamEndpointAndMessages) {
  Start();
  RawClient stream(port_);
  stream.Send(Request("GET", "/mcp/sse", Auth()));
  auto head = stream.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  ASSERT_TRUE(stream.WaitFor("\n\n"));
  const std::string prefix = "event: endpoint\ndata: /mcp/message?sessionId=";
  size_t at = stream.buffer().find(prefix);
  ASSERT_NE(at, std::string::npos) << stream.buffer();
  std::string sid = stream.buffer().substr(at + prefix.size(), 37);

  // The legacy id is not a streamable session.
  EXPECT_EQ(Do("POST", "/mcp", Auth({{"Mcp-Session-Id", sid}}), R"({"id":1,"method":"ping"})").status, 404);
  EXPECT_EQ(Do("DELETE", "/mcp", Auth({{"Mcp-Session-Id", sid}})).status, 404);

  auto r = Do("POST", "/mcp/message?sessionId=" + sid, Auth(), R"({"method":"notifications/initialized"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_TRUE(stream.WaitFor("event: message\ndata: {\"jsonrpc\":\"2.0\"}\n\n"));

  auto init = Do("POST", "/mcp/sse?sessionId=" + sid, Auth(), R"({"id":4,"method":"initialize"})");
  EXPECT_NE(init.body.find("\"protocolVersion\":\"2024-11-05\""), std::string::npos);
  EXPECT_TRUE(stream.WaitFor("\"id\":4"));

  struct {
    std::string body, want;
  } cases[] = {
      {"[]", "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n"},
      {std::string(2000000, '{'), "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n"},
      {R"({"id":5,"method":"ping"})" + std::string(kMaxBody, ' '),
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"ok\":true}}\n"},
      {R"({"id":6})", "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32601,\"message\":\"unknown method: \"}}\n"},
  };
  for (const auto& c : cases) {
    auto got = Do("POST", "/mcp/message", Auth(), c.body);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.want);
  }
  EXPECT_EQ(Sessions().Size(), 1u);
}

TEST_F(TransportTest, LegacyStreamEndsWithItsClient) {
  Start();
  std::string sid;
  {
    RawClient stream(port_);
    stream.Send(Request("GET", "/mcp/sse", Auth()));
    ASSERT_TRUE(stream.WaitFor("sessionId="));
    ASSERT_TRUE(stream.WaitFor("\n\n"));
    size_t at = stream.buffer().find("sessionId=");
    sid = stream.buffer().substr(at + 10, 37);
    EXPECT_EQ(Sessions().Size(), 1u);
  }
  for (int i = 0; i < 100 && Sessions().Size() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Sessions().Size(), 0u);
}

TEST_F(TransportTest, ReaperEndsIdleSessionsAndTheirStreams) {
  Start([](ServerOptions& o) { o.session_ttl = 2s; });
  std::string idle = Initialize();
  std::string streaming = Initialize();
  RawClient stream(port_);
  stream.Send(Request("GET", "/mcp", Auth({{"Mcp-Session-Id", streaming}})));
  ASSERT_TRUE(stream.Read(true));
  EXPECT_TRUE(stream.WaitFor(": ping\n\n", 3000ms));  // keep-alive every second
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Do("POST", "/mcp", Auth({{"Mcp-Session-Id", idle}}), R"({"id":1,"method":"ping"})").status, 404);
  // The open stream kept its session alive.
  EXPECT_EQ(Do("POST", "/mcp", Auth({{"Mcp-Session-Id", streaming}}), R"({"id":1,"method":"ping"})").status, 200);
}

TEST_F(TransportTest, CapRefusesWith503) {
  Start([](ServerOptions& o) { o.max_sessions = 1; });
  Initialize();
  auto r = Do("POST", "/mcp", Auth(), R"({"id":1,"method":"initialize"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_EQ(r.body, "{\"error\":\"session capacity reached; retry shortly\"}\n");
  auto legacy = Do("GET", "/mcp/sse", Auth());
  EXPECT_EQ(legacy.status, 503);
}

TEST_F(TransportTest, ShutdownEndsOpenStreams) {
  Start();
  std::string sid = Initialize();
  RawClient a(port_), b(port_);
  a.Send(Request("GET", "/mcp", Auth({{"Mcp-Session-Id", sid}})));
  b.Send(Request("GET", "/mcp/sse", Auth()));
  ASSERT_TRUE(a.Read(true));
  ASSERT_TRUE(b.WaitFor("sessionId="));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown().ok());
  EXPECT_TRUE(a.WaitClosed(2000ms));
  EXPECT_TRUE(b.WaitClosed(2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  thread_.join();
  EXPECT_FALSE(result_.ok());
}

}  // namespace
}  // namespace mcp
