#include "mcp/server.h"

#include <cctype>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace mcp {
namespace {

std::mutex gLogMu;
std::vector<std::string> gLog;
void CaptureLog(std::string_view line) {
  // Lines come with the date prefix and a line feed; keep the message.
  std::string_view msg = line.substr(std::min<size_t>(line.size(), 20));
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::lock_guard<std::mutex> lock(gLogMu);
  gLog.emplace_back(msg);
}
std::vector<std::string> TakeLog() {
  std::lock_guard<std::mutex> lock(gLogMu);
  std::vector<std::string> out;
  out.swap(gLog);
  return out;
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeLog();
    base::SetLogSinkForTest(&CaptureLog);
  }
  void TearDown() override { base::SetLogSinkForTest(nullptr); }
};

ToolHandler Returns(json::Value v) {
  return [v](std::string_view) -> base::Result<json::Value> { return v; };
}

std::unique_ptr<Server> TestServer() {
  auto reg = NewRegistry();
  json::Value ok = json::Object();
  ok["ok"] = true;
  reg->Register(Tool{"agent.ping", "", std::nullopt}, Returns(ok));
  reg->Register(Tool{"fail", "", std::nullopt}, [](std::string_view) -> base::Result<json::Value> {
    return base::Error("id required");
  });
  reg->Register(Tool{"inf", "", std::nullopt}, Returns(json::Value(INFINITY)));
  reg->Register(Tool{"text", "", std::nullopt}, Returns(json::Value("a<b")));
  reg->Register(Tool{"nothing", "", std::nullopt}, Returns(json::Value(nullptr)));
  reg->Register(Tool{"echo", "", std::nullopt}, [](std::string_view raw) -> base::Result<json::Value> {
    return json::Value(std::string(raw));
  });
  return NewServer("127.0.0.1:0", "", nullptr, reg);
}

std::string Answer(Server& s, std::string_view body, std::string_view proto = "2025-06-18") {
  auto req = decodeRequest(body);
  EXPECT_TRUE(req.ok()) << body;
  if (!req.ok()) return "";
  auto enc = encodeResponse(s.dispatch(Context{}, *req, proto));
  EXPECT_TRUE(enc.ok());
  return enc.ok() ? *enc : "";
}

TEST(Dispatch, EveryMethodAndError) {
  const std::string kInstr =
      "Quarvel host agent. Call tools/list, then agent.ping. Use *.list tools to discover resource "
      "names/ids before get/start/stop/delete. Each tool description explains arguments, enums, "
      "and the recommended workflow.";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{"ok":true}})"},
      {R"({"method":"ping"})", R"({"jsonrpc":"2.0","result":{"ok":true}})"},
      {R"({"id":"a<b", "method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u003cb","result":{"ok":true}})"},
      {R"({"id":{ "x" : [1, 2] },"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"x":[1,2]},"result":{"ok":true}})"},
      {R"({"id":1,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
      {R"({"method":"nope"})", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: nope"}})"},
      {R"({"id":2})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown method: "}})"},
      {R"({"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"initialized"})", R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"instructions":")" + kInstr +
           R"(","protocolVersion":"2025-06-18","serverInfo":{"name":"quarvel-mcp","version":"0.1.0"}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":[]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":{"NAME":"agent.ping"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"Agent.ping"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: Agent.ping"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"id required\"}"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"inf"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"tool inf returned a value that cannot be encoded: json: unsupported value: +Inf\"}"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"text"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"a\\u003cb\""}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"nothing"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"null"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":[1, 2]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"[1, 2]\""}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"{}\""}]}})"},
      {R"({"method":"tools/call","params":{"name":"agent.ping"}})",
       R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})"},
      {R"({"id":1,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"id":1,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"file:///x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource \"file:///x\""}})"},
      {R"({"id":1,"method":"resources/read","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"greet"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown prompt \"greet\""}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"greet","arguments":{"a":1}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"prompts/get"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
  };
  auto s = TestServer();
  for (const auto& c : cases) EXPECT_EQ(Answer(*s, c.body), c.want) << c.body;
}

TEST(Dispatch, ToolsListIsSortedAndEmptyIsAList) {
  auto empty = NewServer("127.0.0.1:0", "", nullptr, nullptr);
  EXPECT_EQ(Answer(*empty, R"({"id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  auto s = TestServer();
  std::string got = Answer(*s, R"({"id":1,"method":"tools/list"})");
  EXPECT_NE(got.find(R"({"name":"agent.ping","inputSchema":{"properties":{},"type":"object"}},{"name":"echo")"),
            std::string::npos)
      << got;
}

TEST(Dispatch, InitializeEchoesTheTransportsVersionAndInstructions) {
  auto s = TestServer();
  s->ServerInfo = {{"name", "n"}, {"instructions", "do this"}, {"version", "v"}};
  EXPECT_EQ(Answer(*s, R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "2024-11-05"),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"instructions":"do this",)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"instructions":"do this","name":"n","version":"v"}}})");
}

TEST(Decode, Rules) {
  struct Case {
    std::string body;
    bool ok;
    std::string id, method, params;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "1", "ping", ""},
      {"null", true, "", "", ""},
      {R"({"ID":"x","Method":"m","PARAMS":{"a": 1}})", true, "\"x\"", "m", "{\"a\": 1}"},
      {R"({"id":null})", true, "null", "", ""},
      {R"({"method":null})", true, "", "", ""},
      {R"({"method":1})", false, "", "", ""},
      {R"({"jsonrpc":2,"method":"ping"})", false, "", "", ""},
      {"", false, "", "", ""},
      {"[]", false, "", "", ""},
      {"\"x\"", false, "", "", ""},
      {R"({"method":"ping"} x)", false, "", "", ""},
      {R"({"method":"ping")", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(r->ID, c.id) << c.body;
    EXPECT_EQ(r->Method, c.method) << c.body;
    EXPECT_EQ(r->Params, c.params) << c.body;
  }
}

TEST(ServerRecord, DefaultsAndDerivedPaths) {
  auto s = NewServer("127.0.0.1:9744", "", nullptr, nullptr);
  EXPECT_EQ(s->Path, "/mcp/sse");
  EXPECT_EQ(s->StreamPath, "/mcp");
  EXPECT_EQ(messagePath(s->Path), "/mcp/message");
  EXPECT_TRUE(s->StreamEnabled());
  EXPECT_EQ(s->ServerInfo, (std::map<std::string, std::string>{{"name", "quarvel-mcp"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(s->Tools->List().empty());
  auto legacy = NewServer("127.0.0.1:9744", "/mcp", nullptr, nullptr);
  EXPECT_FALSE(legacy->StreamEnabled());
  struct {
    std::string in, stream, message;
  } paths[] = {{"/mcp/sse", "/mcp", "/mcp/message"}, {"/sse", "/mcp", "/message"},
               {"/events", "/mcp", "/events/message"}, {"/a/b/sse", "/a/b", "/a/b/message"}};
  for (const auto& p : paths) {
    EXPECT_EQ(streamPath(p.in), p.stream);
    EXPECT_EQ(messagePath(p.in), p.message);
  }
}

TEST(Sessions, IdForm) {
  // "sess-" and 32 characters of the URL-safe base64 alphabet. (No std::regex:
  // GCC 12 cannot build it warning-free under the sanitizers.)
  auto wellFormed = [](const std::string& id) {
    if (id.size() != 37 || id.compare(0, 5, "sess-") != 0) return false;
    for (char c : id.substr(5)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
  };
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(wellFormed(newSessionID()));
}

TEST(Sessions, DerivedSettings) {
  using namespace std::chrono;
  struct {
    Duration keepAlive, ttl, want;
  } cases[] = {
      {Duration(0), Duration(0), seconds(15)},
      {seconds(15), seconds(30), seconds(10)},
      {Duration(0), seconds(2), seconds(1)},
      {seconds(5), seconds(2), seconds(1)},
      {milliseconds(500), seconds(1), seconds(1)},
      {milliseconds(500), minutes(30), milliseconds(500)},
  };
  for (const auto& c : cases) {
    auto s = NewServer("", "", nullptr, nullptr);
    s->KeepAlive = c.keepAlive;
    s->SessionTTL = c.ttl;
    EXPECT_EQ(s->keepAlive(), c.want);
  }
  auto s = NewServer("", "", nullptr, nullptr);
  EXPECT_EQ(s->sessionTTL(), minutes(30));
  EXPECT_EQ(s->maxSessions(), 256);
  s->MaxSessions = -1;
  EXPECT_EQ(s->maxSessions(), 0);
}

class SessionsLog : public LogCapture {};

TEST_F(SessionsLog, CapWithLiveSessionRefuses) {
  auto s = NewServer("", "", nullptr, nullptr);
  s->MaxSessions = 1;
  ASSERT_TRUE(s->newSessionCapped("2025-06-18"));
  EXPECT_FALSE(s->newSessionCapped("2025-06-18"));
  EXPECT_FALSE(s->newLegacySessionCapped());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"mcp: refusing initialize, session cap 1 reached",
                                                 "mcp: refusing legacy SSE stream, session cap 1 reached"}));
}

TEST_F(SessionsLog, CapWithIdleSessionSweepsAndAdmits) {
  auto s = NewServer("", "", nullptr, nullptr);
  s->MaxSessions = 1;
  s->SessionTTL = std::chrono::seconds(30);
  auto old = s->newLegacySessionCapped();
  ASSERT_TRUE(old);
  s->setLastSeenForTest(old->id, Clock::now() - std::chrono::seconds(31));
  auto fresh = s->newSessionCapped("2025-03-26");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->proto, "2025-03-26");
  EXPECT_TRUE(old->done->Raised());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"mcp: reaped 1 idle session(s), 0 live"}));
}

TEST_F(SessionsLog, DefaultCapIs256AndNegativeMeansNone) {
  auto s = NewServer("", "", nullptr, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s->newSessionCapped("2025-06-18"));
  EXPECT_FALSE(s->newSessionCapped("2025-06-18"));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"mcp: refusing initialize, session cap 256 reached"}));
  s->MaxSessions = -1;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->newSessionCapped("2025-06-18"));
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(SessionsLog, ReapingIsStrictlyAfterTheTTL) {
  auto s = NewServer("", "", nullptr, nullptr);
  s->SessionTTL = std::chrono::seconds(10);
  auto a = s->newSessionCapped("2025-06-18");
  auto b = s->newSessionCapped("2025-06-18");
  auto t = Clock::now();
  s->setLastSeenForTest(a->id, t - std::chrono::seconds(10));
  s->setLastSeenForTest(b->id, t - std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  EXPECT_EQ(s->reapSessions(t), 1);
  EXPECT_FALSE(a->done->Raised());
  EXPECT_TRUE(b->done->Raised());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"mcp: reaped 1 idle session(s), 1 live"}));
  EXPECT_EQ(s->reapSessions(t), 0);
  EXPECT_TRUE(TakeLog().empty());
}

TEST(Sessions, LookupsByKind) {
  auto s = NewServer("", "", nullptr, nullptr);
  auto st = s->newSessionCapped("2025-06-18");
  auto lg = s->newLegacySessionCapped();
  EXPECT_EQ(lg->proto, "2024-11-05");
  auto old = Clock::now() - std::chrono::hours(1);
  s->setLastSeenForTest(st->id, old);
  s->setLastSeenForTest(lg->id, old);
  EXPECT_FALSE(s->lookupLegacySession(st->id));
  EXPECT_FALSE(s->lookupStreamSession(lg->id));
  EXPECT_FALSE(s->lookupStreamSession("sess-unknown"));
  // Neither wrong-kind lookup refreshed its session: both are reaped.
  s->SessionTTL = std::chrono::minutes(30);
  EXPECT_EQ(s->reapSessions(Clock::now()), 2);
  auto st2 = s->newSessionCapped("2025-06-18");
  EXPECT_EQ(s->lookupStreamSession(st2->id), st2);
  auto lg2 = s->newLegacySessionCapped();
  EXPECT_EQ(s->lookupLegacySession(lg2->id), lg2);
}

TEST(Sessions, RemovalRaisesDoneExactlyOnce) {
  auto s = NewServer("", "", nullptr, nullptr);
  auto lg = s->newLegacySessionCapped();
  auto st = s->newSessionCapped("2025-06-18");
  EXPECT_EQ(s->dropStreamSession(lg->id), std::make_pair(true, true));
  EXPECT_FALSE(lg->done->Raised());
  EXPECT_EQ(s->dropStreamSession(st->id), std::make_pair(true, false));
  EXPECT_TRUE(st->done->Raised());
  EXPECT_EQ(s->dropStreamSession(st->id), std::make_pair(false, false));
  EXPECT_TRUE(s->dropSession(lg->id));
  EXPECT_TRUE(lg->done->Raised());
  EXPECT_FALSE(s->dropSession(lg->id));

  // Many removers race for each session; only one of them wins.
  for (int round = 0; round < 50; ++round) {
    auto x = s->newSessionCapped("2025-06-18");
    int raised = 0;
    std::mutex m;
    x->done->OnRaise([&] {
      std::lock_guard<std::mutex> l(m);
      ++raised;
    });
    std::atomic<int> wins{0};
    std::vector<std::thread> th;
    for (int i = 0; i < 4; ++i) {
      th.emplace_back([&, i] {
        bool won = false;
        if (i == 0) won = s->dropSession(x->id);
        if (i == 1) won = s->dropStreamSession(x->id) == std::make_pair(true, false);
        if (i == 2) won = s->reapSessions(Clock::now() + std::chrono::hours(1)) > 0;
        if (i == 3) s->Shutdown();
        if (won) ++wins;
      });
    }
    for (auto& t : th) t.join();
    EXPECT_EQ(raised, 1);
    EXPECT_LE(wins.load(), 1);
  }
}

TEST(Sessions, ShutdownEndsEverySessionOnce) {
  auto s = NewServer("", "", nullptr, nullptr);
  auto a = s->newSessionCapped("2025-06-18");
  auto b = s->newLegacySessionCapped();
  EXPECT_TRUE(s->Shutdown().ok());
  EXPECT_TRUE(a->done->Raised());
  EXPECT_TRUE(b->done->Raised());
  EXPECT_EQ(s->sessionCount(), 0u);
  EXPECT_TRUE(s->Shutdown().ok());
}

TEST_F(SessionsLog, ReaperTicksAtLeastEverySecond) {
  auto s = NewServer("", "", nullptr, nullptr);
  s->SessionTTL = std::chrono::seconds(2);  // tick: 1 s
  auto a = s->newSessionCapped("2025-06-18");
  s->setLastSeenForTest(a->id, Clock::now() - std::chrono::seconds(5));
  s->startReaper();
  EXPECT_TRUE(a->done->WaitFor(std::chrono::seconds(3)));
  s->Shutdown();
}

TEST(Queue, NeverBlocksAndDropsThe33rd) {
  EventQueue q;
  int pokes = 0;
  q.SetNotify([&] { ++pokes; });
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(q.TryPush(std::to_string(i)));
  EXPECT_FALSE(q.TryPush("32"));
  EXPECT_EQ(pokes, 32);
  EXPECT_EQ(*q.TryPop(), "0");
  EXPECT_TRUE(q.TryPush("33"));
  EXPECT_EQ(q.Size(), 32u);
}

}  // namespace
}  // namespace mcp
