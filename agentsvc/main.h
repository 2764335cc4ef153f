// The life of a host-agent process once its entry point has read the command
// line: configuration, token, identity, tools, server, audit trail, serving,
// and the wait for the server's end or a signal.
//
// Signals: SIGINT and SIGTERM are blocked in the calling thread (and so in
// every thread started after it) and read by one watcher thread, which offers
// each signal to two bounded queues: the main wait's (room for one) and the
// escalation worker's (room for two). A full queue loses the signal rather
// than block. The second signal of the process ends it at once by SIGTERM.
// Call Main before starting any other thread, so that no thread takes a
// signal with its default action.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "agent/identity.h"
#include "agentsvc/profile.h"
#include "agentsvc/runtime.h"
#include "base/error.h"
#include "mcp/registry.h"

namespace agentsvc {

struct Options {
  agent::ServiceName service;
  std::string version;
  // The service's default port, advertised tools, resource kinds and
  // instructions: the framework knows no service by its name.
  ServiceProfile profile;
  // Registers the service's own tools after the built-in ones; may be empty.
  std::function<base::Status(Runtime&, mcp::Registry&)> register_tools;
  std::string config_path;
  bool allow_missing_config = false;
  std::string dev_token;
  // Token in; agent name and whether the token names an agent out. May be empty.
  std::function<std::pair<std::string, bool>(std::string_view token)> identify_agent;
  bool accept_shared_token = false;
  Runtime::Reporter resource_reporter;
};

// Runs the agent until a signal (no error) or the server's end (its error);
// a start-up failure is returned unchanged.
base::Status Main(const Options& opts);

// The audit trail setting resolved: off, or the path to open, or the
// refusal of a value that is neither.
struct AuditSetting {
  bool off = false;
  std::string path;
};
base::Result<AuditSetting> ResolveAuditTrail(std::string_view configured, std::string_view service);

// Raises the soft limit of open descriptors to the hard limit.
base::Status RaiseOpenFileLimit();

// Restores the default action of SIGINT and SIGTERM and ends the process by
// SIGTERM.
[[noreturn]] void TerminateSelf();

}  // namespace agentsvc
