#include "mcp/session_table.h"

#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using DropResult = SessionTable::DropResult;

// Takes the log for the test; TakeLog returns the messages so far.
class LogCapture : public ::testing::Test {
 protected:
  std::vector<std::string> TakeLog() { return log_.Take(); }

 private:
  base::testing::LogCapture log_;
};

// A clock that moves only when the test moves it; any thread may read it.
class FakeClock {
 public:
  Clock::time_point Now() const { return start_ + Duration(offset_.load()); }
  void Advance(Duration d) { offset_ += d.count(); }
  SessionTable::NowFn Fn() {
    return [this] { return Now(); };
  }

 private:
  const Clock::time_point start_ = Clock::now();
  std::atomic<Duration::rep> offset_{0};
};

TEST(Sessions, IdForm) {
  // "sess-" and 32 characters of the URL-safe base64 alphabet. (No std::regex:
  // GCC 12 cannot build it warning-free under the sanitizers.)
  auto well_formed = [](const std::string& id) {
    if (id.size() != 37 || id.compare(0, 5, "sess-") != 0) return false;
    for (char c : id.substr(5)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
  };
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(well_formed(NewSessionID()));
}

class SessionsLog : public LogCapture {};

TEST_F(SessionsLog, CapWithLiveSessionRefuses) {
  SessionTable t(30min, 1);
  ASSERT_TRUE(t.MintStreamable("2025-06-18"));
  EXPECT_FALSE(t.MintStreamable("2025-06-18"));
  EXPECT_FALSE(t.MintLegacy());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"mcp: refusing initialize, session cap 1 reached",
                                                 "mcp: refusing legacy SSE stream, session cap 1 reached"}));
}

TEST_F(SessionsLog, CapWithIdleSessionSweepsAndAdmits) {
  FakeClock clock;
  SessionTable t(30s, 1, clock.Fn());
  auto old = t.MintLegacy();
  ASSERT_TRUE(old);
  clock.Advance(31s);
  auto fresh = t.MintStreamable("2025-03-26");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->proto, "2025-03-26");
  EXPECT_TRUE(old->done->Raised());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"mcp: reaped 1 idle session(s), 0 live"}));
}

TEST_F(SessionsLog, DefaultCapIs256AndNegativeMeansNone) {
  SessionTable t(ServerOptions().SessionIdleTimeout(), ServerOptions().SessionCap());
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(t.MintStreamable("2025-06-18"));
  EXPECT_FALSE(t.MintStreamable("2025-06-18"));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"mcp: refusing initialize, session cap 256 reached"}));
  ServerOptions uncapped;
  uncapped.max_sessions = -1;
  SessionTable none(uncapped.SessionIdleTimeout(), uncapped.SessionCap());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(none.MintStreamable("2025-06-18"));
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(SessionsLog, ReapingIsStrictlyAfterTheTTL) {
  FakeClock clock;
  SessionTable t(10s, 0, clock.Fn());
  auto b = t.MintStreamable("2025-06-18");
  clock.Advance(1ns);
  auto a = t.MintStreamable("2025-06-18");
  const auto now = clock.Now() + 10s;
  EXPECT_EQ(t.ReapIdle(now), 1);
  EXPECT_FALSE(a->done->Raised());
  EXPECT_TRUE(b->done->Raised());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"mcp: reaped 1 idle session(s), 1 live"}));
  EXPECT_EQ(t.ReapIdle(now), 0);
  EXPECT_TRUE(TakeLog().empty());
}

TEST(Sessions, LookupsByKind) {
  FakeClock clock;
  SessionTable t(30min, 0, clock.Fn());
  auto st = t.MintStreamable("2025-06-18");
  auto lg = t.MintLegacy();
  EXPECT_EQ(lg->proto, "2024-11-05");
  clock.Advance(1h);
  EXPECT_FALSE(t.LookupLegacy(st->id));
  EXPECT_FALSE(t.LookupStreamable(lg->id));
  EXPECT_FALSE(t.LookupStreamable("sess-unknown"));
  // Neither wrong-kind lookup refreshed its session: both are reaped.
  EXPECT_EQ(t.ReapIdle(clock.Now()), 2);
  auto st2 = t.MintStreamable("2025-06-18");
  EXPECT_EQ(t.LookupStreamable(st2->id), st2);
  auto lg2 = t.MintLegacy();
  EXPECT_EQ(t.LookupLegacy(lg2->id), lg2);
}

TEST(Sessions, LookupAndTouchRefresh) {
  FakeClock clock;
  SessionTable t(10s, 0, clock.Fn());
  auto st = t.MintStreamable("2025-06-18");
  auto lg = t.MintLegacy();
  clock.Advance(8s);
  EXPECT_EQ(t.LookupStreamable(st->id), st);
  t.Touch(lg->id);
  clock.Advance(8s);
  EXPECT_EQ(t.ReapIdle(clock.Now()), 0);
  clock.Advance(3s);
  EXPECT_EQ(t.ReapIdle(clock.Now()), 2);
}

TEST(Sessions, RemovalRaisesDoneExactlyOnce) {
  SessionTable t(30min, 0);
  auto lg = t.MintLegacy();
  auto st = t.MintStreamable("2025-06-18");
  EXPECT_EQ(t.DropStreamable(lg->id), DropResult::kLegacy);
  EXPECT_FALSE(lg->done->Raised());
  EXPECT_EQ(t.DropStreamable(st->id), DropResult::kDropped);
  EXPECT_TRUE(st->done->Raised());
  EXPECT_EQ(t.DropStreamable(st->id), DropResult::kUnknown);
  EXPECT_TRUE(t.Drop(lg->id));
  EXPECT_TRUE(lg->done->Raised());
  EXPECT_FALSE(t.Drop(lg->id));

  // Many removers race for each session; only one of them wins.
  for (int round = 0; round < 50; ++round) {
    auto x = t.MintStreamable("2025-06-18");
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
        if (i == 0) won = t.Drop(x->id);
        if (i == 1) won = t.DropStreamable(x->id) == DropResult::kDropped;
        if (i == 2) won = t.ReapIdle(Clock::now() + 1h) > 0;
        if (i == 3) t.Close();
        if (won) ++wins;
      });
    }
    for (auto& th1 : th) th1.join();
    EXPECT_EQ(raised, 1);
    EXPECT_LE(wins.load(), 1);
  }
}

TEST(Sessions, CloseEndsEverySessionOnce) {
  SessionTable t(30min, 0);
  auto a = t.MintStreamable("2025-06-18");
  auto b = t.MintLegacy();
  t.Close();
  EXPECT_TRUE(a->done->Raised());
  EXPECT_TRUE(b->done->Raised());
  EXPECT_EQ(t.Size(), 0u);
  t.Close();
}

TEST_F(SessionsLog, ReaperTicksAtLeastEverySecond) {
  FakeClock clock;
  SessionTable t(2s, 0, clock.Fn());  // tick: 1 s
  auto a = t.MintStreamable("2025-06-18");
  clock.Advance(5s);
  t.StartReaper();
  EXPECT_TRUE(a->done->WaitFor(3s));
  t.Close();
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
