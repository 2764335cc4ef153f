// The streamable HTTP transport: one endpoint where POST carries a message
// (initialize mints the session), GET opens the session's one event stream
// and DELETE ends the session.
//
// The handlers run on the platform's request threads, many at once; the
// transport keeps no state of its own but the event numbers.
#pragma once

#include <atomic>
#include <cstdint>

#include "httpserv/http.h"
#include "mcp/dispatcher.h"
#include "mcp/origin.h"
#include "mcp/session_table.h"

namespace mcp {

class StreamableTransport {
 public:
  // Every reference must outlive the transport.
  StreamableTransport(SessionTable& sessions, Dispatcher& dispatcher, const OriginPolicy& origins,
                      Duration keep_alive);
  StreamableTransport(const StreamableTransport&) = delete;
  StreamableTransport& operator=(const StreamableTransport&) = delete;

  void HandlePost(httpserv::Request& r, httpserv::ResponseWriter& w);
  void HandleGet(httpserv::Request& r, httpserv::ResponseWriter& w);
  void HandleDelete(httpserv::Request& r, httpserv::ResponseWriter& w);

 private:
  SessionTable& sessions_;
  Dispatcher& dispatcher_;
  const OriginPolicy& origins_;
  const Duration keep_alive_;
  std::atomic<uint64_t> seq_{0};  // the id of the last event sent on any stream
};

}  // namespace mcp
