// Linux: accept4 sets close-on-exec in the same call; MSG_NOSIGNAL keeps
// SIGPIPE away per call; SIOCOUTQ counts what waits in a TCP socket's send
// queue, sent or not.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "httpserv/platform.h"

namespace httpserv::internal {

int AcceptConnection(int listen_fd, sockaddr* addr, socklen_t* len) {
  return ::accept4(listen_fd, addr, len, SOCK_CLOEXEC);
}

int SendFlags() { return MSG_NOSIGNAL; }

void NoSigpipe(int) {}

long SendQueueBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace httpserv::internal
