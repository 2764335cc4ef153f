// The transports over HTTPS with HTTP/1.1 and with HTTP/2 (libcurl's multi
// interface, so that an open event stream and further requests run side by
// side -- on HTTP/2 over one connection), and the legacy stream's bounded
// queue against a client that stops reading.
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "audit/sink.h"
#include "auth/auth.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpserv/testutil.h"
#include "json/json.h"
#include "mcp/server.h"
#include "mcp/server_test_peer.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::string>;
using httpserv::testing::RawClient;
using httpserv::testing::TLSExchange;

constexpr std::string_view kToken = "wire-token";
const std::string kAuth = "Authorization: Bearer " + std::string(kToken);

// One request in flight: what has arrived so far.
struct Transfer : httpserv::testing::Response {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string send_body;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  long http_version = 0;
};

// A libcurl multi handle driven from the test's thread. Over HTTP/2 every
// transfer waits for and shares the first connection.
class Client {
 public:
  Client(int port, bool http2, std::string ca_file)
      : base_("https://127.0.0.1:" + std::to_string(port)), http2_(http2), ca_(std::move(ca_file)) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }
  ~Client() {
    for (auto& t : live_) {
      curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(t->easy);
      curl_slist_free_all(t->header_list);
    }
    curl_multi_cleanup(multi_);
  }

  std::shared_ptr<Transfer> Start(const std::string& method, const std::string& path,
                                  const Headers& headers, const std::string& body = "") {
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    t->send_body = body;
    CURL* c = t->easy;
    curl_easy_setopt(c, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2_ ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->send_body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->send_body.size()));
    } else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    for (const auto& h : headers) t->header_list = curl_slist_append(t->header_list, h.c_str());
    // curl adds "Expect: 100-continue" to larger HTTP/1.1 bodies; keep the
    // exchange to one round trip.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list);
    curl_multi_add_handle(multi_, c);
    live_.push_back(t);
    return t;
  }

  // Drives every transfer until pred() holds; false on time-out.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        t->done = true;
        t->result = m->data.result;
        curl_easy_getinfo(m->easy_handle, CURLINFO_HTTP_VERSION, &t->http_version);
      }
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
    }
  }

  std::shared_ptr<Transfer> Do(const std::string& method, const std::string& path,
                               const Headers& headers, const std::string& body = "") {
    auto t = Start(method, path, headers, body);
    EXPECT_TRUE(RunUntil([&] { return t->done; })) << method << " " << path;
    EXPECT_EQ(t->result, CURLE_OK) << method << " " << path;
    return t;
  }

  long Connections() const {
    long n = 0;
    for (const auto& t : live_) {
      long c = 0;
      curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &c);
      n += c;
    }
    return n;
  }

 private:
  static size_t OnBody(char* p, size_t, size_t n, void* u) {
    static_cast<Transfer*>(u)->body.append(p, n);
    return n;
  }
  static size_t OnHeader(char* p, size_t, size_t n, void* u) {
    auto* t = static_cast<Transfer*>(u);
    std::string_view line(p, n);
    if (base::HasPrefix(line, "HTTP/")) {
      // A new head (after an interim answer) replaces the last.
      t->headers.clear();
      size_t sp = line.find(' ');
      t->status = std::stoi(std::string(line.substr(sp + 1, 3)));
    } else if (base::TrimSpace(line).empty()) {
      t->headers_done = t->status >= 200;
    } else if (size_t c = line.find(':'); c != std::string_view::npos) {
      t->headers.emplace_back(std::string(line.substr(0, c)), std::string(base::TrimSpace(line.substr(c + 1))));
    }
    return n;
  }

  std::string base_;
  bool http2_;
  std::string ca_;
  CURLM* multi_;
  std::vector<std::shared_ptr<Transfer>> live_;
};

void Register(Registry& reg) {
  json::Value ok = json::Object();
  ok["ok"] = true;
  reg.Register(Tool{"agent.ping", "", std::nullopt},
               [ok](std::string_view) -> base::Result<json::Value> { return ok; });
  // A large answer: enough to fill every socket buffer on the way to a
  // client that does not read.
  reg.Register(Tool{"big", "", std::nullopt}, [](std::string_view) -> base::Result<json::Value> {
    return json::Value(std::string(8 << 20, 'x'));
  });
}

class ServerFixture {
 protected:
  // configure, when given, adds settings before the server starts.
  void StartServer(bool tls, const std::function<void(ServerOptions&)>& configure = nullptr) {
    auto reg = NewRegistry();
    Register(*reg);
    auto v = auth::NewValidatorFromString(kToken);
    ASSERT_TRUE(v.ok());
    ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.validator = *v;
    if (tls) {
      ASSERT_TRUE(pki_.ok);
      options.tls_cert_file = pki_.server_cert;
      options.tls_key_file = pki_.server_key;
    }
    if (configure) configure(options);
    server_ = std::make_unique<Server>(std::move(options), reg);
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    for (int i = 0; i < 500 && server_->ListenAddr().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::string addr = server_->ListenAddr();
    ASSERT_FALSE(addr.empty());
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  void StopServer() {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  httpserv::testing::TestPKI pki_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Status result_;
  int port_ = 0;
};

// ------------------------------------------------------------ HTTPS, both protocols

class HTTPSTransportTest : public ServerFixture, public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    StartServer(true);
    client_ = std::make_unique<Client>(port_, GetParam(), pki_.ca_cert);
  }
  void TearDown() override {
    StopServer();
    client_.reset();
  }
  bool h2() const { return GetParam(); }
  long WantVersion() const { return h2() ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1; }

  std::string Initialize() {
    auto r = client_->Do("POST", "/mcp", {kAuth, "Content-Type: application/json"},
                         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    EXPECT_EQ(r->status, 200);
    return r->Header("Mcp-Session-Id");
  }

  std::unique_ptr<Client> client_;
};

TEST_P(HTTPSTransportTest, InitializeCallAndNotification) {
  auto init = client_->Do("POST", "/mcp", {kAuth},
                          R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(init->http_version, WantVersion());
  EXPECT_EQ(init->status, 200);
  const std::string sid = init->Header("Mcp-Session-Id");
  EXPECT_TRUE(base::HasPrefix(sid, "sess-"));
  EXPECT_EQ(sid.size(), 37u);
  EXPECT_EQ(init->Header("MCP-Protocol-Version"), "2025-03-26");
  EXPECT_EQ(init->Header("Content-Type"), "application/json");
  EXPECT_NE(init->body.find(R"("id":"a","result":{)"), std::string::npos) << init->body;
  EXPECT_NE(init->body.find(R"("protocolVersion":"2025-03-26")"), std::string::npos);

  auto call = client_->Do("POST", "/mcp", {kAuth, "Mcp-Session-Id: " + sid},
                          R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"agent.ping","arguments":{}}})");
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(call->Header("MCP-Protocol-Version"), "2025-03-26");
  EXPECT_FALSE(call->Has("Mcp-Session-Id"));
  EXPECT_EQ(call->body,
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
            "\"{\\\"ok\\\":true}\"}]}}\n");

  // A notification's 202 ends its stream: the transfer completes (on HTTP/2
  // only END_STREAM, or a reset that curl would report, ends it).
  auto t0 = std::chrono::steady_clock::now();
  auto note = client_->Do("POST", "/mcp", {kAuth, "Mcp-Session-Id: " + sid},
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(note->status, 202);
  EXPECT_EQ(note->body, "");
  EXPECT_FALSE(note->Has("MCP-Protocol-Version"));
  if (h2()) {
    EXPECT_FALSE(note->Has("Content-Type"));
    EXPECT_EQ(client_->Connections(), 1);  // every request on the first connection
  }
}

TEST_P(HTTPSTransportTest, OneStreamPerSessionAndDeleteEndsIt) {
  const std::string sid = Initialize();
  auto stream = client_->Start("GET", "/mcp", {kAuth, "Mcp-Session-Id: " + sid, "Accept: text/event-stream"});
  ASSERT_TRUE(client_->RunUntil([&] { return stream->headers_done; }));
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(stream->done);

  auto second = client_->Do("GET", "/mcp", {kAuth, "Mcp-Session-Id: " + sid});
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->Header("Retry-After"), "26");
  EXPECT_EQ(second->body, "{\"error\":\"a stream is already open for this session; retry shortly\"}\n");
  EXPECT_FALSE(stream->done);

  auto del = client_->Do("DELETE", "/mcp", {kAuth, "Mcp-Session-Id: " + sid});
  EXPECT_EQ(del->status, 204);
  ASSERT_TRUE(client_->RunUntil([&] { return stream->done; }, 2000ms));
  EXPECT_EQ(stream->result, CURLE_OK);  // a clean end, not a reset
  EXPECT_EQ(client_->Do("GET", "/mcp", {kAuth, "Mcp-Session-Id: " + sid})->status, 404);
  if (h2()) {
    EXPECT_EQ(client_->Connections(), 1);
  }
}

TEST_P(HTTPSTransportTest, LegacyEndpointFrameAndDoubleDelivery) {
  auto stream = client_->Start("GET", "/mcp/sse", {kAuth});
  const std::string prefix = "event: endpoint\ndata: /mcp/message?sessionId=";
  ASSERT_TRUE(client_->RunUntil([&] { return stream->body.find("\n\n") != std::string::npos; }));
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->Header("Content-Type"), "text/event-stream");
  ASSERT_TRUE(base::HasPrefix(stream->body, prefix)) << stream->body;
  const std::string sid = stream->body.substr(prefix.size(), 37);
  EXPECT_EQ(stream->body.substr(prefix.size() + 37), "\n\n");

  const std::string answer = "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"ok\":true}}";
  auto post = client_->Do("POST", "/mcp/message?sessionId=" + sid, {kAuth}, R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, answer + "\n");
  const std::string event = "event: message\ndata: " + answer + "\n\n";
  EXPECT_TRUE(client_->RunUntil([&] { return stream->body.find(event) != std::string::npos; }))
      << stream->body;
  EXPECT_FALSE(stream->done);
}

TEST_P(HTTPSTransportTest, ShutdownEndsOpenStreamsAtOnce) {
  const std::string sid = Initialize();
  auto streamable = client_->Start("GET", "/mcp", {kAuth, "Mcp-Session-Id: " + sid});
  auto legacy = client_->Start("GET", "/mcp/sse", {kAuth});
  ASSERT_TRUE(client_->RunUntil([&] {
    return streamable->headers_done && legacy->body.find("\n\n") != std::string::npos;
  }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown().ok());
  EXPECT_TRUE(client_->RunUntil([&] { return streamable->done && legacy->done; }, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  thread_.join();
  EXPECT_FALSE(result_.ok());
}

INSTANTIATE_TEST_SUITE_P(Protocols, HTTPSTransportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "HTTP2" : "HTTP1"; });

// ------------------------------------------------------------ the bounded queue

class QueueTest : public ServerFixture, public ::testing::Test {
 protected:
  void TearDown() override { StopServer(); }
};

// The receive buffer of a client that stops reading: small, so that the
// server's writes block soon.
constexpr int kSmallReceiveBuffer = 4096;

// One POST on its own connection; the whole answer (the server closes after it).
std::string Post(int port, const std::string& target, const std::string& body) {
  RawClient c(port);
  c.Send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.ReadUntilClose(5000ms);
}

TEST_F(QueueTest, StalledLegacyReaderDropsThe33rdAndNoPostBlocks) {
  StartServer(false);
  RawClient stream(port_, kSmallReceiveBuffer);
  ASSERT_TRUE(stream.connected());
  stream.Send("GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n\r\n");
  ASSERT_TRUE(stream.WaitUntil([](const std::string& b) { return b.find("sessionId=") != std::string::npos &&
                                                                  b.find("\n\n") != std::string::npos; },
                                5000ms));
  const std::string& b = stream.buffer();
  const std::string sid = b.substr(b.find("sessionId=") + 10, 37);
  auto s = ServerTestPeer::Sessions(*server_).LookupLegacy(sid);
  ASSERT_TRUE(s);
  const std::string target = "/mcp/message?sessionId=" + sid;

  // Stall the stream: an 8 MiB answer that the reader never takes. Once the
  // stream's thread has taken it off the queue it stays blocked in the write.
  std::string big = Post(port_, target, R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"big"}})");
  ASSERT_NE(big.find("HTTP/1.1 200"), std::string::npos);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       s->events.Size() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(s->events.Size(), 0u);

  // 40 more messages: every POST is answered at once, 32 wait, the rest drop.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 40; ++i) {
    auto r = Post(port_, target, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
    EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << i;
    EXPECT_NE(r.find("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"result\""), std::string::npos) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // well inside the 10 s write deadline
  EXPECT_EQ(s->events.Size(), EventQueue::kCapacity);

  // The reader resumes: the big answer, then messages 1 to 32 in order, no more.
  ASSERT_TRUE(stream.WaitFor("\"id\":32,", 5000ms));
  stream.WaitUntil([](const std::string&) { return false; }, 300ms);
  size_t last = 0;
  for (int i = 1; i <= 32; ++i) {
    size_t at = stream.buffer().find("data: {\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",", last);
    ASSERT_NE(at, std::string::npos) << i;
    last = at;
  }
  EXPECT_EQ(stream.buffer().find("\"id\":33,"), std::string::npos);
  EXPECT_EQ(stream.buffer().find("\"id\":40,"), std::string::npos);
}

// ------------------------------------------------------------ a client that takes nothing

class StalledStreamTest : public ServerFixture, public ::testing::Test {
 protected:
  void TearDown() override { StopServer(); }
};

// Over HTTP/2 a client whose flow-control window stays shut takes no byte of
// an event stream. Every write of a stream, the legacy stream's first frame
// included, has the write deadline (10 s): then the stream ends, a legacy
// stream's session goes with it and the handler returns, so such clients
// hold neither workers nor the session cap. The keep-alive is short here,
// so that the streamable streams' first write (a keep-alive) comes soon.
// The streams are spread over a few connections: one connection that gives
// no window has only a handful of streams at a time.
TEST_F(StalledStreamTest, StreamsThatCannotWriteEndWithinTheWriteDeadline) {
  constexpr int kStreams = 20;
  constexpr int kPerConnection = 5;  // of each kind
  StartServer(true, [](ServerOptions& o) {
    o.keep_alive = std::chrono::seconds(1);
    o.max_sessions = 2 * kStreams;
  });
  Client fine(port_, false, pki_.ca_cert);  // a reader, on a connection of its own
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  std::vector<std::string> sids;
  for (int i = 0; i < kStreams; ++i) {
    auto init = fine.Do("POST", "/mcp", {kAuth}, initialize);
    ASSERT_EQ(init->status, 200);
    sids.push_back(init->Header("Mcp-Session-Id"));
  }
  SessionTable& sessions = ServerTestPeer::Sessions(*server_);
  ASSERT_EQ(sessions.Size(), size_t{kStreams});

  // Each with SETTINGS_INITIAL_WINDOW_SIZE 0, and a legacy and a streamable
  // stream for each of its sessions.
  struct Stalled {
    std::unique_ptr<httpserv::testing::H2Client> client;
    std::vector<int32_t> legacy, streamable;
  };
  std::vector<Stalled> stalled;
  const std::pair<std::string, std::string> auth{"authorization", "Bearer " + std::string(kToken)};
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kStreams; ++i) {
    if (i % kPerConnection == 0) {
      stalled.push_back({std::make_unique<httpserv::testing::H2Client>(port_, 0), {}, {}});
      ASSERT_TRUE(stalled.back().client->ok());
    }
    Stalled& c = stalled.back();
    c.legacy.push_back(c.client->Submit("GET", "/mcp/sse", "", {auth}));
    c.streamable.push_back(c.client->Submit("GET", "/mcp", "", {auth, {"mcp-session-id", sids[i]}}));
  }
  auto status_of = [](httpserv::testing::H2Client& client, int32_t id) {
    for (const auto& [k, v] : client.response(id).headers) {
      if (k == ":status") return v;
    }
    return std::string();
  };
  // Every stream is open (its head has come), with a session for each legacy one.
  for (Stalled& c : stalled) {
    ASSERT_TRUE(c.client->RunUntil(
        [&] {
          for (int i = 0; i < kPerConnection; ++i) {
            if (status_of(*c.client, c.legacy[i]).empty() ||
                status_of(*c.client, c.streamable[i]).empty()) {
              return false;
            }
          }
          return true;
        },
        5000ms));
    for (int i = 0; i < kPerConnection; ++i) {
      EXPECT_EQ(status_of(*c.client, c.legacy[i]), "200");
      EXPECT_EQ(status_of(*c.client, c.streamable[i]), "200");
    }
  }
  EXPECT_EQ(sessions.Size(), size_t{2 * kStreams});
  // The cap is reached meanwhile.
  EXPECT_EQ(fine.Do("POST", "/mcp", {kAuth}, initialize)->status, 503);

  // All end within the write deadline after their first write.
  auto ended = [](Stalled& c) {
    for (const auto* ids : {&c.legacy, &c.streamable}) {
      for (int32_t id : *ids) {
        if (!c.client->response(id).closed) return false;
      }
    }
    return true;
  };
  for (Stalled& c : stalled) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        t0 + 15s - std::chrono::steady_clock::now());
    c.client->RunUntil([&] { return ended(c); }, std::max(left, 1ms));
    EXPECT_TRUE(ended(c)) << "streams still open after 15 s";
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 14s);

  // Their handlers have returned: the legacy sessions are gone, the cap has
  // room again, and a streamable session takes a new stream (not 409). A
  // stream's reset reaches the client before its handler has returned: wait
  // for the handlers, which a busy machine may hold a while.
  auto returned = [&] {
    if (sessions.Size() != size_t{kStreams}) return false;
    for (const auto& sid : sids) {
      auto s = sessions.LookupStreamable(sid);
      if (s != nullptr && s->streaming.load()) return false;
    }
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !returned() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sessions.Size(), size_t{kStreams});
  EXPECT_EQ(fine.Do("POST", "/mcp", {kAuth}, initialize)->status, 200);
  httpserv::testing::H2Client& first = *stalled.front().client;
  const int32_t again = first.Submit("GET", "/mcp", "", {auth, {"mcp-session-id", sids[0]}});
  ASSERT_TRUE(first.RunUntil([&] { return !status_of(first, again).empty(); }, 5000ms));
  EXPECT_EQ(status_of(first, again), "200");
}

// ------------------------------------------------------------ what anyone may ask

class PublicRouteTest : public ServerFixture, public ::testing::Test {
 protected:
  void TearDown() override { StopServer(); }
};

// The health route needs no token and reads no body: over HTTP/2 it is
// answered where its head ends, whether or not the stream ends there, and
// its stream is then closed; a body that still comes is dropped. Nothing of
// such a request waits for its peer.
TEST_F(PublicRouteTest, TheHealthRouteIsAnsweredByItsHead) {
  StartServer(true);
  httpserv::testing::H2Client c(port_);
  ASSERT_TRUE(c.ok());
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const int32_t id = c.Open(method, "/healthz");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(c.RunUntil([&] { return c.response(id).ended; }, 3000ms));
    EXPECT_EQ(c.response(id).headers.front(),
              (std::pair<std::string, std::string>(":status", "200")));
    EXPECT_EQ(c.response(id).body, method == "GET" ? R"({"status":"ok"})" : "");
    ASSERT_TRUE(c.RunUntil([&] { return c.response(id).closed; }, 3000ms));
    EXPECT_EQ(c.response(id).reset, uint32_t{NGHTTP2_NO_ERROR});
    ASSERT_TRUE(c.SendRaw(httpserv::testing::H2Frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, id, "late"),
                          id + 2));
  }
  const int32_t id = c.Submit("GET", "/healthz");
  ASSERT_TRUE(c.RunUntil([&] { return c.response(id).ended; }, 3000ms));
  EXPECT_EQ(c.response(id).body, R"({"status":"ok"})");
}

// ------------------------------------------------------------ client certificates

// One POST over a new TLS connection made with OpenSSL (HTTP/1.1, the
// connection closed after the answer), presenting the test client's
// certificate and resuming resume when given.
TLSExchange PostOverTLS(int port, int version, const httpserv::testing::TestPKI& pki, SSL_SESSION* resume,
                        const Headers& headers, const std::string& body) {
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return httpserv::testing::ExchangeOverTLS(
      port, {version, pki.ca_cert, pki.client_cert, pki.client_key, resume, true}, req);
}

class ClientCertTest : public ServerFixture, public ::testing::Test {
 protected:
  void TearDown() override { StopServer(); }
};

TEST_F(ClientCertTest, ResumedSessionsAuditTheCertificateAsTheActor) {
  struct TempDir {
    char path[32] = "/tmp/mcp-wire-audit-XXXXXX";
    bool made = ::mkdtemp(path) != nullptr;
    ~TempDir() {
      if (made) std::filesystem::remove_all(path);
    }
  } dir;
  ASSERT_TRUE(dir.made);
  const std::string trail = std::string(dir.path) + "/trail.jsonl";
  auto sink = audit::Open(trail);
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  std::shared_ptr<audit::Sink> audit_sink = std::move(*sink);
  StartServer(true, [&](ServerOptions& s) {
    s.client_ca_file = pki_.ca_cert;
    s.audit = audit_sink;
  });
  const auto certs = httpserv::CertificatesFromPEM(httpserv::testing::ReadFile(pki_.client_cert));
  ASSERT_FALSE(certs.empty());
  auto leaf = httpserv::DescribeCertificate(certs[0]);
  ASSERT_TRUE(leaf.ok());
  const std::string want_actor =
      R"({"apiKeyId":")" + leaf->fingerprint + R"(","serviceName":"agent-client","sourceIp":"127.0.0.1"})";
  auto last_actor = [&] {
    auto text = base::ReadFile(trail);
    if (!text.ok() || text->empty()) return std::string("no record");
    std::string_view t = *text;
    t.remove_suffix(1);
    auto rec = json::Parse(t.substr(t.rfind('\n') + 1));
    return rec.ok() ? json::Write((*rec)["actor"]) : std::string("unreadable record");
  };

  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";
  const std::string ping =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"agent.ping","arguments":{}}})";
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    auto init = PostOverTLS(port_, version, pki_, nullptr, {kAuth}, initialize);
    ASSERT_TRUE(base::HasPrefix(init.answer, "HTTP/1.1 200 ")) << init.answer;
    const size_t at = init.answer.find("Mcp-Session-Id: ");
    ASSERT_NE(at, std::string::npos) << init.answer;
    const std::string sid = init.answer.substr(at + 16, init.answer.find("\r\n", at) - at - 16);
    SSL_SESSION* session = init.session.get();
    std::vector<TLSExchange> calls;
    for (int i = 0; i < 2; ++i) {  // the first session, then the one resumption handed out
      calls.push_back(PostOverTLS(port_, version, pki_, session, {kAuth, "Mcp-Session-Id: " + sid}, ping));
      EXPECT_TRUE(calls.back().resumed);
      EXPECT_TRUE(base::HasPrefix(calls.back().answer, "HTTP/1.1 200 ")) << calls.back().answer;
      EXPECT_EQ(last_actor(), want_actor);
      session = calls.back().session.get();
      if (session == nullptr) break;
    }
  }
}

// A refused POST is answered at once, whether or not its body has come, and
// its connection closed: a body that never comes holds nothing.
TEST_F(QueueTest, RefusedPostIsAnsweredWithoutWaitingForItsBody) {
  StartServer(false);
  struct Case {
    std::string name, request_line, auth, status_line;
  } cases[] = {
      {"no token", "POST /mcp HTTP/1.1", "", "HTTP/1.1 401 "},
      {"unknown path", "POST /nope HTTP/1.1", kAuth + "\r\n", "HTTP/1.1 404 "},
      {"other method", "PUT /mcp HTTP/1.1", kAuth + "\r\n", "HTTP/1.1 405 "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    const auto t0 = std::chrono::steady_clock::now();
    c.Send(tc.request_line + "\r\nHost: 127.0.0.1\r\n" + tc.auth +
           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
    EXPECT_TRUE(c.WaitClosed(3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(c.buffer().rfind(tc.status_line, 0), 0u) << c.buffer();
  }
}

}  // namespace
}  // namespace mcp
