// Linux: accept4 sets close-on-exec in the same call; MSG_NOSIGNAL keeps
// SIGPIPE away per call.
#include <sys/socket.h>

#include "httpserv/platform.h"

namespace httpserv::internal {

int AcceptConnection(int listen_fd, sockaddr* addr, socklen_t* len) {
  return ::accept4(listen_fd, addr, len, SOCK_CLOEXEC);
}

int SendFlags() { return MSG_NOSIGNAL; }

void NoSigpipe(int) {}

}  // namespace httpserv::internal
