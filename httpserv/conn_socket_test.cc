#include "httpserv/conn_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace httpserv::internal {
namespace {

using namespace std::chrono_literals;

void SetNonBlocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// A worker that has answered waits a moment in recv(2) for the next request
// (reading it, or over TLS only waiting for it and leaving the read to
// OpenSSL). The reactor's waits leave the descriptor non-blocking; the wait
// must hold all the same, or every request of a busy connection goes back to
// the reactor.
TEST(ConnSocketTest, WaitsWithinWhateverModeTheReactorLeft) {
  struct Case {
    const char* name;
    bool reactor_waited;  // the descriptor was left non-blocking
    bool peer_sends;
  };
  const Case cases[] = {
      {"a fresh socket", false, true},
      {"after a reactor wait", true, true},
      {"after another reactor wait", true, true},
      {"nothing comes", true, false},
  };
  for (const bool peek : {false, true}) {
    SCOPED_TRACE(peek ? "WaitWithin" : "ReadWithin");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ConnSocket sock(fds[0]);
    const int peer = fds[1];
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.reactor_waited) {
        SetNonBlocking(sock.fd());
        sock.Unblocked();
      }
      std::thread sender;
      if (c.peer_sends) {
        sender = std::thread([peer] {
          std::this_thread::sleep_for(30ms);
          ASSERT_EQ(::write(peer, "x", 1), 1);
        });
      }
      char buf[8];
      int err = 0;
      const auto start = std::chrono::steady_clock::now();
      const bool got = peek ? sock.WaitWithin(300ms, &err)
                            : sock.ReadWithin(buf, sizeof buf, 300ms, &err) == 1;
      const auto took = std::chrono::steady_clock::now() - start;
      if (sender.joinable()) sender.join();
      if (c.peer_sends) {
        EXPECT_TRUE(got) << "errno " << err;
        // Waiting leaves the byte for the read.
        if (peek) {
          EXPECT_EQ(sock.Read(buf, sizeof buf, false, {}, &err), 1);
        }
      } else {
        EXPECT_FALSE(got);
        EXPECT_EQ(err, EAGAIN);
        EXPECT_GE(took, 250ms);  // the kernel may round the time-out to its tick
      }
    }
    ::close(peer);
  }
}

}  // namespace
}  // namespace httpserv::internal
