// A server destroyed while its workers are still letting go of connections:
// under AddressSanitizer a reactor freed too early shows as a use after free.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "httpserv/http.h"
#include "httpserv/testutil.h"

namespace httpserv {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::RawClient;
using testing::RunningServer;
using testing::TestPKI;

// Threads that keep every core busy, so that a worker is likely to lose its
// core in the middle of letting go of a connection: the window in which a
// teardown that does not wait for it would free what it still uses.
class Contention {
 public:
  Contention() {
    const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Contention() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Handlers that block until their request's done signal, raised by Close:
// every worker then ends its request and drops its connection just as the
// server is torn down.
struct Blocking {
  std::atomic<int> entered{0};
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      ++entered;
      r.done->Wait();
      w.Write("late");
    };
  }
  bool WaitEntered(int n) {
    for (int i = 0; i < 1000 && entered.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return entered.load() >= n;
  }
};

TEST(TeardownTest, DestroyedWhileHTTP1WorkersEndTheirConnections) {
  constexpr int kRounds = 100, kClients = 32;
  Contention busy;
  for (int round = 0; round < kRounds; ++round) {
    Blocking b;
    auto srv = std::make_unique<RunningServer>(b.handler());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawClient>(srv->port()));
      ASSERT_TRUE(clients.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(b.WaitEntered(kClients)) << "round " << round;
    srv->CloseAndWait();
    srv.reset();
  }
}

TEST(TeardownTest, DestroyedWhileHTTP2WorkersEndTheirConnections) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  const TLSOptions tls = pki.ServerOptions();
  constexpr int kRounds = 60, kClients = 8, kStreams = 4;
  Contention busy;
  for (int round = 0; round < kRounds; ++round) {
    Blocking b;
    auto srv = std::make_unique<RunningServer>(b.handler(), 10s, tls);
    std::vector<std::unique_ptr<H2Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<H2Client>(srv->port()));
      ASSERT_TRUE(clients.back()->ok());
      for (int s = 0; s < kStreams; ++s) clients.back()->Submit("GET", "/block");
    }
    ASSERT_TRUE(b.WaitEntered(kClients * kStreams)) << "round " << round;
    srv->CloseAndWait();
    srv.reset();
  }
}

}  // namespace
}  // namespace httpserv
