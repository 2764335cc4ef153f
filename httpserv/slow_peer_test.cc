// Peers that do not read their answers, against the real server on
// 127.0.0.1 over plain HTTP/1.1: what such a peer costs the server while it
// waits, and how its answers end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "httpserv/http.h"
#include "httpserv/platform.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

// Sends requests for /0, /1, ... over c without reading its answers until
// the server takes no more for a while (the answers have filled the
// socket); how many went whole.
int PipelineUntilStuck(RawClient& c) {
  std::string pending;
  int whole = 0;
  for (int next = 0;;) {
    if (pending.empty()) {
      whole = next;
      pending = "GET /" + std::to_string(next++) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    const ssize_t n =
        ::send(c.fd(), pending.data(), pending.size(), MSG_DONTWAIT | internal::SendFlags());
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{c.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) return whole;
  }
}

// Clients that pipeline requests and never read their answers hold no
// thread once their sockets are full: what the socket cannot take of an
// answer waits on the reactor, and the worker serves the next client. Such
// a client that reads at last gets its answers whole and in order, past the
// one that filled the socket; the server's shut-down ends the others at
// once.
TEST(ServerTest, ClientsThatDoNotReadHoldNoThread) {
  const std::string kFill(64 << 10, '.');
  std::mutex mu;
  std::set<std::thread::id> threads;  // guarded by mu
  int handled = 0;                    // guarded by mu
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
      ++handled;
    }
    w.Write(r.path + kFill);
  });
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<RawClient>> clients;
  int sent = 0, answered = 0;  // the first client's
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port(), 4096));
    const int n = PipelineUntilStuck(*clients.back());
    ASSERT_GT(n, 0);
    if (i == 0) {
      std::lock_guard<std::mutex> lock(mu);
      sent = n;
      answered = handled;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // Each client in turn: one thread (two when a wake-up overlaps) does for all.
    EXPECT_LE(threads.size(), 3u) << "threads that ran handlers for " << kClients << " clients";
  }
  const int read = std::min(sent, answered + 8);
  for (int i = 0; i < read; ++i) {
    auto res = clients[0]->Read(false, 5s);
    ASSERT_TRUE(res.has_value()) << "answer " << i << " of " << read;
    EXPECT_EQ(res->body, "/" + std::to_string(i) + kFill) << "answer " << i;
  }
  const auto t0 = Clock::now();
  EXPECT_EQ(srv.CloseAndWait().message(), "http: Server closed");
  for (int i = 1; i < kClients; ++i) EXPECT_TRUE(clients[i]->WaitClosed(2s)) << "client " << i;
  EXPECT_LT(Clock::now() - t0, 2s);
}

// Answers that the socket could not take at once, and that went out after
// their handlers had returned, end as they would have: the connection
// carries the next request, closes after the answer that says so, or closes
// when the handler's write deadline passes before the peer has read.
TEST(ServerTest, AnswersLeftToTheReactorEndAsTheyWould) {
  const std::string body(64 << 10, 'b');
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    if (r.path == "/close") w.header().Set("Connection", "close");
    if (r.path == "/deadline") w.SetWriteDeadline(Clock::now() + 300ms);
    w.Write(body);
  });
  // Far more than the sockets between hold, so that the client's not
  // reading leaves answers to the reactor.
  constexpr int kAnswers = 100;
  struct Case {
    const char* name;
    const char* path;  // of every request
    const char* last;  // the last request's
    bool whole;        // every answer arrives
    bool next;         // then the connection carries another request
  } cases[] = {
      {"kept alive", "/a", "/a", true, true},
      {"closed after the last", "/a", "/close", true, false},
      {"write deadline", "/deadline", "/deadline", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(srv.port(), 4096);
    std::string requests;
    for (int i = 0; i < kAnswers; ++i) {
      requests += std::string("GET ") + (i + 1 < kAnswers ? c.path : c.last) +
                  " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(client.Send(requests));
    std::this_thread::sleep_for(1s);
    int whole = 0;
    while (whole < kAnswers) {
      auto res = client.Read(false, 5s);
      if (!res.has_value()) break;
      EXPECT_EQ(res->body.size(), body.size());
      ++whole;
    }
    if (c.whole) {
      EXPECT_EQ(whole, kAnswers);
    } else {
      EXPECT_LT(whole, kAnswers);
    }
    if (c.next) {
      ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto res = client.Read(false, 5s);
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->body, body);
    } else {
      EXPECT_TRUE(client.WaitClosed(2s));
    }
  }
}

}  // namespace
}  // namespace httpserv
