// The real server on 127.0.0.1, plain HTTP/1.1: raw sockets where the bytes
// on the wire matter, libcurl where a real client's view is the point.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testutil.h"
#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/platform.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::CurlOptions;
using testing::RawClient;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HasHeader(const std::string& response, const std::string& line) {
  const std::string head = Lower(response.substr(0, response.find("\r\n\r\n") + 2));
  return head.find("\r\n" + Lower(line) + "\r\n") != std::string::npos;
}

std::string BodyOf(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(ServerTest, PlainRequestReachesHandlerAndAnswersWithContentLength) {
  std::mutex mu;
  std::string method, path, proto, remote, query_x, query_y, host;
  bool tls = true;
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> lock(mu);
      method = r.method;
      path = r.path;
      proto = r.proto;
      remote = r.remote_addr;
      tls = r.tls;
      query_x = r.Query("x");
      query_y = r.Query("y");
      host = r.headers.Get("host");
    }
    w.header().Set("Content-Type", "text/plain");
    w.Write("hello");
  });
  auto res = Curl("http://" + srv.addr() + "/a%20b/c?x=1%2B1&y=a+b&x=2");
  ASSERT_EQ(res.code, 0) << res.error;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
  EXPECT_NE(Lower(res.headers).find("content-length: 5\r\n"), std::string::npos) << res.headers;
  EXPECT_NE(Lower(res.headers).find("date: "), std::string::npos);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(method, "GET");
  EXPECT_EQ(path, "/a b/c");
  EXPECT_EQ(proto, "HTTP/1.1");
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
  EXPECT_FALSE(tls);
  EXPECT_EQ(query_x, "1+1");
  EXPECT_EQ(query_y, "a b");
  EXPECT_EQ(host, srv.addr());
}

TEST(ServerTest, RouterAnswersOnOneKeepAliveConnection) {
  Router router;
  router.Handle("GET", "/a", [](Request&, ResponseWriter& w) { w.Write("get a"); });
  router.Handle("POST", "/a", [](Request&, ResponseWriter& w) { w.Write("post a"); });
  router.Handle("DELETE", "/b", [](Request&, ResponseWriter& w) { w.WriteHeader(204); });
  RunningServer srv([&](Request& r, ResponseWriter& w) { router.Serve(r, w); });

  struct Case {
    std::string request_line;
    std::string status_line;
    std::vector<std::string> headers;
    std::string body;
    bool head = false;
  } cases[] = {
      {"GET /a", "HTTP/1.1 200 OK", {"Content-Length: 5"}, "get a"},
      {"HEAD /a", "HTTP/1.1 200 OK", {"Content-Length: 5"}, "", true},
      {"POST /a", "HTTP/1.1 200 OK", {}, "post a"},
      {"PUT /a",
       "HTTP/1.1 405 Method Not Allowed",
       {"Allow: GET, HEAD, POST", "Content-Type: text/plain; charset=utf-8",
        "X-Content-Type-Options: nosniff"},
       "Method Not Allowed\n"},
      {"GET /b", "HTTP/1.1 405 Method Not Allowed", {"Allow: DELETE"}, "Method Not Allowed\n"},
      {"DELETE /b", "HTTP/1.1 204 No Content", {}, ""},
      {"GET /nope",
       "HTTP/1.1 404 Not Found",
       {"Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
        "Content-Length: 19"},
       "404 page not found\n"},
      {"GET /a/", "HTTP/1.1 404 Not Found", {}, "404 page not found\n"},
  };
  RawClient c(srv.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request_line);
    ASSERT_TRUE(c.Send(tc.request_line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    auto res = c.ReadResponse(5s, tc.head);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->substr(0, res->find("\r\n")), tc.status_line);
    for (const auto& h : tc.headers) EXPECT_TRUE(HasHeader(*res, h)) << h << " in " << *res;
    EXPECT_EQ(BodyOf(*res), tc.body);
    EXPECT_FALSE(HasHeader(*res, "Connection: close"));
  }
  // 204 carries no Content-Length.
  ASSERT_TRUE(c.Send("DELETE /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = c.ReadResponse(5s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(Lower(*res).find("content-length"), std::string::npos) << *res;
}

TEST(ServerTest, BodilessAcceptedKeepsTheConnectionUsable) {
  std::atomic<int> calls{0};
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    ++calls;
    auto body = r.ReadBody(1 << 20);
    if (!body.ok()) return;
    if (r.path == "/notify") {
      w.WriteHeader(202);
      return;
    }
    if (r.path == "/nothing") return;  // wrote nothing at all
    w.Write("echo:" + *body);
  });
  RawClient c(srv.port());
  const std::string notify = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  ASSERT_TRUE(c.Send("POST /notify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(notify.size()) + "\r\n\r\n" + notify));
  auto first = c.ReadUntil("\r\n\r\n", 5s);
  EXPECT_EQ(first.substr(0, first.find("\r\n")), "HTTP/1.1 202 Accepted");
  EXPECT_TRUE(HasHeader(first, "Content-Length: 0")) << first;
  EXPECT_EQ(Lower(first).find("transfer-encoding"), std::string::npos);

  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = c.ReadResponse(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(BodyOf(*second), "echo:abc");

  ASSERT_TRUE(c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto third = c.ReadResponse(5s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->substr(0, third->find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(HasHeader(*third, "Content-Length: 0"));
  EXPECT_EQ(calls.load(), 3);
}

TEST(ServerTest, FlushStreamsChunkedWhileTheHandlerRuns) {
  base::Signal release;
  RunningServer srv([&](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write("data: first\n\n");
    EXPECT_TRUE(w.Flush());
    release.WaitFor(10s);
    w.Write("data: second\n\n");
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = c.ReadUntil("data: first\n\n\r\n", 5s);
  EXPECT_TRUE(HasHeader(got, "Transfer-Encoding: chunked")) << got;
  EXPECT_EQ(Lower(got).find("content-length"), std::string::npos);
  EXPECT_NE(got.find("d\r\ndata: first\n\n\r\n"), std::string::npos) << got;
  release.Raise();
  auto rest = c.ReadUntil("0\r\n\r\n", 5s);
  EXPECT_EQ(rest, "e\r\ndata: second\n\n\r\n0\r\n\r\n");
}

TEST(ServerTest, HandlersConnectionKeepAliveIsSentUnlessTheConnectionCloses) {
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Connection", r.Query("c"));
    w.WriteHeader(200);
    w.Write("data: x\n\n");
    w.Flush();
  });
  struct Case {
    std::string name, query, request_headers;
    std::vector<std::string> want;  // the Connection lines of the answer
  } cases[] = {
      {"event stream", "keep-alive", "", {"connection: keep-alive"}},
      {"any letter case", "Keep-Alive", "", {"connection: keep-alive"}},
      {"client closes", "keep-alive", "Connection: close\r\n", {"connection: close"}},
      {"other values stay off", "upgrade", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET /?c=" + tc.query + " HTTP/1.1\r\nHost: x\r\n" + tc.request_headers + "\r\n"));
    const std::string head = Lower(c.ReadUntil("\r\n\r\n", 5s));
    std::vector<std::string> got;
    for (size_t at = head.find("\r\nconnection:"); at != std::string::npos;
         at = head.find("\r\nconnection:", at + 2)) {
      got.push_back(head.substr(at + 2, head.find("\r\n", at + 2) - at - 2));
    }
    EXPECT_EQ(got, tc.want) << head;
  }
}

TEST(ServerTest, RequestBodiesContentLengthChunkedAndContinue) {
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    const size_t max = r.Query("max").empty() ? 1 << 20 : std::stoul(r.Query("max"));
    auto body = r.ReadBody(max);
    if (!body.ok()) {
      Error(w, body.error().message(), 400);
      return;
    }
    auto rest = r.ReadBody(1 << 20);
    w.Write("[" + *body + "]" + (rest.ok() ? "[" + *rest + "]" : "!"));
  });
  struct Case {
    std::string name, request, body;
  } cases[] = {
      {"content-length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "[hello][]"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "[hello][]"},
      {"limited", "POST /?max=3 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "[hel][lo]"},
      {"none", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "[][]"},
  };
  RawClient c(srv.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.Send(tc.request));
    auto res = c.ReadResponse(5s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(BodyOf(*res), tc.body);
  }
  // Expect: 100-continue gets the interim answer when the handler reads.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abcd"));
  auto res = c.ReadResponse(5s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(BodyOf(*res), "[abcd][]");

  // libcurl's own upload with a large body.
  CurlOptions o;
  o.method = "POST";
  o.body = std::string(300000, 'z');
  auto cr = Curl("http://" + srv.addr() + "/", o);
  ASSERT_EQ(cr.code, 0) << cr.error;
  EXPECT_EQ(cr.body, "[" + o.body + "][]");
}

TEST(ServerTest, ClientThatStopsSendingBodyIsAReadError) {
  std::mutex mu;
  std::string err;
  base::Signal got;
  RunningServer srv([&](Request& r, ResponseWriter&) {
    auto body = r.ReadBody(100);
    std::lock_guard<std::mutex> lock(mu);
    err = body.ok() ? "ok" : body.error().message();
    got.Raise();
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  std::this_thread::sleep_for(50ms);
  c.Close();
  ASSERT_TRUE(got.WaitFor(5s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(err, "unexpected EOF");
}

TEST(ServerTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  RunningServer srv([&](Request&, ResponseWriter& w) { w.Write("ignored"); });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
  auto res = c.ReadResponse(5s);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(HasHeader(*res, "Connection: close"));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse(5s).has_value());

  // Far more than is worth reading: answered, then closed.
  RawClient big(srv.port());
  ASSERT_TRUE(big.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  ASSERT_TRUE(big.Send(std::string(512 << 10, 'x')));
  auto bres = big.ReadResponse(5s);
  ASSERT_TRUE(bres.has_value());
  EXPECT_TRUE(HasHeader(*bres, "Connection: close"));
  EXPECT_TRUE(big.WaitClosed(5s));
}

// A refusal does not wait for a body that has not arrived: it is answered at
// once and the connection closes, its body unread.
TEST(ServerTest, RefusalWithoutReadingTheBodyAnswersAtOnceAndCloses) {
  Router router;
  router.Handle("POST", "/mcp", [](Request& r, ResponseWriter& w) {
    Error(w, "refused", std::stoi(r.Query("status")));
  });
  RunningServer srv([&](Request& r, ResponseWriter& w) { router.Serve(r, w); });
  struct Case {
    std::string name, target, body_sent;
    std::string status_line;
  } cases[] = {
      {"401, no body yet", "/mcp?status=401", "", "HTTP/1.1 401 Unauthorized"},
      {"403, part of the body", "/mcp?status=403", std::string(10, 'x'), "HTTP/1.1 403 Forbidden"},
      {"413, most of the body", "/mcp?status=413", std::string(999, 'x'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"router's 404", "/nope", "", "HTTP/1.1 404 Not Found"},
      {"router's 405", "/mcp?x", "", "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string method = tc.name == "router's 405" ? "PUT " : "POST ";
    RawClient c(srv.port());
    const auto t0 = Clock::now();
    ASSERT_TRUE(c.Send(method + tc.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                       tc.body_sent));
    auto res = c.ReadResponse(5s);
    ASSERT_TRUE(res.has_value());
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(res->substr(0, res->find("\r\n")), tc.status_line);
    EXPECT_TRUE(HasHeader(*res, "Connection: close"));
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // A body that came along with the header is still drained and the
  // connection kept.
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("POST /mcp?status=401 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto res = c.ReadResponse(5s);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(HasHeader(*res, "Connection: close"));
}

// The server's end of a client's connection, found among the descriptors of
// this process (the server runs in it); -1 when there is none.
int ServerEndOf(int client_fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  len = sizeof theirs;
  if (::getpeername(client_fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (fd != client_fd && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) == 0 && a.sin_family == AF_INET &&
        a.sin_port == theirs.sin_port && b.sin_family == AF_INET && b.sin_port == mine.sin_port) {
      return fd;
    }
  }
  return -1;
}

// What a client that sends a request head and then filler without end saw.
struct Flood {
  size_t accepted = 0;    // filler bytes the server read before it stopped
  bool stopped = false;   // the server answered, closed or refused more
  std::string answer;     // what came back
  size_t rss_growth = 0;  // the largest growth of the resident memory seen
};

// Sends head, then up to total bytes of filler blocks (64 KiB of 'a' when
// none is given) as fast as the connection takes them, until the server
// stops taking them: a send fails, or an answer or the close arrives. Gives
// up after limit. What the server has read is what was sent less what still
// waits in either side's kernel.
Flood SendUntilStopped(int port, const std::string& head, size_t total, std::string block = "",
                       std::chrono::milliseconds limit = 5s) {
  Flood out;
  const size_t rss0 = testing::ResidentBytes();
  RawClient c(port);
  if (!c.connected() || !c.Send(head)) return out;
  int server_end = -1;
  for (int i = 0; i < 100 && (server_end = ServerEndOf(c.fd())) < 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  if (block.empty()) block.assign(64 << 10, 'a');
  size_t off = 0;  // into block
  const auto end = Clock::now() + limit;
  size_t sent = 0, next_sample = 0;
  while (sent < total && Clock::now() < end) {
    if (sent >= next_sample) {
      const size_t rss = testing::ResidentBytes();
      if (rss > rss0) out.rss_growth = std::max(out.rss_growth, rss - rss0);
      next_sample += 1 << 20;
    }
    const size_t unacknowledged = testing::UnacknowledgedBytes(c.fd());
    int unread = 0;
    if (server_end >= 0 && ::ioctl(server_end, FIONREAD, &unread) != 0) {
      out.stopped = true;  // the server has closed its end (and both queues are gone)
      break;
    }
    out.accepted = sent - std::min(sent, unacknowledged + static_cast<size_t>(unread));
    pollfd p{c.fd(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      out.stopped = true;
      break;
    }
    if (!(p.revents & POLLOUT)) continue;
    const size_t want = std::min(block.size() - off, total - sent);
    const ssize_t n = ::send(c.fd(), block.data() + off, want, internal::SendFlags());
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      out.stopped = true;
      break;
    }
    if (n > 0) {
      sent += static_cast<size_t>(n);
      off = (off + static_cast<size_t>(n)) % block.size();
    }
  }
  if (!out.stopped) out.accepted = sent;
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
  out.answer = c.ReadUntilClose(2s);
  return out;
}

// A chunk-size line or a trailer section that never ends is not read without
// bound: past the header limit the request's read fails (for a handler that
// reads the body) or its drain does (for one that refuses without reading),
// and the connection is answered or closed at once; meanwhile the server
// holds no more than a few MiB of it. A refusal's drain counts the chunks'
// framing too, so that chunks of long extensions and little data do not keep
// it reading either.
TEST(ServerTest, EndlessChunkLineOrTrailerEndsTheRequest) {
  std::atomic<int> read_failures{0};
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    if (r.path != "/read") {
      // A moment first, so that the flood is under way when the drain starts.
      std::this_thread::sleep_for(200ms);
      Error(w, "refused", 401);
      return;
    }
    auto body = r.ReadBody(1 << 20);
    if (!body.ok()) {
      ++read_failures;
      Error(w, "read body: " + body.error().message(), 400);
      return;
    }
    w.Write("read " + std::to_string(body->size()));
  });
  const std::string chunked = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string long_extension_chunk = "1;e=" + std::string(60 << 10, 'a') + "\r\nx\r\n";
  struct Case {
    std::string name, target, framing, filler;
  } cases[] = {
      {"chunk extension, read", "/read", "1;e=", ""},
      {"chunk extension, refused", "/refuse", "1;e=", ""},
      {"trailer, read", "/read", "1\r\na\r\n0\r\nX-Trailer: ", ""},
      {"trailer, refused", "/refuse", "1\r\na\r\n0\r\nX-Trailer: ", ""},
      {"chunks of long extensions, refused", "/refuse", "", long_extension_chunk},
  };
  int reads = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto t0 = Clock::now();
    const Flood f = SendUntilStopped(srv.port(), "POST " + tc.target + chunked + tc.framing,
                                     size_t{100} << 20, tc.filler);
    EXPECT_TRUE(f.stopped) << "accepted " << f.accepted;
    EXPECT_LT(f.accepted, size_t{2} << 20);
    EXPECT_LT(f.rss_growth, testing::ResidentFor(size_t{8} << 20));
    EXPECT_LT(Clock::now() - t0, 3s);
    if (!f.answer.empty()) {  // else the close came first
      const std::string want = tc.target == "/read" ? "HTTP/1.1 400 " : "HTTP/1.1 401 ";
      EXPECT_EQ(f.answer.substr(0, want.size()), want) << f.answer.substr(0, 300);
      EXPECT_TRUE(HasHeader(f.answer, "Connection: close")) << f.answer.substr(0, 300);
    }
    if (tc.target == "/read") {
      ++reads;
      for (int i = 0; i < 200 && read_failures.load() < reads; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(read_failures.load(), reads);
    }
  }
}

TEST(ServerTest, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
  std::atomic<int> calls{0};
  RunningServer srv([&](Request&, ResponseWriter&) { ++calls; });
  struct Case {
    std::string name, request, status_line;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad target", "GET foo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"other coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // The header was fine, so the handler ran; the bad body then ends the
      // connection after the answer.
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 200 OK"},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.port());
    c.Send(tc.request);
    const std::string got = c.ReadUntilClose(5s);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), tc.status_line) << got.substr(0, 200);
    EXPECT_TRUE(HasHeader(got, "Connection: close"));
  }
  EXPECT_EQ(calls.load(), 1);
  // The server goes on.
  auto res = Curl("http://" + srv.addr() + "/");
  EXPECT_EQ(res.status, 200);
}

TEST(ServerTest, HeaderReadTimeOut) {
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") std::this_thread::sleep_for(600ms);
        w.Write("ok");
      },
      300ms);
  // Half a header: cut off after the time-out, not before.
  {
    RawClient c(srv.port());
    const auto t0 = Clock::now();
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_FALSE(c.WaitClosed(150ms));
    EXPECT_TRUE(c.WaitClosed(3s));
    EXPECT_GE(Clock::now() - t0, 280ms);
  }
  // An idle keep-alive connection stays; the time-out counts from the first
  // byte of its next request.
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.ReadResponse(3s).has_value());
    EXPECT_FALSE(c.WaitClosed(800ms));
    const auto t0 = Clock::now();
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
    EXPECT_FALSE(c.WaitClosed(150ms));
    EXPECT_TRUE(c.WaitClosed(3s));
    EXPECT_GE(Clock::now() - t0, 280ms);
  }
  // A connection that never sends anything, too.
  {
    RawClient c(srv.port());
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // A handler slower than the time-out is not cut off.
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = c.ReadResponse(3s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(BodyOf(*res), "ok");
  }
}

TEST(ServerTest, WriteDeadlineEndsAClientThatStopsReading) {
  std::atomic<bool> failed{false};
  std::atomic<int64_t> fail_ms{0};
  base::Signal finished;
  RunningServer srv([&](Request&, ResponseWriter& w) {
    w.WriteHeader(200);
    w.Flush();
    const std::string chunk(64 << 10, 'x');
    const auto t0 = Clock::now();
    for (int i = 0; i < 100000; ++i) {
      w.SetWriteDeadline(Clock::now() + 200ms);
      if (!w.Write(chunk) || !w.Flush()) {
        failed = true;
        fail_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        // Later writes fail too.
        EXPECT_FALSE(w.Write("more"));
        EXPECT_FALSE(w.Flush());
        break;
      }
    }
    finished.Raise();
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(finished.WaitFor(10s));
  EXPECT_TRUE(failed.load());
  EXPECT_LT(fail_ms.load(), 5000);
  // The connection is gone.
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST(ServerTest, BlockedHandlerDoesNotStallOtherConnections) {
  base::Signal entered, release;
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      entered.Raise();
      release.WaitFor(20s);
    }
    w.Write(r.path);
  });
  RawClient blocked(srv.port());
  ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(5s));
  for (int i = 0; i < 3; ++i) {
    auto res = Curl("http://" + srv.addr() + "/fast");
    EXPECT_EQ(res.code, 0) << res.error;
    EXPECT_EQ(res.body, "/fast");
  }
  release.Raise();
  auto res = blocked.ReadResponse(5s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(BodyOf(*res), "/block");
}

// After a burst of connections, the threads that served them and then
// lingered as spares go, and their stacks with them, without waiting for the
// next connection: a thread that has exited is joined at once.
TEST(ServerTest, SpareThreadsOfABurstAreGoneWithoutANewConnection) {
  const size_t stack = testing::ThreadStackBytes();
  if (stack == 0 || testing::AddressSpaceBytes() == 0) {
    GTEST_SKIP() << "the system tells no thread stack or address space size";
  }
  constexpr int kBurst = 128;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  RunningServer srv([&](Request&, ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
    w.Write("ok");
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == kBurst; }));
  }
  const size_t busy = testing::AddressSpaceBytes();  // every thread of the burst at work
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(5s));
  clients.clear();
  // The spares linger for a second; a few threads stay for longer. Once
  // the rest have gone, at least half the burst's stacks are unmapped.
  const size_t want_drop = stack * kBurst / 2;
  size_t now = busy;
  for (int i = 0; i < 60 && busy - std::min(busy, now) < want_drop; ++i) {
    std::this_thread::sleep_for(100ms);
    now = testing::AddressSpaceBytes();
  }
  EXPECT_GE(busy - std::min(busy, now), want_drop)
      << "address space " << (busy >> 20) << " MiB at the burst, " << (now >> 20) << " MiB after";
}

TEST(ServerTest, DoneIsRaisedWhenTheClientGoesAway) {
  base::Signal entered;
  std::atomic<bool> raised{false};
  base::Signal finished;
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    w.WriteHeader(200);
    w.Flush();
    entered.Raise();
    raised = r.done->WaitFor(5s);
    finished.Raise();
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(5s));
  const auto t0 = Clock::now();
  c.Close();
  ASSERT_TRUE(finished.WaitFor(6s));
  EXPECT_TRUE(raised.load());
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(ServerTest, CloseEndsOpenStreamsAndBlockedHandlersAtOnce) {
  base::Signal stream_open, blocked_in;
  std::atomic<int> ended{0};
  std::atomic<bool> late_write_failed{false};
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    if (r.path == "/stream") {
      w.header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      w.Flush();
      stream_open.Raise();
      r.done->Wait();
      late_write_failed = !(w.Write(": ping\n\n") && w.Flush());
    } else {
      blocked_in.Raise();
      r.done->Wait();
    }
    ++ended;
  });
  RawClient stream(srv.port()), blocked(srv.port()), idle(srv.port());
  ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(blocked.Send("POST /block HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(stream_open.WaitFor(5s));
  ASSERT_TRUE(blocked_in.WaitFor(5s));
  stream.ReadUntil("\r\n\r\n", 5s);

  const auto t0 = Clock::now();
  auto st = srv.CloseAndWait();
  EXPECT_EQ(st.message(), "http: Server closed");
  EXPECT_TRUE(stream.WaitClosed(2s));
  EXPECT_TRUE(blocked.WaitClosed(2s));
  EXPECT_TRUE(idle.WaitClosed(2s));
  for (int i = 0; i < 200 && ended.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(late_write_failed.load());
  EXPECT_LT(Clock::now() - t0, 2s);
  // New connections are refused.
  RawClient late(srv.port());
  EXPECT_FALSE(late.connected());
}

TEST(ServerTest, ServeAndCloseInEveryOrder) {
  // Close before serving: Serve returns the closed error at once.
  {
    Server s([](Request&, ResponseWriter&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
    EXPECT_TRUE(s.Close().ok());
    EXPECT_TRUE(s.Close().ok());
    EXPECT_EQ(s.Serve().message(), "http: Server closed");
  }
  // Close before listening.
  {
    Server s([](Request&, ResponseWriter&) {});
    EXPECT_TRUE(s.Close().ok());
  }
  // Addr reports the chosen port.
  {
    Server s([](Request&, ResponseWriter&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
    EXPECT_EQ(s.Addr().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(s.Addr(), "127.0.0.1:0");
  }
}

TEST(ServerTest, ListenErrorsInTheSystemsWords) {
  Server a([](Request&, ResponseWriter&) {});
  ASSERT_TRUE(a.Listen("127.0.0.1:0").ok());
  Server b([](Request&, ResponseWriter&) {});
  EXPECT_EQ(b.Listen(a.Addr()).message(), "listen tcp " + a.Addr() + ": bind: address already in use");
  struct Case {
    std::string addr, error;
  } cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& tc : cases) {
    Server s([](Request&, ResponseWriter&) {});
    EXPECT_EQ(s.Listen(tc.addr).message(), tc.error) << tc.addr;
  }
}

TEST(ServerTest, IPv6AddressesInBrackets) {
  std::mutex mu;
  std::string remote;
  Server s([&](Request& r, ResponseWriter& w) {
    std::lock_guard<std::mutex> lock(mu);
    remote = r.remote_addr;
    w.Write("six");
  });
  if (!s.Listen("[::1]:0").ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(s.Addr().rfind("[::1]:", 0), 0u) << s.Addr();
  std::thread t([&] { s.Serve(); });
  auto res = Curl("http://" + s.Addr() + "/");
  s.Close();
  t.join();
  EXPECT_EQ(res.body, "six") << res.error;
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(remote.rfind("[::1]:", 0), 0u) << remote;
}

TEST(ServerTest, HandlerExceptionClosesTheConnectionAndIsLogged) {
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_EQ(Curl("http://" + srv.addr() + "/ok").body, "fine");
}

// Running out of descriptors ends neither the process nor the server: a
// connection it cannot take waits (the error said once, the accept retried
// with a back-off) while every open connection has a request running, so
// that none can be closed to make room, and it is served once others have
// closed. The process keeps exactly kRoom free descriptors: three clients
// and their server sides fill six, a fourth client the last, and the server
// cannot take that one.
TEST(ServerTest, OutOfDescriptorsTheServerWaitsAndGoesOn) {
  base::Signal release;
  std::atomic<int> held{0};
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      ++held;
      release.Wait();
    }
    w.Write("ok");
  });
  struct Release {
    base::Signal& release;
    ~Release() { release.Raise(); }  // before the server's end waits for the handlers
  } release_at_end{release};
  {
    // Counted once the server is up and has served (its threads' start-up
    // may briefly hold a descriptor of the process's), and its side of this
    // connection is closed again.
    RawClient warm(srv.port());
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(warm.ReadResponse(5s).has_value());
    ASSERT_TRUE(warm.WaitClosed(5s));
  }
  base::testing::LogCapture log;
  constexpr int kRoom = 7;
  testing::DescriptorRoom room(kRoom);
  ASSERT_TRUE(room.ok());

  std::vector<std::unique_ptr<RawClient>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(served.back()->connected());
    ASSERT_TRUE(served.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  const auto until = Clock::now() + 5s;
  while (held < 3 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held, 3);
  RawClient waiting(srv.port());
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(waiting.ReadResponse(1500ms).has_value());
  // Connections with a request running are not closed: they get their
  // answers.
  release.Raise();
  for (auto& c : served) EXPECT_TRUE(c->ReadResponse(5s).has_value());
  served.clear();
  auto res = waiting.ReadResponse(5s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(BodyOf(*res), "ok");
  RawClient late(srv.port());
  ASSERT_TRUE(late.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(late.ReadResponse(5s).has_value());
  int accept_errors = 0;
  for (const auto& l : log.Lines()) accept_errors += l.find("http: Accept error") != std::string::npos;
  EXPECT_EQ(accept_errors, 1);
}

}  // namespace
}  // namespace httpserv
