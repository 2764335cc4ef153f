// What both transports share: the event-stream loop of an open stream, its
// guarded writes, and the small HTTP refusals and checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "httpserv/http.h"
#include "mcp/options.h"
#include "mcp/session_table.h"

namespace mcp {

// How long one write to an event stream may take before the connection is
// given up (a reader that stopped reading).
inline constexpr Duration kWriteDeadline = std::chrono::seconds(10);
inline constexpr std::string_view kCapacityRefusal = "session capacity reached; retry shortly";

// Whether the Accept header allows a JSON or event-stream answer.
bool AcceptOK(const httpserv::Request& r);
// A JSON refusal {"error": msg} with the status.
void HttpError(httpserv::ResponseWriter& w, int status, std::string_view msg);
void SetStreamHeaders(httpserv::ResponseWriter& w);
// One frame; with controller set the write is bounded by kWriteDeadline.
bool SSEWrite(httpserv::ResponseWriter& w, bool controller, std::string_view frame);
bool SSEPing(httpserv::ResponseWriter& w, bool controller);

// Runs an event stream for the session: frames from its queue, keep-alives
// on the period, until the session ends, the request ends or a write fails.
// Every frame refreshes the session. With seq set every frame carries the
// next number of it as its id.
void RunEventStream(httpserv::Request& r, httpserv::ResponseWriter& w, Session& s,
                    SessionTable& sessions, Duration keep_alive, std::atomic<uint64_t>* seq);

}  // namespace mcp
