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

#include "json/json.h"
#include "types/types.h"

namespace agent {

// A service kind, as the entry point names it: part of the agent id, the
// server name and the default audit path. Nothing here selects by it.
using ServiceName = std::string;

// A summary of the host's resources, filled by the service's reporter.
struct ResourceReport {
  std::map<std::string, int64_t> Counts;                // kind -> count
  std::map<std::string, std::vector<std::string>> Samples;  // kind -> sample ids
  types::EpochMs ReportedAtEpochMs = 0;

  // No counts, no samples and no time.
  bool Empty() const;
  json::Value ToJSON() const;
};

struct Identity {
  std::string AgentID;
  std::string SystemID;
  std::string InstanceID;
  std::string HostID;
  std::string Hostname;
  std::string FQDN;
  ServiceName Service;
  std::string Version;
  std::string ProtocolVersion;
  std::string Listen;
  std::string Endpoint;
  std::string MCPPath;
  std::string MCPStreamPath;
  std::string StreamEndpoint;
  std::string AdvertiseSource;
  int64_t PID = 0;
  types::EpochMs StartedAtEpochMs = 0;
  std::optional<std::vector<std::string>> Capabilities;   // absent: null
  std::optional<std::vector<std::string>> ResourceKinds;
  ResourceReport Resources;                              // left out when empty
  std::optional<std::map<std::string, std::string>> Labels;

  json::Value ToJSON() const;
};

struct Heartbeat {
  std::string AgentID;
  std::string SystemID;
  std::string HostID;
  std::string Hostname;
  ServiceName Service;
  std::string InstanceID;
  std::string Listen;
  std::string Endpoint;
  types::EpochMs TS = 0;
  double Load1 = 0;
  int64_t UptimeSec = 0;
  int64_t PID = 0;
  ResourceReport Resources;  // left out when empty
  std::map<std::string, json::Value> Extra;

  json::Value ToJSON() const;
};

struct Registration {
  agent::Identity Identity;
  types::EpochMs StartedAt = 0;
  std::string StartedAtRFC3339;

  json::Value ToJSON() const;
};

// The wrapper of every listing answer. A listing may add keys after these.
struct InventoryEnvelope {
  agent::Identity Agent;
  std::string SystemID;
  std::string HostID;
  std::string Hostname;
  std::string AgentID;
  std::string Service;
  types::EpochMs FetchedAt = 0;
  std::string Kind;
  int64_t Count = 0;
  json::Value Items;  // null when absent

  json::Value ToJSON() const;
};

// The configured values handed to BuildIdentity.
struct IdentityInput {
  ServiceName Service;
  std::string Version;
  std::string HostID;
  std::string Hostname;
  std::string FQDN;
  std::string InstanceID;
  std::string Listen;
  std::string Endpoint;
  std::string MCPPath;
  std::string StreamPath;
  // The service's advertised tool names, after the agent's own three.
  std::vector<std::string> Capabilities;
  // The resource kinds the service reports; empty: none.
  std::vector<std::string> ResourceKinds;
  // The configuration's own label map (not a copy), or null when it has
  // none: BuildIdentity writes "systemId" and "hostId" into it.
  std::map<std::string, std::string>* Labels = nullptr;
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
std::vector<std::string> DefaultCapabilities(const std::vector<std::string>& serviceCapabilities);

}  // namespace agent
