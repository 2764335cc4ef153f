/*
 * Provides the five agent.* tools every service registers, plus the common server instructions.
 * Each tool takes no arguments and reads the shared Runtime. Heartbeat, identity and register
 * first ask the runtime to refresh the resource report, while ping and health return the stored
 * identity as it stands. RegisterAgentTools wraps each function in a handler that ignores its raw
 * arguments and gives each tool the closed empty schema.
 */
#include "agentsvc/tools.h"

#include "agentsvc/schema.h"
#include "health/health.h"

namespace agentsvc {

// These texts are handed to the registry as each tool's description.
const char* const kPingDescription =
    "Liveness check for this host agent.\n\nCall first after connecting to verify bearer auth and "
    "identify which system answered.\nReturns systemId (which FreeBSD machine), agentId "
    "(systemId/service/instanceId), hostId, hostname, FQDN, service, listen, endpoint, PID.\nIn a "
    "fleet of many hosts, systemId distinguishes identical service MCPs.\nNo arguments.";
const char* const kHealthDescription =
    "Process health snapshot (uptime-style status for monitoring).\n\nReturns service name, "
    "version, systemId/hostId, and identity details. Use for probes; use agent.heartbeat when you "
    "also need a resource digest (counts/samples).\nNo arguments.";
const char* const kHeartbeatDescription =
    "Heartbeat with live resource digest for fleet control planes.\n\nRefreshes host resource "
    "counts/samples (e.g. jail count, VM names) via the service reporter, then returns a "
    "heartbeat envelope with agent identity + digest.\nPrefer this over agent.health when "
    "registering or polling inventory summaries.\nNo arguments.";
const char* const kIdentityDescription =
    "Full agent identity document for this MCP process on its FreeBSD system.\n\nReturns systemId "
    "(stable machine key), hostId (same as systemId), hostname, FQDN, service, instanceId, "
    "agentId (systemId/service/instanceId), listen/endpoint, capabilities, labels, and the latest "
    "resource digest (refreshed on call).\nFleet clients use systemId to group agents on the same "
    "host and agentId for this process.\nNo arguments.";
const char* const kRegisterDescription =
    "Registration document for the Quarvel control plane.\n\nBuilds the payload a host agent "
    "would send when joining a fleet (identity + capabilities + resource digest). Useful for "
    "debugging enrollment and admin WIRE flows.\nNo arguments.";

json::Value Ping(Runtime& rt) {
  // WhoAmI's map gets pong added, then is copied member by member into a JSON object.
  auto m = agent::WhoAmI(rt.ID());
  m["pong"] = true;
  json::Value v = json::Object();
  for (auto& [k, x] : m) v[k] = std::move(x);
  return v;
}

json::Value Health(Runtime& rt, std::string_view service, std::string_view version) {
  // Health reads the identity without refreshing and leaves the resource report out of its
  // details.
  const agent::Identity id = rt.ID();
  health::Report r = health::OK(service, version);
  r.host_id = id.host_id;
  r.details = {
      {"systemId", id.system_id}, {"agentId", id.agent_id}, {"hostname", id.hostname},
      {"endpoint", id.endpoint}, {"service", id.service},
  };
  return r.ToJSON();
}

json::Value HeartbeatTool(Runtime& rt) {
  // The fresh report is passed on directly. The ID() copy also carries it, since the refresh
  // stored it; with no reporter set, both are empty.
  agent::ResourceReport report = rt.RefreshResources();
  return agent::NewHeartbeat(rt.ID(), std::move(report)).ToJSON();
}

json::Value IdentityTool(Runtime& rt) {
  // The returned report is not used: the refresh stores it and the ID() copy below carries it.
  // Without a reporter it stays empty.
  rt.RefreshResources();
  return rt.ID().ToJSON();
}

json::Value Register(Runtime& rt) {
  rt.RefreshResources();
  return agent::NewRegistration(rt.ID()).ToJSON();
}

void RegisterAgentTools(const std::shared_ptr<Runtime>& rt, mcp::Registry& registry,
                        const std::string& service, const std::string& version) {
  auto add = [&](const char* name, const char* description, std::function<json::Value()> fn) {
    registry.Register(mcp::Tool{name, description, EmptyObjectSchema()},
                      [fn = std::move(fn)](std::string_view) -> base::Result<json::Value> {
                        return fn();
                      });
  };
  // Each handler holds its own copy of the shared pointer, which keeps the runtime alive for as
  // long as the handler exists.
  add("agent.ping", kPingDescription, [rt] { return Ping(*rt); });
  add("agent.health", kHealthDescription,
      [rt, service, version] { return Health(*rt, service, version); });
  add("agent.heartbeat", kHeartbeatDescription, [rt] { return HeartbeatTool(*rt); });
  add("agent.identity", kIdentityDescription, [rt] { return IdentityTool(*rt); });
  add("agent.register", kRegisterDescription, [rt] { return Register(*rt); });
}

std::string ServiceInstructions(std::string_view service_paragraph) {
  std::string text =
      "Always start with agent.ping (auth + which system). This MCP is bound to one FreeBSD "
      "system: systemId/hostId identify the machine; agentId is systemId/service/instanceId for "
      "this process. Many hosts run the same service type \u2014 use systemId to tell them apart. "
      "Tools are grouped by prefix. Open tools/list and read each tool's description: it says "
      "what to fill, where ids come from, and enums for constrained fields. ";
  // The common text ends in a space, so the paragraph follows it directly and is neither trimmed
  // nor checked.
  text += service_paragraph;
  return text;
}

}  // namespace agentsvc
