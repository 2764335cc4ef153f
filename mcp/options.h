// The settings of an MCP server: written once by whoever builds the server,
// fixed from then on, and read by every part of it without a lock.
//
// A zero or empty field means "the default"; the accessors below give the
// value that is served, and the checks refuse settings that cannot be served
// (a path the route table cannot hold, a network listener without TLS).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace auth {
class Validator;
}
namespace audit {
class Sink;
}

namespace mcp {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Admission lets this one through without a token; no setting may take it.
inline constexpr std::string_view kHealthPath = "/healthz";

// Token in; agent name and whether the token names an agent out.
using AgentIdentifier = std::function<std::pair<std::string, bool>(std::string_view token)>;

struct ServerOptions {
  std::string addr;
  std::string path;         // the legacy SSE endpoint; "" is "/mcp/sse"
  std::string stream_path;  // the streamable endpoint; "" derives it from path
  std::shared_ptr<auth::Validator> validator;
  AgentIdentifier identify_agent;
  bool accept_shared_token = false;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string client_ca_file;
  std::shared_ptr<audit::Sink> audit;  // no trail when null
  std::vector<std::string> audit_arguments_for;
  std::map<std::string, std::string> server_info{{"name", "quarvel-mcp"}, {"version", "0.1.0"}};
  Duration keep_alive{0};
  Duration session_ttl{0};
  std::vector<std::string> allowed_origins;
  int64_t max_sessions = 0;  // 0: the default cap; below 0: no cap

  std::string LegacyPath() const;
  std::string StreamablePath() const;
  // Off when the streamable endpoint would take the legacy path itself.
  bool StreamEnabled() const;
  Duration SessionIdleTimeout() const;
  int64_t SessionCap() const;  // <= 0: no cap
  // The keep-alive period of an event stream, short enough that an open
  // stream keeps its session from being reaped.
  Duration KeepAlivePeriod() const;
};

// The streamable and the legacy message endpoint derived from a legacy path.
std::string StreamPathFor(std::string_view legacy_path);
std::string MessagePathFor(std::string_view legacy_path);

// Whether path can be a route of its own ("setting" names it in the error).
base::Status ValidateMuxPath(std::string_view setting, std::string_view path);
// The endpoints of the options, each valid and none taking another's place.
base::Status ValidatePaths(const ServerOptions& options);
// Logs the warning and answers true when the streamable transport is off.
bool WarnIfStreamDisabled(const ServerOptions& options);

// Refuses a listener reachable from the network without both TLS files.
base::Status RequireTLSOffLoopback(const ServerOptions& options);

}  // namespace mcp
