// What a running agent says about itself: the identity record, the resource
// report, the heartbeat, registration and inventory envelope documents, the
// MCP server information and the advertised capabilities.
//
// Everything here is a plain value; the functions keep no state, never log
// and may run on any number of threads. Lists and maps returned are new on
// every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform.h"
#include "json/json.h"
#include "types/types.h"

namespace agent {

// A service kind, as the entry point names it: part of the agent id, the
// server name and the default audit path. Nothing here selects by it.
using ServiceName = std::string;

// A summary of the host's resources, filled by the service's reporter.
struct ResourceReport {
  std::map<std::string, int64_t> counts;                    // kind -> count
  std::map<std::string, std::vector<std::string>> samples;  // kind -> sample ids
  types::EpochMs reported_at_epoch_ms = 0;

  // No counts, no samples and no time.
  bool Empty() const;
  json::Value ToJSON() const;
};

struct Identity {
  std::string agent_id;
  std::string system_id;
  std::string instance_id;
  std::string host_id;
  std::string hostname;
  std::string fqdn;
  ServiceName service;
  std::string version;
  std::string protocol_version;
  std::string listen;
  std::string endpoint;
  std::string mcp_path;
  std::string mcp_stream_path;
  std::string stream_endpoint;
  std::string advertise_source;
  int64_t pid = 0;
  types::EpochMs started_at_epoch_ms = 0;
  std::optional<std::vector<std::string>> capabilities;   // absent: null
  std::optional<std::vector<std::string>> resource_kinds;
  ResourceReport resources;                              // left out when empty
  std::optional<std::map<std::string, std::string>> labels;

  json::Value ToJSON() const;
};

struct Heartbeat {
  std::string agent_id;
  std::string system_id;
  std::string host_id;
  std::string hostname;
  ServiceName service;
  std::string instance_id;
  std::string listen;
  std::string endpoint;
  types::EpochMs ts = 0;
  double load1 = 0;
  int64_t uptime_sec = 0;
  int64_t pid = 0;
  ResourceReport resources;  // left out when empty
  std::map<std::string, json::Value> extra;

  json::Value ToJSON() const;
};

struct Registration {
  agent::Identity identity;
  types::EpochMs started_at = 0;
  std::string started_at_rf_c3339;

  json::Value ToJSON() const;
};

// The wrapper of every listing answer. A listing may add keys after these.
struct InventoryEnvelope {
  agent::Identity agent;
  std::string system_id;
  std::string host_id;
  std::string hostname;
  std::string agent_id;
  std::string service;
  types::EpochMs fetched_at = 0;
  std::string kind;
  int64_t count = 0;
  json::Value items;  // null when absent

  json::Value ToJSON() const;
};

// The configured values handed to BuildIdentity.
struct IdentityInput {
  ServiceName service;
  std::string version;
  std::string host_id;
  std::string hostname;
  std::string fqdn;
  std::string instance_id;
  std::string listen;
  std::string endpoint;
  std::string mcp_path;
  std::string stream_path;
  // The service's advertised tool names, after the agent's own three.
  std::vector<std::string> capabilities;
  // The resource kinds the service reports; empty: none.
  std::vector<std::string> resource_kinds;
  // The configuration's own label map (not a copy), or null when it has
  // none: BuildIdentity writes "systemId" and "hostId" into it.
  std::map<std::string, std::string>* labels = nullptr;
  // The host facts and look-ups to build with, or null for the running
  // system's. Not owned; must outlive BuildIdentity.
  const agent::Platform* platform = nullptr;
};

// The current time in UTC as RFC 3339 with up to nine fractional digits,
// trailing zeros (and a lone point) removed.
std::string NowRFC3339();

// The heartbeat of the identity carrying report; a report with entries but
// no time is stamped now.
Heartbeat NewHeartbeat(const Identity& identity, ResourceReport report);
// The registration document, "protocolVersion" "1" unless already set.
Registration NewRegistration(const Identity& identity);
InventoryEnvelope WrapInventory(const Identity& identity, const std::string& kind,
                                json::Value items, int64_t count);

// The fifteen entries of the MCP server information, all present.
std::map<std::string, std::string> MCPServerInfo(const Identity& identity);

// Who answered: the fifteen identity entries of agent.ping, all present.
std::map<std::string, json::Value> WhoAmI(const Identity& identity);

// The tools an agent advertises: agent.ping, agent.health and
// agent.heartbeat, then the service's own names in their order. Not derived
// from what is registered.
std::vector<std::string> DefaultCapabilities(const std::vector<std::string>& service_capabilities);

}  // namespace agent
