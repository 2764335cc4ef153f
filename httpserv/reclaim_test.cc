// Which connections make room when the process is out of descriptors, in
// what order, and how a peer's progress is told: the order's rules as a
// table, then the send queue of a real loopback connection, weighed by the
// list of connections as the accept loop does.
#include "httpserv/reclaim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "httpserv/idle.h"
#include "httpserv/platform.h"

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
  c.progress.Moved();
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

}  // namespace
}  // namespace httpserv::internal
