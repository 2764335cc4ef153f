// The legacy SSE transport (protocol 2024-11-05): GET on the path opens an
// event stream whose first event names the message endpoint; each POST there
// is answered in its HTTP response and, when it names the stream's session,
// copied onto the stream.
//
// The handlers run on the platform's request threads, many at once.
#pragma once

#include <string>

#include "httpserv/http.h"
#include "mcp/dispatcher.h"
#include "mcp/origin.h"
#include "mcp/session_table.h"

namespace mcp {

class LegacySSETransport {
 public:
  // Every reference must outlive the transport.
  LegacySSETransport(SessionTable& sessions, Dispatcher& dispatcher, const OriginPolicy& origins,
                     Duration keep_alive, std::string message_path);
  LegacySSETransport(const LegacySSETransport&) = delete;
  LegacySSETransport& operator=(const LegacySSETransport&) = delete;

  void HandleStream(httpserv::Request& r, httpserv::ResponseWriter& w);
  void HandleMessage(httpserv::Request& r, httpserv::ResponseWriter& w);

 private:
  SessionTable& sessions_;
  Dispatcher& dispatcher_;
  const OriginPolicy& origins_;
  const Duration keep_alive_;
  const std::string message_path_;
};

}  // namespace mcp
