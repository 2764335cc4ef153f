// HTTP/2 answers to a peer that does not open its flow-control window: a
// handler hands its answer over and goes on while its connection's budget
// for answers has room, and waits only past it, or when it asked with a
// write deadline that its bytes be taken (and then fails at the deadline);
// the peer's new streams are answered meanwhile, up to a handful of streams
// whose answers wait. And a peer that reads has every frame read while its
// slow calls run; a request the server's gate refuses by its head is
// answered without waiting for its body, and what came of its body is
// dropped at once.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::H2Frame;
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


// Every call holds its handler until the end; the peer reads all it is
// sent. Its PING and a new stream are answered at once, with every call
// running, whatever the calls' requests hold.
TEST(H2ReadTest, AReadingPeersFramesAreNotHeldBehindItsSlowCalls) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  struct Case {
    int calls;
    size_t pad;  // an extra header's bytes on each call
  } cases[] = {{200, 0}, {100, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.calls) + " calls, pad " + std::to_string(c.pad));
    std::atomic<int> running{0};
    base::Signal release;
    RunningServer srv(
        [&](Request& r, ResponseWriter& w) {
          if (r.path == "/slow") {
            ++running;
            release.WaitFor(20s);
          }
          w.Write("ok");
        },
        10s, pki.ServerOptions());
    H2Client client(srv.port());
    ASSERT_TRUE(client.ok());
    std::vector<int32_t> calls;
    for (int i = 0; i < c.calls; ++i) {
      calls.push_back(client.Submit("POST", "/slow", "{}", {{"x-pad", std::string(c.pad, 'p')}}));
    }
    // Sent, and read by the server: every handler runs.
    for (auto until = Clock::now() + 5s; running < c.calls && Clock::now() < until;) {
      client.RunUntil([] { return false; }, 10ms);
    }
    EXPECT_EQ(running, c.calls);
    ASSERT_TRUE(client.Ping());
    const auto asked = Clock::now();
    const int32_t other = client.Submit("GET", "/other");
    auto pinged = [&] {
      for (const auto& f : client.frames()) {
        if (f.type == NGHTTP2_PING && (f.flags & NGHTTP2_FLAG_ACK) != 0) return true;
      }
      return false;
    };
    EXPECT_TRUE(client.RunUntil([&] { return pinged() && client.response(other).ended; }, 1s));
    EXPECT_LT(Clock::now() - asked, 1s);
    release.Raise();
    EXPECT_TRUE(client.RunUntil(
        [&] {
          for (int32_t id : calls) {
            if (!client.response(id).ended) return false;
          }
          return true;
        },
        5s));
  }
}

// A peer that gives new streams no window has a handful of them at a time:
// the rest are refused (the client may retry), and the connection serves on.
TEST(H2ReadTest, APeerThatOpensNoWindowHasAHandfulOfStreams) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  std::atomic<int> handled{0};
  RunningServer srv(
      [&](Request&, ResponseWriter& w) {
        ++handled;
        w.Write("ok");
      },
      10s, pki.ServerOptions());
  H2Client client(srv.port(), 0);
  ASSERT_TRUE(client.ok());
  std::vector<int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(client.Submit("GET", "/x"));
  int answered = 0, refused = 0;
  EXPECT_TRUE(client.RunUntil(
      [&] {
        answered = refused = 0;
        for (int32_t id : ids) {
          answered += !client.response(id).headers.empty();
          refused += client.response(id).reset == NGHTTP2_REFUSED_STREAM;
        }
        return answered + refused == 100;
      },
      5s));
  EXPECT_EQ(handled, answered);
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, 16);
  EXPECT_EQ(refused, 100 - answered);
}

// A request's handler starts with its body there, or enough of it to read
// on, not when its header block ends: a client that sends a head and holds
// its body back holds no thread. A body larger than the peer may send
// before the handler reads still reaches the handler.
TEST(H2ReadTest, AHandlerStartsWithItsBody) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  std::atomic<int> started{0};
  std::atomic<size_t> read{0};
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        ++started;
        auto body = r.ReadBody(4 << 20);
        if (body.ok()) read = body->size();
        w.Write(body.ok() ? std::to_string(body->size()) : "error");
      },
      10s, pki.ServerOptions());
  {
    H2Client c(srv.port());
    ASSERT_TRUE(c.ok());
    // POST https://127.0.0.1/body: static-table fields and literals without
    // indexing; the head alone, then a PING that comes back once the server
    // has read it.
    const std::string block = std::string("\x83\x87\x04\x05") + "/body" + "\x01\x09" + "127.0.0.1";
    ASSERT_TRUE(c.SendRaw(H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, block), 3));
    ASSERT_TRUE(c.Ping());
    ASSERT_TRUE(c.RunUntil(
        [&] {
          for (const auto& f : c.frames()) {
            if (f.type == NGHTTP2_PING && (f.flags & NGHTTP2_FLAG_ACK) != 0) return true;
          }
          return false;
        },
        5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started, 0);
    ASSERT_TRUE(c.SendRaw(H2Frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "body"), 3));
    for (auto until = Clock::now() + 5s; read != 4 && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(read, 4u);
  }
  H2Client c(srv.port());
  ASSERT_TRUE(c.ok());
  const int32_t id = c.Submit("POST", "/body", std::string(1 << 20, 'b'));
  ASSERT_TRUE(c.RunUntil([&] { return c.response(id).ended; }, 10s));
  EXPECT_EQ(c.response(id).body, std::to_string(1 << 20));
}

// A request the gate refuses by its head is answered at once, whether its
// body comes or not, and never reaches a handler; one it admits waits for
// its body as before. Over HTTP/2, and over HTTP/1.1 alike.
TEST(GateTest, ARequestRefusedByItsHeadIsAnsweredWithoutItsBody) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  std::atomic<int> handled{0};
  const Gate gate = [](Request& r, ResponseWriter& w) {
    if (r.headers.Get("Authorization") == "yes") return true;
    Error(w, "no", 401);
    return false;
  };
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        ++handled;
        auto body = r.ReadBody(1 << 20);
        w.Write(body.ok() ? "ok " + std::to_string(body->size()) : "short");
      },
      10s, pki.ServerOptions(), gate);
  const std::vector<std::pair<std::string, std::string>> kAuth = {{"authorization", "yes"}};
  const struct Case {
    const char* what;
    bool token;
    size_t sent;  // of the body, before any answer is looked for
  } cases[] = {
      {"refused, no body", false, 0},
      {"refused, a body that stops short", false, 100},
      {"refused, a body past the stream's window", false, 1 << 20},
      {"admitted, a body that stops short", true, 100},
  };
  H2Client c(srv.port());
  ASSERT_TRUE(c.ok());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int32_t id = c.Open("POST", "/mcp", k.token ? kAuth : decltype(kAuth){});
    ASSERT_GT(id, 0);
    // In frames of the default size; what the windows do not take stays
    // with the client, which reads meanwhile.
    for (size_t off = 0; off < k.sent; off += 16 << 10) {
      const std::string piece(std::min<size_t>(16 << 10, k.sent - off), 'b');
      ASSERT_TRUE(c.SendRaw(H2Frame(NGHTTP2_DATA, NGHTTP2_FLAG_NONE, id, piece), id + 2));
      c.RunUntil([] { return false; }, 1ms);
    }
    if (k.token) {
      EXPECT_FALSE(c.RunUntil([&] { return !c.response(id).headers.empty(); }, 300ms));
      ASSERT_TRUE(c.SendRaw(H2Frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, id, "b"), id + 2));
      ASSERT_TRUE(c.RunUntil([&] { return c.response(id).ended; }, 5s));
      EXPECT_EQ(c.response(id).body, "ok " + std::to_string(k.sent + 1));
      continue;
    }
    ASSERT_TRUE(c.RunUntil([&] { return c.response(id).ended; }, 2s));
    EXPECT_EQ(c.response(id).body, "no\n");
    EXPECT_EQ(c.response(id).headers.front(),
              (std::pair<std::string, std::string>(":status", "401")));
  }
  EXPECT_EQ(handled.load(), 1);
  // The connection's window came back from the bodies dropped: a large one
  // still goes through.
  const int32_t id = c.Submit("POST", "/mcp", std::string(3 << 20, 'b'), kAuth);
  ASSERT_TRUE(c.RunUntil([&] { return c.response(id).ended; }, 10s));
  EXPECT_EQ(c.response(id).body, "ok " + std::to_string(1 << 20));

  // HTTP/1.1: the head alone, its body promised and never sent.
  RunningServer plain(
      [&](Request&, ResponseWriter& w) {
        ++handled;
        w.Write("ok");
      },
      10s, std::nullopt, gate);
  testing::RawClient h1(plain.port());
  ASSERT_TRUE(h1.Send("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  const auto res = h1.Read(false, 2s);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(handled.load(), 2);
}

// What has come of a body with a head the gate refuses goes with the head,
// buffer and all, while the refusal's own body waits for a window the peer
// never opens: such streams hold their answers alone, whether the body was
// short enough to wait where the head was read or long enough to go to a
// thread first.
TEST(GateTest, ABodyThatCameWithARefusedHeadIsNotKept) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  const Gate gate = [](Request&, ResponseWriter& w) {
    Error(w, "no", 401);
    return false;
  };
  RunningServer srv([](Request&, ResponseWriter& w) { w.Write("ok"); }, 10s, pki.ServerOptions(),
                    gate);
  constexpr int kConns = 100;
  constexpr int kStreams = 15;  // a peer that opens no window has a handful at a time
  if (testing::HeapBytesInUse() == 0) GTEST_SKIP() << "the allocator does not tell what it holds";
  // The growth of the process's heap (the server's, and its peers' here)
  // while kConns peers each hold kStreams refused streams whose bodies,
  // body bytes each, came with their heads.
  auto held = [&](size_t body) {
    std::vector<std::unique_ptr<H2Client>> peers;
    const size_t before = testing::HeapBytesInUse();
    for (int i = 0; i < kConns; ++i) {
      peers.push_back(std::make_unique<H2Client>(srv.port(), 0));
      H2Client& c = *peers.back();
      if (!c.ok()) return size_t{0};
      std::vector<int32_t> ids;
      for (int k = 0; k < kStreams; ++k) {
        // As much as one frame takes with the head; the rest right after.
        const size_t first = std::min<size_t>(body, 16 << 10);
        const int32_t id = c.Open("POST", "/mcp", {}, std::string(first, 'b'));
        for (size_t off = first; off < body; off += 16 << 10) {
          const std::string piece(std::min<size_t>(16 << 10, body - off), 'b');
          c.SendRaw(H2Frame(NGHTTP2_DATA, NGHTTP2_FLAG_NONE, id, piece), id + 2);
        }
        ids.push_back(id);
      }
      const bool answered = c.RunUntil(
          [&] {
            for (const int32_t id : ids) {
              if (c.response(id).headers.empty()) return false;
            }
            return true;
          },
          10s);
      EXPECT_TRUE(answered);
      for (const int32_t id : ids) EXPECT_FALSE(c.response(id).closed);
    }
    // Each server side at rest, its reads done: a ping answered on each.
    for (auto& c : peers) {
      size_t acks = 0;
      for (const auto& f : c->frames()) acks += f.type == NGHTTP2_PING;
      EXPECT_TRUE(c->Ping());
      EXPECT_TRUE(c->RunUntil(
          [&] {
            size_t n = 0;
            for (const auto& f : c->frames()) n += f.type == NGHTTP2_PING;
            return n > acks;
          },
          5s));
    }
    const size_t after = testing::HeapBytesInUse();
    return after > before ? after - before : size_t{0};
  };
  held(0);  // what the first peers cost the process once (its threads, its arenas)
  const size_t heads = held(0);
  // A little beyond its head for each stream; a body kept would cost 7000
  // bytes or more.
  constexpr size_t kSlack = size_t{kConns} * kStreams * (2 << 10);
  for (const size_t body : {size_t{7000}, size_t{128} << 10}) {
    SCOPED_TRACE(body);
    const size_t with_body = held(body);
    EXPECT_LT(with_body, heads + kSlack)
        << "heads alone: " << heads << " bytes; with bodies of " << body << " bytes: " << with_body;
  }
}

}  // namespace
}  // namespace httpserv
