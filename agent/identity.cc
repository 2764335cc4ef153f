/*
 * Serializes the agent's identity, resource report, heartbeat, registration and inventory envelope
 * as JSON objects, and builds the latter three from an Identity. Required keys are always written,
 * while optional strings and integers go through two helpers that drop empty or zero values. The
 * keys appear in the order they are assigned here, which the tests compare literally. The builders
 * copy identity fields and stamp the current time with types::NowEpochMs, and NowRFC3339 formats
 * the wall clock for registration.
 */
#include "agent/identity.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace agent {
namespace {

// Leaving the key out, rather than writing "", keeps unset optional fields absent from the
// document.
void PutIfNotEmpty(json::Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

// Zero means unset here, so a real value of 0 can never be written through this helper.
void PutIfNotZero(json::Value& v, const char* key, int64_t n) {
  if (n != 0) v[key] = n;
}

}  // namespace

// A report holding only a time is not empty; ToJSON then writes just reportedAtEpochMs.
bool ResourceReport::Empty() const {
  return counts.empty() && samples.empty() && reported_at_epoch_ms == 0;
}

// counts and samples are std::maps, so their keys come out sorted, for example "pool" before
// "volume".
json::Value ResourceReport::ToJSON() const {
  json::Value v = json::Object();
  if (!counts.empty()) {
    json::Value c = json::Object();
    for (const auto& [k, n] : counts) c[k] = n;
    v["counts"] = std::move(c);
  }
  if (!samples.empty()) {
    json::Value s = json::Object();
    for (const auto& [k, ids] : samples) s[k] = json::FromStrings(ids);
    v["samples"] = std::move(s);
  }
  PutIfNotZero(v, "reportedAtEpochMs", reported_at_epoch_ms);
  return v;
}

// An empty report is left out altogether; a nested record would otherwise
// always be written, as "resources": {}.
json::Value Identity::ToJSON() const {
  json::Value v = json::Object();
  // These keys are written even when empty, so every identity carries them.
  v["agentId"] = agent_id;
  v["systemId"] = system_id;
  v["instanceId"] = instance_id;
  v["hostId"] = host_id;
  v["hostname"] = hostname;
  PutIfNotEmpty(v, "fqdn", fqdn);
  v["service"] = service;
  v["version"] = version;
  v["protocolVersion"] = protocol_version;
  PutIfNotEmpty(v, "listen", listen);
  PutIfNotEmpty(v, "endpoint", endpoint);
  PutIfNotEmpty(v, "mcpPath", mcp_path);
  PutIfNotEmpty(v, "mcpStreamPath", mcp_stream_path);
  PutIfNotEmpty(v, "streamEndpoint", stream_endpoint);
  PutIfNotEmpty(v, "advertiseSource", advertise_source);
  PutIfNotZero(v, "pid", pid);
  PutIfNotZero(v, "startedAtEpochMs", started_at_epoch_ms);
  // The field is optional: an unset list is written as null rather than left out.
  v["capabilities"] = json::FromStrings(capabilities);
  // resource_kinds and labels are left out both when absent and when present but empty.
  if (resource_kinds && !resource_kinds->empty()) v["resourceKinds"] = json::FromStrings(*resource_kinds);
  if (!resources.Empty()) v["resources"] = resources.ToJSON();
  if (labels && !labels->empty()) v["labels"] = json::FromMap(*labels);
  return v;
}

json::Value Heartbeat::ToJSON() const {
  json::Value v = json::Object();
  v["agentId"] = agent_id;
  v["systemId"] = system_id;
  v["hostId"] = host_id;
  PutIfNotEmpty(v, "hostname", hostname);
  v["service"] = service;
  PutIfNotEmpty(v, "instanceId", instance_id);
  PutIfNotEmpty(v, "listen", listen);
  PutIfNotEmpty(v, "endpoint", endpoint);
  v["ts"] = ts;
  // load1 is a double, so it is checked here. PutIfNotZero takes int64_t, which would turn 0.5
  // into 0 and drop it.
  if (load1 != 0) v["load1"] = load1;
  PutIfNotZero(v, "uptimeSec", uptime_sec);
  PutIfNotZero(v, "pid", pid);
  if (!resources.Empty()) v["resources"] = resources.ToJSON();
  if (!extra.empty()) {
    json::Value e = json::Object();
    // The extra values are already JSON and are written as given under their sorted keys.
    for (const auto& [k, x] : extra) e[k] = x;
    v["extra"] = std::move(e);
  }
  return v;
}

json::Value Registration::ToJSON() const {
  json::Value v = json::Object();
  v["identity"] = identity.ToJSON();
  // The epoch time is always written, even when 0; the text form is written only when it is set.
  v["startedAtEpochMs"] = started_at;
  PutIfNotEmpty(v, "startedAt", started_at_rf_c3339);
  return v;
}

// The envelope repeats identity fields at its top level next to the nested agent record. items is
// written as passed (null when default-constructed), and kind is written only when non-empty.
json::Value InventoryEnvelope::ToJSON() const {
  json::Value v = json::Object();
  v["agent"] = agent.ToJSON();
  v["systemId"] = system_id;
  v["hostId"] = host_id;
  v["hostname"] = hostname;
  v["agentId"] = agent_id;
  v["service"] = service;
  v["fetchedAtEpochMs"] = fetched_at;
  PutIfNotEmpty(v, "kind", kind);
  v["count"] = count;
  v["items"] = items;
  return v;
}

std::string NowRFC3339() {
  // The time is read once in nanoseconds since the epoch and split into whole seconds and a
  // fraction.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Before the epoch, % gives a negative remainder. For example, -1500000000 ns gives secs -1 and
  // frac -500000000, which becomes secs -2 and frac 500000000, that is 1969-12-31T23:59:58.5Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  // gmtime_r gives the broken-down time in UTC, which is why the text ends in Z.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  size_t n = std::strlen(buf);
  // A whole second gets no point at all. Otherwise nine digits are written and trailing zeros are
  // trimmed: 120000000 becomes ".120000000" and then ".12". frac is non-zero here, so the loop
  // always stops on a digit before reaching the point.
  if (frac != 0) {
    n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, ".%09ld", frac));
    while (buf[n - 1] == '0') --n;
  }
  // The buffer is large enough: for a four-digit year the result is at most 19 + 10 + 1 = 30
  // characters.
  buf[n++] = 'Z';
  return std::string(buf, n);
}

// The report is taken by value, so stamping it leaves the caller's copy unchanged. An empty report
// is not stamped, which keeps it empty and out of the JSON. ts is read after the stamp, so it is
// never earlier than the stamp.
Heartbeat NewHeartbeat(const Identity& identity, ResourceReport report) {
  if (report.reported_at_epoch_ms == 0 && (!report.counts.empty() || !report.samples.empty())) {
    report.reported_at_epoch_ms = types::NowEpochMs();
  }
  Heartbeat h;
  h.ts = types::NowEpochMs();
  h.agent_id = identity.agent_id;
  h.system_id = identity.system_id;
  h.host_id = identity.host_id;
  h.hostname = identity.hostname;
  h.service = identity.service;
  h.instance_id = identity.instance_id;
  h.listen = identity.listen;
  h.endpoint = identity.endpoint;
  h.pid = identity.pid;
  // Only the passed report is carried; the identity's own resources field is not used.
  h.resources = std::move(report);
  return h;
}

// The identity is copied, so setting the default protocol version does not change the caller's
// record.
Registration NewRegistration(const Identity& identity) {
  Registration r;
  r.identity = identity;
  if (r.identity.protocol_version.empty()) r.identity.protocol_version.assign(1, '1');  // assign(): sidesteps a GCC 12 -Wrestrict false positive
  r.started_at = types::NowEpochMs();
  r.started_at_rf_c3339 = NowRFC3339();
  return r;
}

InventoryEnvelope WrapInventory(const Identity& identity, const std::string& kind,
                                json::Value items, int64_t count) {
  InventoryEnvelope e;
  e.agent = identity;
  e.system_id = identity.system_id;
  e.host_id = identity.host_id;
  e.hostname = identity.hostname;
  e.agent_id = identity.agent_id;
  e.service = identity.service;
  e.fetched_at = types::NowEpochMs();
  e.kind = kind;
  e.items = std::move(items);
  e.count = count;
  return e;
}

// The name is the fixed prefix plus the service. Every entry is present even when its value is
// empty, so the map always has fifteen keys.
std::map<std::string, std::string> MCPServerInfo(const Identity& id) {
  return {
      {"name", "quarvel-" + id.service},
      {"version", id.version},
      {"systemId", id.system_id},
      {"hostId", id.host_id},
      {"hostname", id.hostname},
      {"fqdn", id.fqdn},
      {"agentId", id.agent_id},
      {"service", id.service},
      {"instanceId", id.instance_id},
      {"endpoint", id.endpoint},
      {"listen", id.listen},
      {"mcpPath", id.mcp_path},
      {"mcpStreamPath", id.mcp_stream_path},
      {"streamEndpoint", id.stream_endpoint},
      {"advertiseSource", id.advertise_source},
  };
}

// pid is a JSON integer here, while all other entries are strings.
std::map<std::string, json::Value> WhoAmI(const Identity& id) {
  return {
      {"systemId", id.system_id},
      {"hostId", id.host_id},
      {"hostname", id.hostname},
      {"fqdn", id.fqdn},
      {"service", id.service},
      {"instanceId", id.instance_id},
      {"agentId", id.agent_id},
      {"listen", id.listen},
      {"endpoint", id.endpoint},
      {"mcpPath", id.mcp_path},
      {"mcpStreamPath", id.mcp_stream_path},
      {"streamEndpoint", id.stream_endpoint},
      {"advertiseSource", id.advertise_source},
      {"version", id.version},
      {"pid", id.pid},
  };
}

// The service's names follow the three agent tools in the given order; duplicates are kept.
std::vector<std::string> DefaultCapabilities(const std::vector<std::string>& service_capabilities) {
  std::vector<std::string> caps = {"agent.ping", "agent.health", "agent.heartbeat"};
  caps.insert(caps.end(), service_capabilities.begin(), service_capabilities.end());
  return caps;
}

}  // namespace agent
