// FreeBSD: accept4 sets close-on-exec in the same call; SO_NOSIGPIPE on the
// socket keeps SIGPIPE away from every write on it; FIONWRITE counts what
// waits in a socket's send buffer, sent or not.
#include <sys/filio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "httpserv/platform.h"

namespace httpserv::internal {

int AcceptConnection(int listen_fd, sockaddr* addr, socklen_t* len) {
  const int fd = ::accept4(listen_fd, addr, len, SOCK_CLOEXEC);
  if (fd >= 0) NoSigpipe(fd);
  return fd;
}

int SendFlags() { return 0; }

void NoSigpipe(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}

long SendQueueBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONWRITE, &n) == 0 ? n : -1;
}

}  // namespace httpserv::internal
