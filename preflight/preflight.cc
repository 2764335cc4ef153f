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
  v["id"] = ID;
  v["message"] = Message.ToJSON();
  if (Detail) v["detail"] = Detail->ToJSON();
  if (Remediation) v["remediation"] = Remediation->ToJSON();
  return v;
}

json::Value Warning::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = ID;
  v["message"] = Message.ToJSON();
  if (!Impact.empty()) v["impact"] = Impact;
  return v;
}

json::Value Check::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = ID;
  v["status"] = Status;
  v["message"] = Message.ToJSON();
  return v;
}

json::Value Result::ToJSON() const {
  json::Value v = json::Object();
  v["viable"] = Viable;
  v["blockers"] = ListJSON(Blockers);
  v["warnings"] = ListJSON(Warnings);
  v["checks"] = ListJSON(Checks);
  v["ttlMs"] = TTLMs;
  v["fetchedAt"] = FetchedAt;
  return v;
}

Result OK() {
  Result r;
  r.FetchedAt = types::NowEpochMs();
  r.Viable = true;
  r.Blockers.emplace();
  r.Warnings.emplace();
  r.Checks = std::vector<Check>{{"default", "PASS", {"common.success", {}}}};
  r.TTLMs = 30000;
  return r;
}

}  // namespace preflight
