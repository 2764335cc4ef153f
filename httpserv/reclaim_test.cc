// Which connections make room when the process is out of descriptors, in
// what order, and how a peer's progress is told: the order's rules as a
// table, then the send queue of a real loopback connection, weighed by the
// list of connections as the accept loop does, then what of a server's
// traffic is progress, with peers that ask only what they may ask for free.
#include "httpserv/reclaim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "httpserv/idle.h"
#include "httpserv/platform.h"
#include "httpserv/testutil.h"

namespace httpserv::internal {
namespace {

using namespace std::chrono_literals;

TEST(ReclaimOrderTest, IdleFirstThenTheLongestWithoutProgress) {
  const Clock::time_point now = Clock::now();
  constexpr Clock::duration kQuiet = 10s;
  // A connection: idle in period p (0: not idle), bytes queued for its
  // peer, seconds since its peer's last progress, a handler running.
  struct C {
    uint64_t period;
    size_t queued;
    int quiet_s;
    bool running;
  };
  const struct Case {
    const char* what;
    std::vector<C> conns;
    size_t n;
    std::vector<size_t> order;
  } cases[] = {
      {"the longest idle first, whatever their peers did since",
       {{7, 0, 1, false}, {3, 0, 0, false}, {5, 0, 30, false}}, 3, {1, 2, 0}},
      {"no more than asked for", {{7, 0, 1, false}, {3, 0, 0, false}}, 1, {1}},
      {"an idle one whose socket still holds bytes for its peer is not idle",
       {{1, 4096, 1, false}, {2, 0, 1, false}}, 2, {1}},
      {"... but goes with the others once its peer has not moved for long",
       {{1, 4096, 11, false}, {2, 0, 1, false}}, 2, {1, 0}},
      {"after the idle, the longest without progress",
       {{0, 0, 12, false}, {0, 512, 40, false}, {4, 0, 2, false}, {0, 0, 20, false}}, 4,
       {2, 1, 3, 0}},
      {"idle ones fill the room first", {{0, 0, 40, false}, {9, 0, 0, false}}, 1, {1}},
      {"progress within the header time-out keeps a connection",
       {{0, 0, 9, false}, {0, 100, 0, false}}, 2, {}},
      {"a running handler keeps a connection",
       {{0, 0, 60, true}, {0, 0, 11, false}}, 2, {1}},
      {"the same wait: the older listed first", {{0, 0, 15, false}, {0, 0, 15, false}}, 2, {0, 1}},
      {"nothing to close", {}, 64, {}},
  };
  for (const Case& c : cases) {
    std::vector<Weighed> conns;
    for (const C& x : c.conns) {
      Weighed w;
      w.idle = x.period != 0;
      w.period = x.period;
      w.queued = x.queued;
      w.moved = now - std::chrono::seconds(x.quiet_s);
      w.running = x.running;
      conns.push_back(w);
    }
    EXPECT_EQ(ReclaimOrder(conns, now, kQuiet, c.n), c.order) << c.what;
  }
}

// A TCP connection on 127.0.0.1 whose client end reads nothing (a small
// receive buffer): what the server end writes past the buffers waits in its
// send queue.
class Loopback {
 public:
  Loopback() {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(l);
      return;
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      server_ = ::accept(l, nullptr, nullptr);
    }
    ::close(l);
  }
  ~Loopback() {
    if (client_ >= 0) ::close(client_);
    if (server_ >= 0) ::close(server_);
  }
  bool ok() const { return server_ >= 0; }
  int server() const { return server_; }

  // Writes on the server end until its socket takes no more, telling p what
  // it wrote, as the connection's socket does (answers: the bytes are
  // answers', not frames that move no work).
  void Fill(PeerProgress& p, bool answers) {
    const std::string chunk(64 << 10, 'x');
    ssize_t n;
    while ((n = ::send(server_, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0) {
      p.Wrote(static_cast<size_t>(n), answers);
    }
    // Until the client's buffers have taken what they take: the queue then
    // stays as it is.
    for (long last = -1, now; (now = SendQueueBytes(server_)) != last; last = now) {
      std::this_thread::sleep_for(50ms);
    }
  }
  // Reads on the client end until the server end's send queue holds at most
  // left bytes (a busy machine may take its time to acknowledge); false
  // when that does not come within a generous deadline.
  bool DrainTo(long left) {
    char buf[64 << 10];
    const auto until = Clock::now() + 20s;
    while (SendQueueBytes(server_) > left) {
      if (Clock::now() > until) return false;
      if (::recv(client_, buf, sizeof buf, MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Reads some of what waits: the send queue shrinks, and still holds bytes.
  bool DrainSome() { return DrainTo(SendQueueBytes(server_) / 2); }

 private:
  int client_ = -1;
  int server_ = -1;
};

// One connection in a list of its own, as the accept loop weighs it; the
// asks it gets.
struct Listed {
  explicit Listed(int fd) : progress(fd), mark(&progress, [this] { return running; }) {
    mark.Bind(conns, [this](uint64_t ask) { asks.push_back(ask); });
  }
  IdleConns conns;  // goes after the mark
  PeerProgress progress;
  bool running = false;
  IdleMark mark;
  std::vector<uint64_t> asks;
};

// An idle connection whose answer still waits in its socket is not closed
// for room, nor lost from the list: once its peer has taken the answer it
// goes as idle.
TEST(IdleConnsReclaimTest, AnIdleConnectionGoesOnceItsAnswerHasGone) {
  Loopback loop;
  ASSERT_TRUE(loop.ok());
  Listed c(loop.server());
  loop.Fill(c.progress, true);
  c.mark.Set(true);
  constexpr Clock::duration kLong = std::chrono::hours(1);
  EXPECT_EQ(c.conns.CloseForRoom(4, kLong), 0u);
  EXPECT_EQ(c.conns.CloseForRoom(4, kLong), 0u);
  ASSERT_TRUE(loop.DrainTo(0));
  ASSERT_EQ(c.conns.CloseForRoom(4, kLong), 1u);
  EXPECT_TRUE(c.mark.StillAsAsked(c.asks.back()));
  EXPECT_EQ(c.conns.closing(), 1u);
}

// A connection whose peer has not moved for the time given goes, unless a
// handler runs on it or its peer moves before its owner decides.
TEST(IdleConnsReclaimTest, AConnectionWithoutProgressGoesAfterTheTimeGiven) {
  constexpr Clock::duration kQuiet = 300ms;
  Loopback loop;
  ASSERT_TRUE(loop.ok());
  Listed c(loop.server());
  std::this_thread::sleep_for(kQuiet);
  c.running = true;
  EXPECT_EQ(c.conns.CloseForRoom(4, kQuiet), 0u) << "a handler runs";
  c.running = false;
  ASSERT_EQ(c.conns.CloseForRoom(4, kQuiet), 1u);
  EXPECT_EQ(c.conns.CloseForRoom(4, kQuiet), 0u) << "asked already";
  c.progress.Admitted();
  EXPECT_FALSE(c.mark.StillAsAsked(c.asks.back()));
  EXPECT_EQ(c.conns.closing(), 0u);
  EXPECT_EQ(c.conns.CloseForRoom(4, kQuiet), 0u);

  std::this_thread::sleep_for(kQuiet);
  ASSERT_EQ(c.conns.CloseForRoom(4, kQuiet), 1u);
  EXPECT_TRUE(c.mark.StillAsAsked(c.asks.back()));
  EXPECT_EQ(c.conns.closing(), 1u);
}

// What the send queue says of a peer's progress: only bytes of its answers
// taken since the last look. A queue first looked at when the peer stopped
// long ago, one as full as the last look found it, and one that held only
// frames that move no work (pings' acknowledgements) say nothing.
TEST(IdleConnsReclaimTest, OnlyAnswersTakenFromTheSendQueueAreProgress) {
  constexpr Clock::duration kQuiet = 300ms;
  const struct Case {
    const char* what;
    bool answers;    // the queue holds answers' bytes
    bool look;       // looked at while fresh (as the accept loop does an idle one)
    bool drain;      // the peer takes some of it after that
    size_t asked;
  } cases[] = {
      {"a full queue, first looked at once the peer has been still", true, false, false, 1},
      {"a full queue, as full as at the last look", true, true, false, 1},
      {"answers taken since the last look", true, true, true, 0},
      {"only frames that move no work taken", false, true, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Loopback loop;
    ASSERT_TRUE(loop.ok());
    Listed c(loop.server());
    loop.Fill(c.progress, k.answers);
    if (k.look) {
      c.mark.Set(true);
      EXPECT_EQ(c.conns.CloseForRoom(4, kQuiet), 0u) << "its socket holds bytes for its peer";
      c.mark.Set(false);
    }
    std::this_thread::sleep_for(kQuiet);
    if (k.drain) {
      ASSERT_TRUE(loop.DrainSome());
    }
    EXPECT_EQ(c.conns.CloseForRoom(4, kQuiet), k.asked);
  }
}

// One peer at the descriptor limit, as the test drives it: opened before the
// limit is reached, then a step at each tick.
struct Peer {
  std::unique_ptr<testing::RawClient> h1;
  std::unique_ptr<testing::H2Client> h2;
  int32_t stream = 0;
};

struct PeerKind {
  const char* what;
  bool h2;
  std::function<bool(Peer&, int port)> open;
  std::function<void(Peer&)> tick;
};

std::string WindowUpdate(int32_t stream, uint32_t n) {
  const char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return testing::H2Frame(NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, stream, std::string(b, 4));
}

// HTTP/1.1: the first byte of a request to path; at each tick the rest of
// it, its answer read, and the first byte of the next.
PeerKind H1Asking(const char* what, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  return {what, false,
          [request](Peer& p, int port) {
            p.h1 = std::make_unique<testing::RawClient>(port);
            return p.h1->connected() && p.h1->Send(request.substr(0, 1));
          },
          [request](Peer& p) {
            if (p.h1->Send(request.substr(1) + request.substr(0, 1))) p.h1->Read(false, 1s);
          }};
}

// HTTP/2 over a window of 0: a request to path, whose answer is let out a
// byte at each tick.
PeerKind H2Trickling(const char* what, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> fields = {}) {
  return {what, true,
          [path, fields](Peer& p, int port) {
            p.h2 = std::make_unique<testing::H2Client>(port, 0);
            if (!p.h2->ok()) return false;
            p.stream = p.h2->Submit("GET", path, "", fields);
            return p.h2->RunUntil([&] { return !p.h2->response(p.stream).headers.empty(); }, 5s);
          },
          [](Peer& p) {
            p.h2->SendRaw(WindowUpdate(p.stream, 1), p.stream + 2);
            p.h2->RunUntil([] { return false; }, 1ms);
          }};
}

// At the descriptor limit a place is kept only by work done under the
// gate's admission: what anyone may ask (here /public, which the gate
// answers itself) and what the gate refuses are no progress, however often
// they are asked, over either protocol. Each kind of peer fills a server of
// its own beside one token holder whose long answer it lets out a byte at
// a time; past the header time-out a new client is served at once, the
// peers make room, and the token holder keeps its place.
TEST(ReclaimProgressTest, AtTheLimitOnlyAdmittedWorkKeepsAPlace) {
  testing::TestPKI pki;
  ASSERT_TRUE(pki.ok);
  const std::vector<std::pair<std::string, std::string>> kToken = {{"authorization", "yes"}};
  const PeerKind kinds[] = {
      H1Asking("HTTP/1.1, a refused request at each tick", "/private"),
      H1Asking("HTTP/1.1, what anyone may ask at each tick", "/public"),
      {"HTTP/2, a public head without its end at each tick", true,
       [](Peer& p, int port) {
         p.h2 = std::make_unique<testing::H2Client>(port);
         return p.h2->ok() && p.h2->Open("GET", "/public") > 0;
       },
       [](Peer& p) {
         p.h2->Open("GET", "/public");
         p.h2->RunUntil([] { return false; }, 1ms);
       }},
      {"HTTP/2, a body byte at each tick on an open public request", true,
       [](Peer& p, int port) {
         p.h2 = std::make_unique<testing::H2Client>(port);
         return p.h2->ok() && (p.stream = p.h2->Open("GET", "/public")) > 0;
       },
       [](Peer& p) {
         p.h2->SendRaw(testing::H2Frame(NGHTTP2_DATA, NGHTTP2_FLAG_NONE, p.stream, "b"),
                       p.stream + 2);
         p.h2->RunUntil([] { return false; }, 1ms);
       }},
      H2Trickling("HTTP/2, a public answer let out a byte at each tick", "/public"),
  };
  const PeerKind holder = H2Trickling("a token holder", "/long", kToken);
  const Gate gate = [](Request& r, ResponseWriter& w) {
    if (r.headers.Get("Authorization") == "yes") return true;
    if (r.path == "/public") {
      w.Write(std::string(64, 'p'));
    } else {
      Error(w, "no", 401);
    }
    return false;
  };
  const Handler handler = [](Request& r, ResponseWriter& w) {
    w.Write(r.path == "/long" ? std::string(4 << 10, 'l') : "ok");
  };
  constexpr auto kHeaderTimeout = 1s;
  constexpr auto kTick = 200ms;
  constexpr int kPeers = 8;
  for (const PeerKind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    testing::RunningServer srv(handler, kHeaderTimeout,
                               kind.h2 ? std::optional(pki.ServerOptions()) : std::nullopt, gate);
    std::vector<Peer> peers(kPeers);
    Peer token;
    // Ticks from go until served; started while descriptors are left (a
    // thread's start may need one, under a sanitizer).
    base::Signal go, served;
    std::thread driver([&] {
      while (!go.WaitFor(10ms)) {
        if (served.Raised()) return;
      }
      const auto until = Clock::now() + 10 * kHeaderTimeout;
      while (!served.WaitFor(kTick) && Clock::now() < until) {
        for (Peer& p : peers) kind.tick(p);
        if (kind.h2) holder.tick(token);
      }
    });
    struct Stop {
      ~Stop() {
        served.Raise();
        driver.join();
      }
      base::Signal& served;
      std::thread& driver;
    } stop{served, driver};
    testing::DescriptorRoom room(2 * (kPeers + (kind.h2 ? 1 : 0)) + 1);
    ASSERT_TRUE(room.ok());
    if (kind.h2) {
      ASSERT_TRUE(holder.open(token, srv.port()));
    }
    for (Peer& p : peers) ASSERT_TRUE(kind.open(p, srv.port()));
    go.Raise();
    // Past the header time-out, with room for a busy machine.
    std::this_thread::sleep_for(kHeaderTimeout + 3 * kTick);

    // A lockout would last for as long as the peers tick.
    const auto asked = Clock::now();
    bool answered = false;
    if (kind.h2) {
      testing::H2Client c(srv.port());
      const int32_t id = c.ok() ? c.Submit("GET", "/", "", kToken) : 0;
      answered = c.ok() && c.RunUntil([&] { return c.response(id).ended; }, 8s) &&
                 c.response(id).body == "ok";
    } else {
      testing::RawClient c(srv.port());
      const auto res = c.Send("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\n\r\n")
                           ? c.Read(false, 8s)
                           : std::nullopt;
      answered = res && res->body == "ok";
    }
    const auto took = Clock::now() - asked;
    served.Raise();
    EXPECT_TRUE(answered);
    EXPECT_LT(took, 5s);
    if (kind.h2) {
      // Still open, and its answer still on its way.
      const size_t had = token.h2->response(token.stream).body.size();
      token.h2->SendRaw(WindowUpdate(token.stream, 1), token.stream + 2);
      EXPECT_TRUE(token.h2->RunUntil(
          [&] { return token.h2->response(token.stream).body.size() > had; }, 5s));
      EXPECT_FALSE(token.h2->connection_closed());
    }
  }
}

}  // namespace
}  // namespace httpserv::internal
