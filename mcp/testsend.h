// For the transport tests' raw sockets: a send that cannot end the test
// program by SIGPIPE when the server has already closed the connection.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace mcp::testing {

// send(2) with SIGPIPE held back for the calling thread only; a SIGPIPE the
// call raised is taken back before the thread's mask is restored. Returns
// what send returned (errno EPIPE for a closed connection).
ssize_t SendNoSigpipe(int fd, const void* data, size_t size);

}  // namespace mcp::testing
