#include "mcp/testsend.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

namespace mcp::testing {

ssize_t SendNoSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t n = ::send(fd, data, size, 0);
  if (n < 0 && errno == EPIPE) {
    // The signal for a failed send goes to the sending thread: take it.
    const int saved = errno;
    const timespec now{};
    sigtimedwait(&pipe, nullptr, &now);
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace mcp::testing
