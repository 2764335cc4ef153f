// The MCP server: the settings fixed at construction, the session table, the
// method switch, admission and both transports, put together behind one
// route table and one listener, with the life cycle of the whole.
//
// Threads: ListenAndServe blocks its caller until Shutdown; every request
// runs its handler on a thread of the platform's, and an open event stream
// occupies its thread until it ends. Shutdown and WaitForToolCalls may be
// called from any thread, Shutdown more than once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "mcp/options.h"
#include "mcp/registry.h"

namespace httpserv {
class Server;
}

namespace mcp {

class Admission;
class Dispatcher;
class LegacySSETransport;
class OriginPolicy;
class SessionTable;
class StreamableTransport;

class Server {
 public:
  // tools null: an empty registry.
  Server(ServerOptions options, std::shared_ptr<Registry> tools);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerOptions& options() const { return options_; }

  // Validates the paths, applies the loopback rule, listens, starts the
  // reaper and serves until Shutdown.
  base::Status ListenAndServe();
  // Refuses every later tool call, ends the sessions and closes the listener
  // and every connection at once. Tool calls already running go on (their
  // connections are gone) until they return.
  base::Status Shutdown();
  // After Shutdown: blocks until every tool call admitted before it has
  // returned and written its audit record, so that the trail can be closed.
  void WaitForToolCalls();
  // The socket's address once listening ("" before).
  std::string ListenAddr() const;

 private:
  friend class ServerTestPeer;  // reaches the session table in tests

  const ServerOptions options_;
  const std::unique_ptr<SessionTable> sessions_;
  const std::unique_ptr<Dispatcher> dispatcher_;
  const std::unique_ptr<OriginPolicy> origins_;
  const std::unique_ptr<Admission> admission_;
  const std::unique_ptr<StreamableTransport> streamable_;
  const std::unique_ptr<LegacySSETransport> legacy_;

  mutable std::mutex mu_;
  std::shared_ptr<httpserv::Server> http_server_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  std::string listen_addr_;                        // guarded by mu_
};

}  // namespace mcp
