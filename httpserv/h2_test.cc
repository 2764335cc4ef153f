// HTTP/2 answers to a peer that does not open its flow-control window: a
// handler hands its answer over and goes on while its connection's budget
// for answers has room, and waits only past it, or when it asked with a
// write deadline that its bytes be taken (and then fails at the deadline);
// the peer's new streams are answered meanwhile.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <string>

#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::RunningServer;
using testing::TestPKI;
using Clock = std::chrono::steady_clock;

TEST(H2AnswerTest, HandlersWaitForAClosedWindowOnlyPastTheConnectionsBudget) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  const TLSOptions tls = pki.ServerOptions();
  struct Case {
    const char* path;
    size_t bytes;   // the answer, written in 64 KiB pieces
    bool deadline;  // with a write deadline of 1 s
    bool waits;     // for the peer
  } cases[] = {
      {"/1MiB", 1 << 20, false, false},
      {"/16MiB", 16 << 20, false, true},  // past the connection's budget (4 MiB)
      {"/1MiB-deadline", 1 << 20, true, true},
  };
  struct Outcome {
    base::Signal returned;
    std::atomic<bool> failed{false};
  } outcomes[std::size(cases)];
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        for (size_t i = 0; i < std::size(cases); ++i) {
          if (r.path != cases[i].path) continue;
          if (cases[i].deadline) w.SetWriteDeadline(Clock::now() + 1s);
          const std::string piece(64 << 10, 'x');
          for (size_t n = 0; n < cases[i].bytes; n += piece.size()) {
            if (!w.Write(piece)) {
              outcomes[i].failed = true;
              break;
            }
          }
          outcomes[i].returned.Raise();
          return;
        }
        w.Write("ok");
      },
      10s, tls);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    {
      // A window of 0: not a byte of any answer's body is taken.
      H2Client c(srv.port(), 0);
      ASSERT_TRUE(c.ok());
      const int32_t id = c.Submit("GET", cases[i].path);
      ASSERT_TRUE(c.RunUntil([&] { return !c.response(id).headers.empty(); }, 5s));
      if (!cases[i].waits) {
        // Back well before any deadline: nothing waited for the peer.
        EXPECT_TRUE(outcomes[i].returned.WaitFor(500ms));
        EXPECT_FALSE(outcomes[i].failed.load());
      } else {
        EXPECT_FALSE(outcomes[i].returned.WaitFor(500ms));
        if (cases[i].deadline) {
          // Failed at the write deadline.
          EXPECT_TRUE(outcomes[i].returned.WaitFor(5s));
          EXPECT_TRUE(outcomes[i].failed.load());
        }
      }
      // The connection goes on. A new stream is answered (its headers; its
      // body waits for the window too), even while the connection's answers
      // fill their budget: they wait for the peer's window, not its reading.
      const int32_t next = c.Submit("GET", "/other");
      EXPECT_TRUE(c.RunUntil(
          [&] { return !c.response(next).headers.empty() || c.response(next).reset != 0xffffffff; },
          5s));
      EXPECT_FALSE(c.response(next).headers.empty());
      EXPECT_EQ(c.response(next).reset, 0xffffffff);
    }
    // A handler still waiting fails once its client has gone.
    EXPECT_TRUE(outcomes[i].returned.WaitFor(5s));
    if (cases[i].waits) {
      EXPECT_TRUE(outcomes[i].failed.load());
    }
  }
}

}  // namespace
}  // namespace httpserv
