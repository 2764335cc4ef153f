/*
 * Turns a pre-flight Result and its blockers, warnings and checks into JSON, and builds the
 * all-clear answer. Result::ToJSON passes each list through ListJSON, which calls every item's own
 * ToJSON, so an absent list becomes null and an empty one [].
 */
#include "preflight/preflight.h"

namespace preflight {
namespace {

template <typename T>
json::Value ListJSON(const std::optional<std::vector<T>>& items) {
  if (!items) return json::Value();  // null
  json::Value list = json::Array();
  for (const T& item : *items) list.push_back(item.ToJSON());
  return list;
}

}  // namespace

json::Value Blocker::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = id;
  v["message"] = message.ToJSON();
  // Absent detail and remediation are left out of the object, not written as null.
  if (detail) v["detail"] = detail->ToJSON();
  if (remediation) v["remediation"] = remediation->ToJSON();
  return v;
}

json::Value Warning::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = id;
  v["message"] = message.ToJSON();
  // An empty impact is left out, so impact can never appear as an empty string.
  if (!impact.empty()) v["impact"] = impact;
  return v;
}

json::Value Check::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = id;
  v["status"] = status;
  v["message"] = message.ToJSON();
  return v;
}

json::Value Result::ToJSON() const {
  json::Value v = json::Object();
  v["viable"] = viable;
  v["blockers"] = ListJSON(blockers);
  v["warnings"] = ListJSON(warnings);
  v["checks"] = ListJSON(checks);
  v["ttlMs"] = ttl_ms;
  v["fetchedAt"] = fetched_at;
  return v;
}

Result OK() {
  Result r;
  r.fetched_at = types::NowEpochMs();
  r.viable = true;
  r.blockers.emplace();
  r.warnings.emplace();
  r.checks = std::vector<Check>{{"default", "PASS", {"common.success", {}}}};
  r.ttl_ms = 30000;
  return r;
}

}  // namespace preflight
