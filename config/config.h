// The agent's configuration: built-in defaults, the optional JSON file that
// overrides them, and the normalisation of the loaded values.
//
// The file is read once at start-up; only keys present in it change the
// defaults, key names match in any letter case, unknown keys are ignored.
// Nothing here trims or validates a value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace config {

// Where the default host name comes from; nullopt when the name cannot be
// read. Tests hand in their own; everything else uses SystemHostname.
using HostnameReader = std::function<std::optional<std::string>()>;

// The system's host name by gethostname().
std::optional<std::string> SystemHostname();

// The "mcp" section.
struct MCPConfig {
  std::string listen;  // host:port
  std::string path;
  std::string tls_cert;
  std::string tls_key;
  std::string endpoint;
  std::string stream_path;
  std::optional<std::vector<std::string>> allowed_origins;
  std::string audit_trail;
  std::optional<std::vector<std::string>> audit_arguments_for;
  int64_t session_ttl_sec = 0;
  int64_t keep_alive_sec = 0;
  int64_t max_sessions = 0;

  json::Value ToJSON() const;
};

// The "auth" section.
struct AuthConfig {
  std::string token_file;
  std::string token;

  json::Value ToJSON() const;
};

// The top level of the file.
struct AgentConfig {
  std::string host_id;
  std::string hostname;
  std::string fqdn;
  std::string instance_id;
  std::string service;
  std::string control_plane_url;
  std::string listen_addr;
  int64_t listen_port = 0;
  int64_t heartbeat_interval_sec = 0;
  std::string data_dir;
  std::string log_level;
  std::optional<std::map<std::string, std::string>> labels;
  MCPConfig mcp;
  AuthConfig auth;

  // Fills empty values with their defaults (the host name read afresh from
  // read_hostname): hostname, listen_addr, heartbeat_interval_sec (0 or below),
  // log_level, mcp.path, and mcp.listen (DefaultListenFor(default_port)).
  void Normalize(std::string_view default_port = {},
                 const HostnameReader& read_hostname = SystemHostname);

  // Keys in file order; "service", "labels" and the optional "mcp" keys are
  // left out when empty. Carries the token: never log it.
  json::Value ToJSON() const;
};

// What the running service imposes on its configuration. The configuration
// knows no service of its own: the entry point names it and its port.
struct ServiceDefaults {
  std::string name;
  std::string default_port;  // empty: the framework's 9740
};

// "127.0.0.1:" and the service's default port; 127.0.0.1:9740 when the port
// is empty.
std::string DefaultListenFor(std::string_view port);

// The built-in defaults, with the host name that read_hostname reads (empty when
// it cannot be read) and the listen address 127.0.0.1:9740.
AgentConfig DefaultAgent(const HostnameReader& read_hostname = SystemHostname);

// Fills cfg from the JSON file at path. An empty path does nothing; a missing
// file does nothing when missing_ok. Read and decoding errors are returned
// unchanged.
base::Status LoadJSON(const std::string& path, AgentConfig* cfg, bool missing_ok);

// Decodes one JSON text into cfg, as LoadJSON does with a file's content.
// On failure cfg holds what was decoded before the error.
base::Status DecodeJSON(std::string_view text, AgentConfig* cfg);

// The configuration of the given service: the defaults, the file on top
// (a "service" key in it has no effect), normalised, and the listen address
// 127.0.0.1:9740 (or none) replaced by the service's own. On failure, the
// record as far as it was filled, and the error unchanged.
std::pair<AgentConfig, base::Status> LoadAgent(const std::string& path,
                                               const ServiceDefaults& service, bool missing_ok,
                                               const HostnameReader& read_hostname = SystemHostname);

}  // namespace config
