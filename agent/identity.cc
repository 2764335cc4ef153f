#include "agent/identity.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace agent {
namespace {

void PutIfNotEmpty(json::Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

void PutIfNotZero(json::Value& v, const char* key, int64_t n) {
  if (n != 0) v[key] = n;
}

}  // namespace

bool ResourceReport::Empty() const {
  return Counts.empty() && Samples.empty() && ReportedAtEpochMs == 0;
}

json::Value ResourceReport::ToJSON() const {
  json::Value v = json::Object();
  if (!Counts.empty()) {
    json::Value c = json::Object();
    for (const auto& [k, n] : Counts) c[k] = n;
    v["counts"] = std::move(c);
  }
  if (!Samples.empty()) {
    json::Value s = json::Object();
    for (const auto& [k, ids] : Samples) s[k] = json::FromStrings(ids);
    v["samples"] = std::move(s);
  }
  PutIfNotZero(v, "reportedAtEpochMs", ReportedAtEpochMs);
  return v;
}

// An empty report is left out altogether; a nested record would otherwise
// always be written, as "resources": {}.
json::Value Identity::ToJSON() const {
  json::Value v = json::Object();
  v["agentId"] = AgentID;
  v["systemId"] = SystemID;
  v["instanceId"] = InstanceID;
  v["hostId"] = HostID;
  v["hostname"] = Hostname;
  PutIfNotEmpty(v, "fqdn", FQDN);
  v["service"] = Service;
  v["version"] = Version;
  v["protocolVersion"] = ProtocolVersion;
  PutIfNotEmpty(v, "listen", Listen);
  PutIfNotEmpty(v, "endpoint", Endpoint);
  PutIfNotEmpty(v, "mcpPath", MCPPath);
  PutIfNotEmpty(v, "mcpStreamPath", MCPStreamPath);
  PutIfNotEmpty(v, "streamEndpoint", StreamEndpoint);
  PutIfNotEmpty(v, "advertiseSource", AdvertiseSource);
  PutIfNotZero(v, "pid", PID);
  PutIfNotZero(v, "startedAtEpochMs", StartedAtEpochMs);
  v["capabilities"] = json::FromStrings(Capabilities);
  if (ResourceKinds && !ResourceKinds->empty()) v["resourceKinds"] = json::FromStrings(*ResourceKinds);
  if (!Resources.Empty()) v["resources"] = Resources.ToJSON();
  if (Labels && !Labels->empty()) v["labels"] = json::FromMap(*Labels);
  return v;
}

json::Value Heartbeat::ToJSON() const {
  json::Value v = json::Object();
  v["agentId"] = AgentID;
  v["systemId"] = SystemID;
  v["hostId"] = HostID;
  PutIfNotEmpty(v, "hostname", Hostname);
  v["service"] = Service;
  PutIfNotEmpty(v, "instanceId", InstanceID);
  PutIfNotEmpty(v, "listen", Listen);
  PutIfNotEmpty(v, "endpoint", Endpoint);
  v["ts"] = TS;
  if (Load1 != 0) v["load1"] = Load1;
  PutIfNotZero(v, "uptimeSec", UptimeSec);
  PutIfNotZero(v, "pid", PID);
  if (!Resources.Empty()) v["resources"] = Resources.ToJSON();
  if (!Extra.empty()) {
    json::Value e = json::Object();
    for (const auto& [k, x] : Extra) e[k] = x;
    v["extra"] = std::move(e);
  }
  return v;
}

json::Value Registration::ToJSON() const {
  json::Value v = json::Object();
  v["identity"] = Identity.ToJSON();
  v["startedAtEpochMs"] = StartedAt;
  PutIfNotEmpty(v, "startedAt", StartedAtRFC3339);
  return v;
}

json::Value InventoryEnvelope::ToJSON() const {
  json::Value v = json::Object();
  v["agent"] = Agent.ToJSON();
  v["systemId"] = SystemID;
  v["hostId"] = HostID;
  v["hostname"] = Hostname;
  v["agentId"] = AgentID;
  v["service"] = Service;
  v["fetchedAtEpochMs"] = FetchedAt;
  PutIfNotEmpty(v, "kind", Kind);
  v["count"] = Count;
  v["items"] = Items;
  return v;
}

std::string NowRFC3339() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  size_t n = std::strlen(buf);
  if (frac != 0) {
    n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, ".%09ld", frac));
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

Heartbeat NewHeartbeat(const Identity& identity, ResourceReport report) {
  if (report.ReportedAtEpochMs == 0 && (!report.Counts.empty() || !report.Samples.empty())) {
    report.ReportedAtEpochMs = types::NowEpochMs();
  }
  Heartbeat h;
  h.TS = types::NowEpochMs();
  h.AgentID = identity.AgentID;
  h.SystemID = identity.SystemID;
  h.HostID = identity.HostID;
  h.Hostname = identity.Hostname;
  h.Service = identity.Service;
  h.InstanceID = identity.InstanceID;
  h.Listen = identity.Listen;
  h.Endpoint = identity.Endpoint;
  h.PID = identity.PID;
  h.Resources = std::move(report);
  return h;
}

Registration NewRegistration(const Identity& identity) {
  Registration r;
  r.Identity = identity;
  if (r.Identity.ProtocolVersion.empty()) r.Identity.ProtocolVersion.assign(1, '1');  // assign(): sidesteps a GCC 12 -Wrestrict false positive
  r.StartedAt = types::NowEpochMs();
  r.StartedAtRFC3339 = NowRFC3339();
  return r;
}

InventoryEnvelope WrapInventory(const Identity& identity, const std::string& kind,
                                json::Value items, int64_t count) {
  InventoryEnvelope e;
  e.Agent = identity;
  e.SystemID = identity.SystemID;
  e.HostID = identity.HostID;
  e.Hostname = identity.Hostname;
  e.AgentID = identity.AgentID;
  e.Service = identity.Service;
  e.FetchedAt = types::NowEpochMs();
  e.Kind = kind;
  e.Items = std::move(items);
  e.Count = count;
  return e;
}

std::map<std::string, std::string> MCPServerInfo(const Identity& id) {
  return {
      {"name", "quarvel-" + id.Service},
      {"version", id.Version},
      {"systemId", id.SystemID},
      {"hostId", id.HostID},
      {"hostname", id.Hostname},
      {"fqdn", id.FQDN},
      {"agentId", id.AgentID},
      {"service", id.Service},
      {"instanceId", id.InstanceID},
      {"endpoint", id.Endpoint},
      {"listen", id.Listen},
      {"mcpPath", id.MCPPath},
      {"mcpStreamPath", id.MCPStreamPath},
      {"streamEndpoint", id.StreamEndpoint},
      {"advertiseSource", id.AdvertiseSource},
  };
}

std::map<std::string, json::Value> WhoAmI(const Identity& id) {
  return {
      {"systemId", id.SystemID},
      {"hostId", id.HostID},
      {"hostname", id.Hostname},
      {"fqdn", id.FQDN},
      {"service", id.Service},
      {"instanceId", id.InstanceID},
      {"agentId", id.AgentID},
      {"listen", id.Listen},
      {"endpoint", id.Endpoint},
      {"mcpPath", id.MCPPath},
      {"mcpStreamPath", id.MCPStreamPath},
      {"streamEndpoint", id.StreamEndpoint},
      {"advertiseSource", id.AdvertiseSource},
      {"version", id.Version},
      {"pid", id.PID},
  };
}

std::vector<std::string> DefaultCapabilities(const std::vector<std::string>& serviceCapabilities) {
  std::vector<std::string> caps = {"agent.ping", "agent.health", "agent.heartbeat"};
  caps.insert(caps.end(), serviceCapabilities.begin(), serviceCapabilities.end());
  return caps;
}

}  // namespace agent
