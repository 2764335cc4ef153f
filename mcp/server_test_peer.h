// For the server's tests: the session table behind a running server.
#pragma once

#include "mcp/server.h"
#include "mcp/session_table.h"

namespace mcp {

class ServerTestPeer {
 public:
  static SessionTable& Sessions(Server& s) { return *s.sessions_; }
};

}  // namespace mcp
