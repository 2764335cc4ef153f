// The few socket calls whose portable form differs between the systems the
// server runs on; one implementation file per system, chosen by the build.
#pragma once

#include <sys/socket.h>

namespace httpserv::internal {

// accept(2) that hands back a close-on-exec descriptor, set up so that
// writing to a peer that has gone fails with EPIPE instead of raising
// SIGPIPE (together with SendFlags). -1 with errno as accept(2) sets it.
int AcceptConnection(int listen_fd, sockaddr* addr, socklen_t* len);

// Flags every send(2)/sendmsg(2) on a connection carries.
int SendFlags();

// Sets a socket up so that, with SendFlags, writing to a peer that has gone
// fails with EPIPE instead of raising SIGPIPE (done by AcceptConnection).
void NoSigpipe(int fd);

// The bytes a connected socket holds for its peer: not sent yet, or sent and
// not acknowledged. -1 when the system does not tell.
long SendQueueBytes(int fd);

}  // namespace httpserv::internal
