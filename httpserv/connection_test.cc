// The connection's one timer: each arming replaces the one before, passed or
// not, and a closed connection arms nothing that would keep it alive. The
// reactor runs on the test's thread only, so that the test may act for the
// connection's strand between its handlers.
#include "httpserv/connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

  // Runs the reactor's handlers until pred() or two seconds have passed.
  template <typename Pred>
  bool RunUntil(Pred pred) {
    const auto until = Clock::now() + 2s;
    while (!pred() && Clock::now() < until) {
      // A reactor out of work stops; it is made ready again for the next.
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(10ms);
    }
    return pred();
  }

  ServerCore core_;
  net::io_context ioc_;
  int fds_[2] = {-1, -1};
  std::shared_ptr<Conn> conn_;
};

TEST_F(ConnTimerTest, ADeadlineSetAfterCloseKeepsNothingAlive) {
  std::weak_ptr<Conn> weak = conn_;
  conn_->Close();
  conn_->SetDeadline(Clock::now() + 10s);
  conn_->After(10s, [] {});
  conn_.reset();
  const auto started = Clock::now();
  ioc_.run_for(2s);  // returns at once when nothing is left to wait for
  EXPECT_TRUE(weak.expired());
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST_F(ConnTimerTest, APassedDeadlineEndsWithTheNextArming) {
  conn_->SetDeadline(Clock::now() + 10ms);
  ASSERT_TRUE(RunUntil([&] { return conn_->deadline_passed(); }));
  // The time-out is withdrawn (a header block completed meanwhile): a wait
  // that follows is a healthy connection's, and ends when its data comes.
  conn_->SetDeadline({});
  EXPECT_FALSE(conn_->deadline_passed());
  bool done = false;
  boost::system::error_code got = net::error::timed_out;
  conn_->AsyncWait(POLLIN, [&](const boost::system::error_code& ec) {
    got = ec;
    done = true;
  });
  ASSERT_EQ(::write(fds_[1], "x", 1), 1);
  EXPECT_TRUE(RunUntil([&] { return done; }));
  EXPECT_FALSE(got) << got.message();
}

}  // namespace
}  // namespace httpserv::internal
