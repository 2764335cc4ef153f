// The connection's one timer: each arming replaces the one before, passed or
// not, and a closed connection arms nothing that would keep it alive.
#include "httpserv/connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <memory>

namespace httpserv::internal {
namespace {

using namespace std::chrono_literals;

class ConnTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    core_.header_timeout = 10s;
    Accepted a{fds_[0], "peer", Clock::now()};
    conn_ = std::make_shared<Conn>(core_, ioc_, nullptr, a);
  }
  void TearDown() override { ::close(fds_[1]); }

  // Runs fn on the connection's strand and waits for it, the reactor
  // running on this thread meanwhile.
  template <typename Fn>
  auto OnStrand(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    net::post(conn_->strand, [&task] { task(); });
    while (result.wait_for(0s) != std::future_status::ready) RunOne();
    return result.get();
  }
  // One handler, or none within a moment (a reactor out of work stops, and
  // is made ready again for the next).
  void RunOne() {
    if (ioc_.stopped()) ioc_.restart();
    ioc_.run_one_for(10ms);
  }

  ServerCore core_;
  net::io_context ioc_;
  int fds_[2] = {-1, -1};
  std::shared_ptr<Conn> conn_;
};

TEST_F(ConnTimerTest, ADeadlineSetAfterCloseKeepsNothingAlive) {
  std::weak_ptr<Conn> weak = conn_;
  OnStrand([c = conn_] {
    c->Close();
    c->SetDeadline(Clock::now() + 10s);
    c->After(10s, [] {});
  });
  conn_.reset();
  const auto started = Clock::now();
  ioc_.restart();
  ioc_.run_for(2s);  // returns at once when nothing is left to wait for
  EXPECT_TRUE(weak.expired());
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST_F(ConnTimerTest, APassedDeadlineEndsWithTheNextArming) {
  OnStrand([c = conn_] { c->SetDeadline(Clock::now() + 10ms); });
  const auto until = Clock::now() + 2s;
  while (!OnStrand([c = conn_] { return c->deadline_passed(); }) && Clock::now() < until) {
    RunOne();
  }
  ASSERT_TRUE(OnStrand([c = conn_] { return c->deadline_passed(); }));
  // The time-out is withdrawn (a header block completed meanwhile): a wait
  // that follows is a healthy connection's, and ends when its data comes.
  std::atomic<bool> done{false};
  boost::system::error_code got = net::error::timed_out;
  OnStrand([&, c = conn_] {
    c->SetDeadline({});
    EXPECT_FALSE(c->deadline_passed());
    c->AsyncWait(POLLIN, [&](const boost::system::error_code& ec) {
      got = ec;
      done = true;
    });
  });
  ASSERT_EQ(::write(fds_[1], "x", 1), 1);
  while (!done && Clock::now() < until + 2s) RunOne();
  EXPECT_TRUE(done);
  EXPECT_FALSE(got) << got.message();
}

}  // namespace
}  // namespace httpserv::internal
