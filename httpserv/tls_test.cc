// HTTPS with HTTP/1.1 and HTTP/2, client certificates, and HTTP/2 framing,
// against the real server with certificates made at test time.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil.h"
#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::CurlOptions;
using testing::H2Client;
using testing::H2Frame;
using testing::RawClient;
using testing::RunningServer;
using testing::TestPKI;
using Clock = std::chrono::steady_clock;

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki_.ok); }
  TLSOptions Options(bool client_certs = false) {
    TLSOptions o = pki_.ServerOptions();
    if (client_certs) o.client_cas = CertificatesFromPEM(testing::ReadFile(pki_.ca_cert));
    return o;
  }
  CurlOptions Trusting(bool http2) {
    CurlOptions o;
    o.ca_file = pki_.ca_cert;
    o.http2 = http2;
    return o;
  }
  TestPKI pki_;
};

struct Seen {
  std::mutex mu;
  std::string proto, method, path, body;
  bool tls = false;
  std::vector<std::string> chain;
};

Handler Recording(Seen* seen) {
  auto router = std::make_shared<Router>();
  auto record = [seen](Request& r, const std::string& body) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->proto = r.proto;
    seen->method = r.method;
    seen->path = r.path;
    seen->tls = r.tls;
    seen->chain = r.verified_chain;
    seen->body = body;
  };
  router->Handle("GET", "/hello", [record](Request& r, ResponseWriter& w) {
    record(r, "");
    w.header().Set("Content-Type", "text/plain");
    w.Write("hello " + r.proto);
  });
  router->Handle("POST", "/echo", [record](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    record(r, body.ok() ? *body : "!");
    w.Write(body.ok() ? *body : "!");
  });
  router->Handle("POST", "/notify", [record](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    record(r, body.ok() ? *body : "!");
    w.header().Set("Connection", "keep-alive");
    w.WriteHeader(202);
  });
  return [router](Request& r, ResponseWriter& w) { router->Serve(r, w); };
}

TEST_F(TLSTest, HTTP1AndHTTP2OverTLS) {
  Seen seen;
  RunningServer srv(Recording(&seen), 10s, Options());
  const std::string base = "https://127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    bool http2;
    long version;
    std::string proto;
  } cases[] = {{false, CURL_HTTP_VERSION_1_1, "HTTP/1.1"}, {true, CURL_HTTP_VERSION_2_0, "HTTP/2.0"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.proto);
    auto res = Curl(base + "/hello", Trusting(tc.http2));
    ASSERT_EQ(res.code, 0) << res.error;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.http_version, tc.version);
    EXPECT_EQ(res.body, "hello " + tc.proto);
    {
      std::lock_guard<std::mutex> lock(seen.mu);
      EXPECT_EQ(seen.proto, tc.proto);
      EXPECT_TRUE(seen.tls);
      EXPECT_TRUE(seen.chain.empty());
    }
    auto o = Trusting(tc.http2);
    o.method = "POST";
    o.body = std::string(700000, 'b');  // beyond every flow-control window
    res = Curl(base + "/echo", o);
    ASSERT_EQ(res.code, 0) << res.error;
    EXPECT_EQ(res.body, o.body);
    // The router's own answers.
    res = Curl(base + "/nope", Trusting(tc.http2));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    o = Trusting(tc.http2);
    o.method = "PUT";
    res = Curl(base + "/hello", o);
    EXPECT_EQ(res.status, 405);
    EXPECT_NE(res.headers.find("llow: GET, HEAD\r\n"), std::string::npos) << res.headers;
    o = Trusting(tc.http2);
    o.nobody = true;
    res = Curl(base + "/hello", o);
    EXPECT_EQ(res.code, 0) << res.error;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
  }
}

// A header field too large for the HTTP/1.1 parser's field store is a 431
// and a closed connection, never the end of the process. The server answers the next client either way.
TEST_F(TLSTest, OversizedHeaderFieldsAreRefusedAndTheServerGoesOn) {
  Seen seen;
  RunningServer plain(Recording(&seen));
  RunningServer tls(Recording(&seen), 10s, Options());
  const std::string plain_url = "http://" + plain.addr() + "/hello";
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/hello";
  struct Proto {
    std::string name, url;
    bool http2;
  } protos[] = {{"http/1.1", plain_url, false}, {"https/1.1", tls_url, false}, {"h2", tls_url, true}};
  struct Field {
    std::string name;
    std::string header;
  } fields[] = {
      {"value of 65,533 bytes", "X-A: " + std::string(65533, 'a')},
      {"value of 65,534 bytes", "X-A: " + std::string(65534, 'a')},
      {"value of 70,000 bytes", "X-A: " + std::string(70000, 'a')},
      {"name of 70,000 bytes", std::string(70000, 'n') + ": x"},
  };
  for (const auto& p : protos) {
    for (const auto& f : fields) {
      SCOPED_TRACE(p.name + ", " + f.name);
      auto o = Trusting(p.http2);
      o.headers = {f.header};
      auto res = Curl(p.url, o);
      // HTTP/2's header compression has limits of its own (nghttp2 ends the
      // connection); only the server's survival counts there.
      if (!p.http2) {
        EXPECT_EQ(res.status, f.name == "value of 65,533 bytes" ? 200 : 431) << res.error;
      }
      res = Curl(p.url, Trusting(p.http2));
      ASSERT_EQ(res.code, 0) << res.error;
      EXPECT_EQ(res.status, 200);
    }
  }
}

// No idle time-out: a kept-alive connection that waits longer than the
// header time-out between two requests gets both answered.
TEST_F(TLSTest, KeptAliveConnectionsOutwaitTheHeaderTimeOut) {
  Seen seen;
  RunningServer plain(Recording(&seen), 1s);
  RunningServer tls(Recording(&seen), 1s, Options());
  constexpr auto kGap = 2500ms;
  {
    SCOPED_TRACE("http/1.1");
    RawClient c(plain.port());
    for (const std::string body : {"one", "two"}) {
      ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n" + body));
      auto res = c.ReadResponse(5s);
      ASSERT_TRUE(res.has_value()) << body;
      EXPECT_EQ(res->substr(res->find("\r\n\r\n") + 4), body);
      if (body == "one") {
        EXPECT_FALSE(c.WaitClosed(kGap));
      }
    }
  }
  {
    SCOPED_TRACE("h2");
    H2Client c(tls.port());
    ASSERT_TRUE(c.ok());
    const int32_t one = c.Submit("POST", "/echo", "one");
    ASSERT_TRUE(c.RunUntil([&] { return c.response(one).ended; }, 5s));
    EXPECT_EQ(c.response(one).body, "one");
    c.RunUntil([] { return false; }, kGap);
    EXPECT_FALSE(c.connection_closed());
    const int32_t two = c.Submit("POST", "/echo", "two");
    ASSERT_TRUE(c.RunUntil([&] { return c.response(two).ended; }, 5s));
    EXPECT_EQ(c.response(two).body, "two");
    for (const auto& f : c.frames()) EXPECT_NE(f.type, NGHTTP2_GOAWAY);
  }
}

TEST_F(TLSTest, HTTP2BodilessAnswerEndsTheStreamWithItsHeaders) {
  Seen seen;
  RunningServer srv(Recording(&seen), 10s, Options());
  H2Client c(srv.port());
  ASSERT_TRUE(c.ok());
  const int32_t id = c.Submit("POST", "/notify", R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(c.RunUntil([&] { return c.response(id).ended; }, 5s));
  auto& r = c.response(id);
  EXPECT_EQ(r.body, "");
  std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
  EXPECT_EQ(h[":status"], "202");
  EXPECT_EQ(h["content-length"], "0");
  int headers_frames = 0, data_frames = 0;
  for (const auto& f : c.frames()) {
    if (f.stream_id != id) continue;
    if (f.type == NGHTTP2_HEADERS) {
      ++headers_frames;
      EXPECT_TRUE(f.flags & NGHTTP2_FLAG_END_STREAM);
    }
    if (f.type == NGHTTP2_DATA) ++data_frames;
  }
  EXPECT_EQ(headers_frames, 1);
  EXPECT_EQ(data_frames, 0);
  // HTTP/2 forbids connection headers: a handler's "Connection" stays off.
  EXPECT_EQ(h.count("connection"), 0u);
  // A second request on the same connection.
  const int32_t id2 = c.Submit("GET", "/hello");
  ASSERT_TRUE(c.RunUntil([&] { return c.response(id2).ended; }, 5s));
  EXPECT_EQ(c.response(id2).body, "hello HTTP/2.0");
}

TEST_F(TLSTest, HTTP2FlushStreamsAndWriteDeadlineResetsTheStream) {
  base::Signal release;
  std::atomic<bool> write_failed{false};
  base::Signal deadline_done;
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/events") {
          w.header().Set("Content-Type", "text/event-stream");
          w.WriteHeader(200);
          w.Flush();
          w.Write("data: first\n\n");
          w.Flush();
          release.WaitFor(10s);
          w.Write("data: second\n\n");
          return;
        }
        // /flood: the client never opens its window.
        w.WriteHeader(200);
        const std::string chunk(32 << 10, 'x');
        for (int i = 0; i < 1000; ++i) {
          w.SetWriteDeadline(Clock::now() + 200ms);
          if (!w.Write(chunk) || !w.Flush()) {
            write_failed = true;
            break;
          }
        }
        deadline_done.Raise();
      },
      10s, Options());
  H2Client c(srv.port());
  ASSERT_TRUE(c.ok());
  const int32_t ev = c.Submit("GET", "/events");
  ASSERT_TRUE(c.RunUntil([&] { return c.response(ev).body == "data: first\n\n"; }, 5s));
  EXPECT_FALSE(c.response(ev).ended);
  release.Raise();
  ASSERT_TRUE(c.RunUntil([&] { return c.response(ev).ended; }, 5s));
  EXPECT_EQ(c.response(ev).body, "data: first\n\ndata: second\n\n");

  const int32_t fl = c.Submit("GET", "/flood");
  // Read nothing more: the stream window (64 KiB) fills and writes stall.
  ASSERT_TRUE(deadline_done.WaitFor(10s));
  EXPECT_TRUE(write_failed.load());
  ASSERT_TRUE(c.RunUntil([&] { return c.response(fl).reset != 0xffffffff; }, 5s));
  EXPECT_EQ(c.response(fl).reset, static_cast<uint32_t>(NGHTTP2_CANCEL));
  // The connection itself goes on.
  const int32_t again = c.Submit("GET", "/events2");
  release.Raise();
  ASSERT_TRUE(c.RunUntil([&] { return c.response(again).ended || c.response(again).closed; }, 10s));
}

TEST_F(TLSTest, CloseEndsHTTP2StreamsAndBlockedHandlers) {
  base::Signal open;
  std::atomic<int> ended{0};
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        w.WriteHeader(200);
        w.Flush();
        open.Raise();
        r.done->Wait();
        ++ended;
      },
      10s, Options());
  H2Client c(srv.port());
  ASSERT_TRUE(c.ok());
  const int32_t id = c.Submit("GET", "/events");
  ASSERT_TRUE(c.RunUntil([&] { return !c.response(id).headers.empty(); }, 5s));
  ASSERT_TRUE(open.WaitFor(5s));
  const auto t0 = Clock::now();
  EXPECT_EQ(srv.CloseAndWait().message(), "http: Server closed");
  c.RunUntil([] { return false; }, 2s);
  EXPECT_TRUE(c.connection_closed());
  for (int i = 0; i < 200 && ended.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_LT(Clock::now() - t0, 2s);
}

// A worker whose handler has ended waits a moment in recv(2) for its
// connection's next request, and the reactor does not watch meanwhile:
// requests that come within that moment, as it ends, or long after, with or
// without another request's handler still running, are all answered.
TEST_F(TLSTest, HTTP2RequestsAroundTheWorkersMomentAreAllAnswered) {
  base::Signal release;
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/hello", [](Request&, ResponseWriter& w) { w.Write("hi"); });
  router->Handle("GET", "/hold", [&release](Request&, ResponseWriter& w) {
    release.Wait();
    w.Write("held");
  });
  RunningServer srv([router](Request& r, ResponseWriter& w) { router->Serve(r, w); }, 10s,
                    Options());
  struct Releaser {
    base::Signal& s;
    ~Releaser() { s.Raise(); }
  } releaser{release};  // before the server goes, should the test fail
  H2Client c(srv.port());
  ASSERT_TRUE(c.ok());
  const std::chrono::microseconds gaps[] = {0us, 300us, 1ms, 2ms, 4ms, 6ms, 10ms};
  int32_t held = 0;
  for (const bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "while a handler runs" : "one at a time");
    if (holding) held = c.Submit("GET", "/hold");
    for (const auto gap : gaps) {
      SCOPED_TRACE(gap.count());
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(gap);
        const int32_t id = c.Submit("GET", "/hello");
        ASSERT_TRUE(c.RunUntil([&] { return c.response(id).ended; }, 3s));
        EXPECT_EQ(c.response(id).body, "hi");
      }
    }
  }
  release.Raise();
  ASSERT_TRUE(c.RunUntil([&] { return c.response(held).ended; }, 3s));
  EXPECT_EQ(c.response(held).body, "held");
}

TEST_F(TLSTest, HTTP2ClientResetRaisesDone) {
  base::Signal open, finished;
  std::atomic<bool> raised{false};
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        w.WriteHeader(200);
        w.Flush();
        open.Raise();
        raised = r.done->WaitFor(5s);
        finished.Raise();
      },
      10s, Options());
  {
    H2Client c(srv.port());
    ASSERT_TRUE(c.ok());
    c.Submit("GET", "/events");
    ASSERT_TRUE(open.WaitFor(5s));
  }  // the client goes away
  ASSERT_TRUE(finished.WaitFor(6s));
  EXPECT_TRUE(raised.load());
}

// Streams that the client resets in the same write that opens them (a
// "rapid reset" burst) start no handler; the connection goes on.
TEST_F(TLSTest, HTTP2StreamsResetInTheReadThatOpenedThemStartNoHandler) {
  constexpr int kStreams = 200;
  std::atomic<int> calls{0};
  {
    RunningServer srv(
        [&](Request& r, ResponseWriter& w) {
          if (r.path == "/count") ++calls;
          w.Write("ok");
        },
        10s, Options());
    H2Client c(srv.port());
    ASSERT_TRUE(c.ok());
    // GET https://127.0.0.1/count: static-table fields and literals
    // without indexing.
    const std::string block = std::string("\x82\x87\x04\x06") + "/count" + "\x01\x09" + "127.0.0.1";
    const std::string cancel("\0\0\0\x08", 4);
    std::string burst;
    for (int i = 0; i < kStreams; ++i) {
      const int32_t id = 1 + 2 * i;
      burst += H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                       block);
      burst += H2Frame(NGHTTP2_RST_STREAM, 0, id, cancel);
    }
    ASSERT_LT(burst.size(), 16384u);  // one TLS record, one read
    ASSERT_TRUE(c.SendRaw(burst, 2 * kStreams + 1));
    // Answered in order on the same connection.
    const int32_t ping = c.Submit("GET", "/ping");
    ASSERT_TRUE(c.RunUntil([&] { return c.response(ping).ended; }, 5s));
    EXPECT_EQ(c.response(ping).body, "ok");
    for (const auto& f : c.frames()) {
      EXPECT_NE(f.type, NGHTTP2_GOAWAY);
      // Taken as valid requests: nothing (no refusal either) on their streams.
      EXPECT_FALSE(f.stream_id != 0 && f.stream_id < ping) << "frame of type " << f.type;
    }
  }  // the server's end waits for every handler it started
  EXPECT_EQ(calls.load(), 0) << "handlers run for streams reset in the read that opened them";
}

// The parsed headers that a connection's open streams hold are bounded
// together: past a few MiB its new streams are refused until handlers end,
// though each stream alone is within the header-list limit.
TEST_F(TLSTest, HTTP2StreamsPastTheConnectionsHeaderBudgetAreRefused) {
  base::Signal release;
  std::atomic<int> held{0};
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/hold") {
          ++held;
          release.WaitFor(10s);
        }
        w.Write("ok");
      },
      10s, Options());
  H2Client c(srv.port());
  ASSERT_TRUE(c.ok());
  // 30,000 fields "x: y" (one byte each on the wire once indexed): under
  // 1 MiB by the header-list rule, more than that once parsed.
  const std::vector<std::pair<std::string, std::string>> many(30000, {"x", "y"});
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(c.Submit("GET", "/hold", "", many));
  auto refused = [&] {
    int n = 0;
    for (int32_t id : ids) {
      n += c.response(id).reset == static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM);
    }
    return n;
  };
  ASSERT_TRUE(c.RunUntil([&] { return refused() > 0 && held.load() + refused() == 8; }, 5s))
      << "held " << held.load() << ", refused " << refused();
  int rst_frames = 0;  // sent by the server, not given up by the client
  for (const auto& f : c.frames()) rst_frames += f.type == NGHTTP2_RST_STREAM;
  EXPECT_EQ(rst_frames, refused());
  EXPECT_GE(held.load(), 2);
  EXPECT_LE(held.load(), 4);
  for (int32_t id : ids) EXPECT_TRUE(c.response(id).headers.empty());
  // Once the handlers end, the budget is free again.
  release.Raise();
  ASSERT_TRUE(c.RunUntil([&] {
    int ended = 0;
    for (int32_t id : ids) ended += c.response(id).ended;
    return ended == held.load();
  }, 5s));
  const int32_t again = c.Submit("GET", "/hold", "", many);
  ASSERT_TRUE(c.RunUntil([&] { return c.response(again).ended; }, 5s));
  EXPECT_EQ(c.response(again).body, "ok");
}

// Over TLS a client that goes away sends its close_notify and then ends the
// connection: the watch reads past the record and sees the end.
TEST_F(TLSTest, HTTP1DoneIsRaisedWhenTheClientGoesAway) {
  base::Signal finished;
  std::atomic<bool> raised{false};
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        w.WriteHeader(200);
        w.Write("data: open\n\n");
        w.Flush();
        raised = r.done->WaitFor(5s);
        finished.Raise();
      },
      10s, Options());
  auto o = Trusting(false);
  o.timeout_ms = 300;
  const auto t0 = Clock::now();
  auto res = Curl("https://127.0.0.1:" + std::to_string(srv.port()) + "/events", o);
  EXPECT_EQ(res.body, "data: open\n\n");
  ASSERT_TRUE(finished.WaitFor(6s));
  EXPECT_TRUE(raised.load());
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(TLSTest, ClientCertificatesRequiredAndVerified) {
  base::testing::LogCapture log;
  Seen seen;
  RunningServer srv(Recording(&seen), 10s, Options(true));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/hello";
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "http/1.1");
    auto o = Trusting(http2);
    o.client_cert = pki_.client_cert;
    o.client_key = pki_.client_key;
    auto res = Curl(url, o);
    ASSERT_EQ(res.code, 0) << res.error;
    EXPECT_EQ(res.status, 200);
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_EQ(seen.chain.size(), 2u);
    auto leaf = DescribeCertificate(seen.chain[0]);
    ASSERT_TRUE(leaf.ok());
    EXPECT_EQ(leaf->subject_cn, "agent-client");
    auto root = DescribeCertificate(seen.chain[1]);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->subject_cn, "test-ca");
  }
  // Without a certificate, or with one from elsewhere, the handshake fails
  // and the server says so in its log.
  log.Take();
  auto res = Curl(url, Trusting(false));
  EXPECT_NE(res.code, 0);
  auto o = Trusting(false);
  o.client_cert = pki_.other_cert;
  o.client_key = pki_.other_key;
  res = Curl(url, o);
  EXPECT_NE(res.code, 0);
  EXPECT_EQ(res.status, 0);
  for (auto until = Clock::now() + 5s; log.Lines().size() < 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const auto log_lines = log.Lines();
  ASSERT_EQ(log_lines.size(), 2u);
  for (const auto& l : log_lines) {
    EXPECT_NE(l.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << l;
  }
}

TEST_F(TLSTest, UnusableCertificateFilesEndServing) {
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {"/nonexistent/cert.pem", pki_.server_key, "open /nonexistent/cert.pem: no such file or directory"},
      {pki_.server_cert, "/nonexistent/key.pem", "open /nonexistent/key.pem: no such file or directory"},
      {pki_.server_key, pki_.server_key, "tls: failed to find any PEM data in certificate input"},
      {pki_.server_cert, pki_.server_cert, "tls: failed to find any PEM data in key input"},
      {pki_.server_cert, pki_.client_key, "tls: private key does not match public key"},
  };
  for (const auto& tc : cases) {
    Server s([](Request&, ResponseWriter&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
    TLSOptions o;
    o.cert_file = tc.cert;
    o.key_file = tc.key;
    EXPECT_EQ(s.ServeTLS(o).message(), tc.error);
  }
}

TEST_F(TLSTest, PlainHTTPOnTheTLSPortGetsAReadableRefusal) {
  Seen seen;
  RunningServer srv(Recording(&seen), 10s, Options());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadUntilClose(5s),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

TEST_F(TLSTest, HandshakeMustFinishWithinTheHeaderTimeOut) {
  base::testing::LogCapture log;
  Seen seen;
  RunningServer srv(Recording(&seen), 300ms, Options());
  RawClient c(srv.port());
  EXPECT_TRUE(c.WaitClosed(3s));
  // An HTTP/2 connection without requests goes after the same time.
  H2Client h2(srv.port());
  ASSERT_TRUE(h2.ok());
  const auto t0 = Clock::now();
  h2.RunUntil([] { return false; }, 3s);
  EXPECT_TRUE(h2.connection_closed());
  EXPECT_GE(Clock::now() - t0, 200ms);
  bool goaway = false;
  for (const auto& f : h2.frames()) goaway |= f.type == NGHTTP2_GOAWAY;
  EXPECT_TRUE(goaway);
  // Frames that are no request (a PING every 50 ms here) do not keep it
  // past that time either.
  H2Client pinging(srv.port());
  ASSERT_TRUE(pinging.ok());
  const auto t1 = Clock::now();
  while (!pinging.connection_closed() && Clock::now() - t1 < 3s) {
    if (!pinging.Ping()) break;
    pinging.RunUntil([] { return false; }, 50ms);
  }
  EXPECT_LT(Clock::now() - t1, 2s);
  const auto log_lines = log.Lines();
  ASSERT_FALSE(log_lines.empty());
  EXPECT_NE(log_lines[0].find("http: TLS handshake error from 127.0.0.1:"), std::string::npos);
}

// Runs f with standard input a pipe already at its end and standard error
// sent to a file; returns what f wrote to standard error.
std::string WithoutATerminal(const std::string& dir, const std::function<void()>& f) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  ::close(p[1]);
  const std::string err_path = dir + "/stderr.txt";
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved_in = ::dup(0), saved_err = ::dup(2);
  ::dup2(p[0], 0);
  ::dup2(err, 2);
  f();
  ::dup2(saved_in, 0);
  ::dup2(saved_err, 2);
  for (int fd : {p[0], err, saved_in, saved_err}) ::close(fd);
  return testing::ReadFile(err_path);
}

TEST_F(TLSTest, EncryptedKeyFailsAtOnceWithoutAskingForAPassPhrase) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
  {
    BIO* in = BIO_new_file(pki_.server_key.c_str(), "r");
    ASSERT_NE(in, nullptr);
    key.reset(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr));
    BIO_free(in);
    ASSERT_NE(key, nullptr);
  }
  static const unsigned char kPass[] = "secret";
  struct Case {
    std::string name;
    bool traditional;  // the old form with a Proc-Type header, else PKCS#8
  } cases[] = {{"pkcs8", false}, {"traditional", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = pki_.dir + "/encrypted-" + tc.name + ".key";
    BIO* out = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    const int ok = tc.traditional
                       ? PEM_write_bio_PrivateKey_traditional(out, key.get(), EVP_aes_256_cbc(), kPass, 6,
                                                              nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(out, key.get(), EVP_aes_256_cbc(), kPass, 6, nullptr, nullptr);
    BIO_free(out);
    ASSERT_EQ(ok, 1);
    ASSERT_NE(testing::ReadFile(path).find("ENCRYPTED"), std::string::npos);

    Server s([](Request&, ResponseWriter&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
    TLSOptions o;
    o.cert_file = pki_.server_cert;
    o.key_file = path;
    base::Status st;
    const auto t0 = Clock::now();
    const std::string printed = WithoutATerminal(pki_.dir, [&] { st = s.ServeTLS(o); });
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(st.message(),
              "tls: private key is encrypted; give an unencrypted key (no pass phrase is asked for)");
    EXPECT_EQ(printed, "");
  }
}

// An intermediate authority under the test CA and a client certificate it
// signed. chain.pem is what such a client presents: its own certificate, then
// the intermediate's.
struct IntermediatePKI {
  explicit IntermediatePKI(const std::string& dir) {
    inter_cert = dir + "/inter.pem";
    client_key = dir + "/deep.key";
    client_chain = dir + "/deep-chain.pem";
    client_leaf = dir + "/deep.pem";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string script =
        "set -e; cd " + dir + ";"
        "printf \"basicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n\" >inter.ext;"
        "printf \"extendedKeyUsage=clientAuth\\n\" >deep.ext;"
        "openssl req" + ec + "-subj /CN=test-intermediate -keyout inter.key -out inter.csr;"
        "openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile inter.ext -out inter.pem;"
        "openssl req" + ec + "-subj /CN=deep-client -keyout deep.key -out deep.csr;"
        "openssl x509 -req -in deep.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2 "
        "-extfile deep.ext -out deep.pem;"
        "cat deep.pem inter.pem >deep-chain.pem;";
    const std::string cmd = "sh -c '" + script + "' >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  std::string inter_cert, client_key, client_chain, client_leaf;
  bool ok = false;
};

// One HTTP/1.1 GET /hello over a new TLS connection made with OpenSSL, the
// client presenting the certificates of cert_chain and resuming resume when
// given.
struct Dialed {
  bool answered = false;  // a 200 came back
  bool resumed = false;
  testing::SSLSessionPtr session{nullptr, SSL_SESSION_free};
};

Dialed GetHello(int port, int version, const std::string& ca, const std::string& cert_chain,
                const std::string& key, SSL_SESSION* resume, bool tickets = true) {
  auto x = testing::ExchangeOverTLS(port, {version, ca, cert_chain, key, resume, tickets},
                                    "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  Dialed d;
  d.answered = x.answer.rfind("HTTP/1.1 200 ", 0) == 0;
  d.resumed = x.resumed;
  d.session = std::move(x.session);
  return d;
}

// The common names of a verified chain, leaf first.
std::vector<std::string> Names(const std::vector<std::string>& chain) {
  std::vector<std::string> out;
  for (const auto& der : chain) {
    auto info = DescribeCertificate(der);
    out.push_back(info.ok() ? info->subject_cn : "?");
  }
  return out;
}

TEST_F(TLSTest, ClientCertificateTrustAnchorsAndResumedSessions) {
  IntermediatePKI deep(pki_.dir);
  ASSERT_TRUE(deep.ok);
  Seen seen;
  auto take_chain = [&seen] {
    std::lock_guard<std::mutex> lock(seen.mu);
    auto names = Names(seen.chain);
    seen.chain.clear();
    return names;
  };
  using CNs = std::vector<std::string>;
  const CNs refused;
  struct Case {
    std::string name;
    std::string bundle;                     // the client-CA file
    std::string cert, key;                  // what the client presents
    CNs chain;                              // what reaches the handler
  } cases[] = {
      {"root bundle, client under the root", pki_.ca_cert, pki_.client_cert, pki_.client_key,
       {"agent-client", "test-ca"}},
      {"root bundle, client under the intermediate", pki_.ca_cert, deep.client_chain, deep.client_key,
       {"deep-client", "test-intermediate", "test-ca"}},
      {"root bundle, intermediate not presented", pki_.ca_cert, deep.client_leaf, deep.client_key, refused},
      {"intermediate bundle, chain presented", deep.inter_cert, deep.client_chain, deep.client_key,
       {"deep-client", "test-intermediate"}},
      {"intermediate bundle, leaf alone", deep.inter_cert, deep.client_leaf, deep.client_key,
       {"deep-client", "test-intermediate"}},
      {"intermediate bundle, client under the root", deep.inter_cert, pki_.client_cert, pki_.client_key,
       refused},
      {"intermediate bundle, stranger", deep.inter_cert, pki_.other_cert, pki_.other_key, refused},
  };
  for (const auto& tc : cases) {
    TLSOptions o = Options();
    o.client_cas = CertificatesFromPEM(testing::ReadFile(tc.bundle));
    RunningServer srv(Recording(&seen), 10s, o);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(tc.name + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
      auto first = GetHello(srv.port(), version, pki_.ca_cert, tc.cert, tc.key, nullptr);
      EXPECT_EQ(first.answered, !tc.chain.empty());
      EXPECT_EQ(take_chain(), tc.chain);
      if (!first.answered) continue;
      // A resumed session carries the identity of the first handshake.
      auto again = GetHello(srv.port(), version, pki_.ca_cert, tc.cert, tc.key, first.session.get());
      EXPECT_TRUE(again.answered);
      EXPECT_TRUE(again.resumed);
      EXPECT_EQ(take_chain(), tc.chain);
      if (!again.answered) continue;
      // And so does the session that resumption handed out.
      auto third = GetHello(srv.port(), version, pki_.ca_cert, tc.cert, tc.key, again.session.get());
      EXPECT_TRUE(third.answered);
      EXPECT_TRUE(third.resumed);
      EXPECT_EQ(take_chain(), tc.chain);
      // A client without tickets offers the session by its id: the identity
      // is the same whether the server resumes it or does the full handshake.
      auto no_tickets = GetHello(srv.port(), version, pki_.ca_cert, tc.cert, tc.key, nullptr, false);
      EXPECT_TRUE(no_tickets.answered);
      EXPECT_EQ(take_chain(), tc.chain);
      if (!no_tickets.answered) continue;
      auto by_id =
          GetHello(srv.port(), version, pki_.ca_cert, tc.cert, tc.key, no_tickets.session.get(), false);
      EXPECT_TRUE(by_id.answered);
      EXPECT_EQ(take_chain(), tc.chain);
    }
  }
}

}  // namespace
}  // namespace httpserv
