// HTTPS with HTTP/1.1 and HTTP/2, client certificates, and HTTP/2 framing,
// against the real server with certificates made at test time.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::CurlOptions;
using testing::H2Client;
using testing::RawClient;
using testing::RunningServer;
using testing::TestPKI;
using Clock = std::chrono::steady_clock;

std::mutex log_mu;
std::vector<std::string> log_lines;
void CaptureLog(std::string_view line) {
  std::lock_guard<std::mutex> lock(log_mu);
  log_lines.emplace_back(line);
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki_.ok); }
  TLSOptions Options(bool client_certs = false) {
    TLSOptions o;
    o.cert_file = pki_.server_cert;
    o.key_file = pki_.server_key;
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
  base::SetLogSinkForTest(CaptureLog);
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
  {
    std::lock_guard<std::mutex> lock(log_mu);
    log_lines.clear();
  }
  auto res = Curl(url, Trusting(false));
  EXPECT_NE(res.code, 0);
  auto o = Trusting(false);
  o.client_cert = pki_.other_cert;
  o.client_key = pki_.other_key;
  res = Curl(url, o);
  EXPECT_NE(res.code, 0);
  EXPECT_EQ(res.status, 0);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(log_mu);
      if (log_lines.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  base::SetLogSinkForTest(nullptr);
  std::lock_guard<std::mutex> lock(log_mu);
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
  base::SetLogSinkForTest(CaptureLog);
  {
    std::lock_guard<std::mutex> lock(log_mu);
    log_lines.clear();
  }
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
  base::SetLogSinkForTest(nullptr);
  std::lock_guard<std::mutex> lock(log_mu);
  ASSERT_FALSE(log_lines.empty());
  EXPECT_NE(log_lines[0].find("http: TLS handshake error from 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace httpserv
