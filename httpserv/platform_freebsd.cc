// FreeBSD: accept4 sets close-on-exec in the same call; SO_NOSIGPIPE on the
// socket keeps SIGPIPE away from every write on it.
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

}  // namespace httpserv::internal
