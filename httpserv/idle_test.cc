// Connections that hold nothing make room for a new client when the process
// is out of descriptors: the list of idle connections and its asks, then the
// real server on 127.0.0.1 at its descriptor limit over HTTP/1.1 and
// HTTP/2.
#include "httpserv/idle.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

using namespace std::chrono_literals;
using internal::IdleConns;
using internal::IdleMark;
using testing::DescriptorRoom;
using testing::H2Client;
using testing::RawClient;
using testing::RunningServer;
using testing::TestPKI;
using Clock = std::chrono::steady_clock;

// Marks that know nothing of their peers are closed only as idle.
constexpr Clock::duration kNever = Clock::duration::max();

// The list asks the owners of the longest idle first; the owner, when the
// ask reaches it, closes only what has stayed idle since; an ask counts as
// under way until it is declined or the connection has gone.
TEST(IdleConnsTest, TheLongestIdleAreAskedAndTheirOwnersDecide) {
  IdleConns conns;
  std::vector<std::pair<int, uint64_t>> asked;  // mark, period
  std::vector<std::unique_ptr<IdleMark>> marks;
  for (int i = 0; i < 4; ++i) {
    marks.push_back(std::make_unique<IdleMark>());
    marks[i]->Bind(conns, [&asked, i](uint64_t period) { asked.emplace_back(i, period); });
    marks[i]->Set(true);
  }
  marks[1]->Set(false);  // a request came and went: the newest idle now
  marks[1]->Set(true);
  marks[3]->Set(false);  // a request runs

  EXPECT_EQ(conns.CloseForRoom(2, kNever), 2u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, 0);
  EXPECT_EQ(asked[1].first, 2);
  EXPECT_EQ(conns.closing(), 2u);

  // A request began on 2 before the ask reached it: it stays.
  marks[2]->Set(false);
  EXPECT_FALSE(marks[2]->StillAsAsked(asked[1].second));
  EXPECT_EQ(conns.closing(), 1u);
  // 0 has stayed idle: its owner closes it, and the ask is under way until
  // the connection has gone.
  EXPECT_TRUE(marks[0]->StillAsAsked(asked[0].second));
  EXPECT_EQ(conns.closing(), 1u);
  marks[0].reset();
  EXPECT_EQ(conns.closing(), 0u);

  // Idle again since an ask was made: a new period, which the old ask does
  // not close.
  marks[2]->Set(true);
  EXPECT_EQ(conns.CloseForRoom(5, kNever), 2u);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[2].first, 1);
  EXPECT_EQ(asked[3].first, 2);
  marks[2]->Set(false);
  marks[2]->Set(true);
  EXPECT_FALSE(marks[2]->StillAsAsked(asked[3].second));
  EXPECT_EQ(conns.closing(), 1u);
  // Nothing is asked twice: 1 left the list when asked, 3 was never idle
  // again; 2 is listed anew.
  EXPECT_EQ(conns.CloseForRoom(5, kNever), 1u);
  EXPECT_EQ(asked.back().first, 2);
  marks.clear();
  EXPECT_EQ(conns.closing(), 0u);
}

// The peer has closed the connection (nothing else arrives on it).
bool Readable(const RawClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A handler that holds "/hold" until the test lets it go or the server
// closes, answers "/fill" with 64 KiB, the rest with "ok".
class Handlers {
 public:
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.path == "/hold") {
        ++held_;
        while (!release_.WaitFor(10ms) && !r.done->Raised()) {
        }
      }
      w.Write(r.path == "/fill" ? std::string(64 << 10, '.') : "ok");
    };
  }
  bool WaitHeld(int n) {
    const auto until = Clock::now() + 5s;
    while (held_ < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return held_ >= n;
  }
  void Release() { release_.Raise(); }

 private:
  base::Signal release_;
  std::atomic<int> held_{0};
};

bool Get(RawClient& c, const std::string& path = "/") {
  if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  const auto res = c.Read(false, 5s);
  return res && res->status == 200;
}

// Out of descriptors with a client waiting, the server closes connections
// kept alive between requests, the longest idle first and not all of them,
// and serves the new client at once. Connections with a request in flight
// are older than every idle one (each had a request answered before), and
// none of them is closed: they end their requests as they would have.
TEST(IdleEvictTest, Http1AtTheLimitTheLongestIdleGoFirstAndBusyOnesStay) {
  Handlers handlers;
  RunningServer srv(handlers.handler());
  {
    // Counted once the server is up and has served (see
    // OutOfDescriptorsTheServerWaitsAndGoesOn).
    RawClient warm(srv.port());
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(warm.ReadResponse(5s).has_value());
    ASSERT_TRUE(warm.WaitClosed(5s));
  }
  constexpr int kPipelined = 32;  // 2 MiB of answers a peer that does not read leaves unsent
  struct Busy {
    const char* what;
    std::function<bool(RawClient&)> start;
    std::function<bool(RawClient&)> finish;
  } busy[] = {
      {"a handler running",
       [&](RawClient& c) { return c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n") && handlers.WaitHeld(1); },
       [&](RawClient& c) {
         handlers.Release();
         const auto res = c.Read(false, 5s);
         return res && res->body == "ok";
       }},
      {"a head partly read",
       [](RawClient& c) { return c.Send("GET / HTTP/1.1\r\nHo"); },
       [](RawClient& c) { return c.Send("st: x\r\n\r\n") && c.Read(false, 5s).has_value(); }},
      {"answers still going out",
       [](RawClient& c) {
         std::string requests;
         for (int i = 0; i < kPipelined; ++i) requests += "GET /fill HTTP/1.1\r\nHost: x\r\n\r\n";
         pollfd p{c.fd(), POLLIN, 0};
         return c.Send(requests) && ::poll(&p, 1, 5000) == 1;
       },
       [](RawClient& c) {
         for (int i = 0; i < kPipelined; ++i) {
           const auto res = c.Read(false, 5s);
           if (!res || res->body.size() != (64 << 10)) return false;
         }
         return true;
       }},
  };
  // The idle connections: a few old ones, then more than are closed at once.
  constexpr int kOld = 10, kIdle = 100;
  // Each connection takes two descriptors of this process, its two ends;
  // the new client's end takes the last.
  DescriptorRoom room(2 * (static_cast<int>(std::size(busy)) + kIdle) + 1);
  ASSERT_TRUE(room.ok());

  std::vector<std::unique_ptr<RawClient>> busy_clients;
  for (const auto& b : busy) {
    // A small receive buffer: answers not read fill it soon.
    busy_clients.push_back(std::make_unique<RawClient>(srv.port(), 4096));
    ASSERT_TRUE(Get(*busy_clients.back())) << b.what;
    ASSERT_TRUE(b.start(*busy_clients.back())) << b.what;
  }
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    // Idle from when the server waits for the next request, a moment after
    // the answer: the old ones clearly before the others.
    if (i == kOld) std::this_thread::sleep_for(100ms);
    idle.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(Get(*idle.back())) << i;
  }

  RawClient client(srv.port());
  ASSERT_TRUE(client.connected());
  const auto asked = Clock::now();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto res = client.Read(false, 5s);
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "ok");
  EXPECT_LT(took, 1s);

  // The closes went before the client was taken in; their ends reach the
  // peers within moments.
  for (int i = 0; i < kOld; ++i) EXPECT_TRUE(idle[i]->WaitClosed(2s)) << i;
  std::this_thread::sleep_for(100ms);
  int closed = 0;
  for (const auto& c : idle) closed += Readable(*c);
  EXPECT_LT(closed, kIdle);
  EXPECT_TRUE(Get(*idle.back()));
  for (size_t i = 0; i < std::size(busy); ++i) {
    EXPECT_TRUE(busy[i].finish(*busy_clients[i])) << busy[i].what;
  }
}

// The same over HTTP/2: a connection without an open stream is idle, one
// whose stream's handler runs is not; the closed one is told goodbye.
TEST(IdleEvictTest, Http2AtTheLimitTheLongestIdleGoFirstAndARunningStreamStays) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  Handlers handlers;
  RunningServer srv(handlers.handler(), 10s, pki.ServerOptions());
  auto get = [](H2Client& c, const std::string& path) {
    const int32_t id = c.Submit("GET", path);
    return id > 0 && c.RunUntil([&] { return c.response(id).ended; }, 5s) &&
           c.response(id).body == "ok";
  };
  // Kept open (an idle connection the room leaves out): its server side
  // would close after the room is counted.
  H2Client warm(srv.port());
  ASSERT_TRUE(warm.ok());
  ASSERT_TRUE(get(warm, "/"));
  constexpr int kOld = 10, kIdle = 80;
  DescriptorRoom room(2 * (1 + kIdle) + 1);
  ASSERT_TRUE(room.ok());

  H2Client busy(srv.port());
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(get(busy, "/"));
  const int32_t held = busy.Submit("GET", "/hold");
  ASSERT_TRUE(handlers.WaitHeld(1));
  std::vector<std::unique_ptr<H2Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    if (i == kOld) std::this_thread::sleep_for(100ms);
    idle.push_back(std::make_unique<H2Client>(srv.port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
    ASSERT_TRUE(get(*idle.back(), "/")) << i;
  }

  const auto asked = Clock::now();
  H2Client client(srv.port());
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(get(client, "/"));
  EXPECT_LT(Clock::now() - asked, 1s);

  for (int i = 0; i < kOld; ++i) {
    EXPECT_FALSE(idle[i]->RunUntil([] { return false; }, 2s));
    EXPECT_TRUE(idle[i]->connection_closed()) << i;
    bool goaway = false;
    for (const auto& f : idle[i]->frames()) goaway |= f.type == NGHTTP2_GOAWAY;
    EXPECT_TRUE(goaway) << i;
  }
  EXPECT_TRUE(get(*idle.back(), "/"));
  handlers.Release();
  EXPECT_TRUE(busy.RunUntil([&] { return busy.response(held).ended; }, 5s));
  EXPECT_EQ(busy.response(held).body, "ok");
}

// HTTP/2 connections whose peer never lets its answer go (its window is 0)
// hold nothing idle, but once they have made no progress for the header
// time-out they make room for a new client after the idle one, and are told
// goodbye; one older still, with its handler running, stays. Pings, which
// move no work, are no progress.
TEST(IdleEvictTest, Http2AtTheLimitConnectionsWithoutProgressMakeRoom) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  for (const bool pings : {false, true}) {
    SCOPED_TRACE(pings ? "stalled peers that ping" : "silent stalled peers");
    // From go until served: each stalled peer pings, well within the header
    // time-out, and reads the acknowledgements. Started while descriptors
    // are left (a thread's start may need one, under a sanitizer).
    std::vector<std::unique_ptr<H2Client>> stalled;
    base::Signal go, served;
    std::thread pinger([&] {
      if (!pings) return;
      while (!go.WaitFor(10ms)) {
        if (served.Raised()) return;
      }
      while (!served.WaitFor(50ms)) {
        for (auto& c : stalled) {
          if (c->Ping()) c->RunUntil([] { return false; }, 1ms);
        }
      }
    });
    struct Stop {
      void Now() {
        served.Raise();
        if (pinger.joinable()) pinger.join();
      }
      ~Stop() { Now(); }
      base::Signal& served;
      std::thread& pinger;
    } stop{served, pinger};
    Handlers handlers;
    // Also each handshake's deadline: room for 40 of them on a busy machine.
    constexpr auto kHeaderTimeout = 1s;
    RunningServer srv(handlers.handler(), kHeaderTimeout, pki.ServerOptions());
    // Idle, and kept open: the first to go.
    H2Client warm(srv.port());
    ASSERT_TRUE(warm.ok());
    const int32_t warm_id = warm.Submit("GET", "/");
    ASSERT_TRUE(warm.RunUntil([&] { return warm.response(warm_id).ended; }, 5s));
    constexpr int kStalled = 40;
    DescriptorRoom room(2 * (1 + kStalled) + 1);
    ASSERT_TRUE(room.ok());

    H2Client busy(srv.port());
    ASSERT_TRUE(busy.ok());
    const int32_t held = busy.Submit("GET", "/hold");
    ASSERT_TRUE(handlers.WaitHeld(1));
    // A peer whose handshake or request a loaded machine held past the
    // header time-out was closed by it, as it should be: set that one up
    // anew. Nothing is short of descriptors yet.
    auto stall = [&srv] {
      auto c = std::make_unique<H2Client>(srv.port(), 0);
      const int32_t id = c->ok() ? c->Submit("GET", "/") : 0;
      const bool stalled =
          id > 0 && c->RunUntil([&] { return !c->response(id).headers.empty(); }, 5s);
      return stalled ? std::move(c) : nullptr;
    };
    for (int i = 0; i < kStalled; ++i) {
      std::unique_ptr<H2Client> c;
      for (int attempt = 0; attempt < 3 && c == nullptr; ++attempt) c = stall();
      ASSERT_NE(c, nullptr) << i;
      stalled.push_back(std::move(c));
    }
    go.Raise();
    std::this_thread::sleep_for(kHeaderTimeout);

    const auto asked = Clock::now();
    H2Client client(srv.port());
    const bool connected = client.ok();
    const int32_t id = connected ? client.Submit("GET", "/") : 0;
    const bool answered =
        connected && client.RunUntil([&] { return client.response(id).ended; }, 5s);
    const auto took = Clock::now() - asked;
    stop.Now();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(answered);
    EXPECT_EQ(client.response(id).body, "ok");
    EXPECT_LT(took, 1s);

    for (int i = 0; i < kStalled; ++i) {
      // Told goodbye, and closed: wait for that, however busy the machine.
      stalled[i]->RunUntil([] { return false; }, 5s);
      EXPECT_TRUE(stalled[i]->connection_closed()) << i;
      bool goaway = false;
      for (const auto& f : stalled[i]->frames()) goaway |= f.type == NGHTTP2_GOAWAY;
      EXPECT_TRUE(goaway) << i;
    }
    handlers.Release();
    EXPECT_TRUE(busy.RunUntil([&] { return busy.response(held).ended; }, 5s));
    EXPECT_EQ(busy.response(held).body, "ok");
  }
}

}  // namespace
}  // namespace httpserv
