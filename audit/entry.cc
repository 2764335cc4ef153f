#include "audit/entry.h"

#include <utility>

#include "base/format.h"
#include "crypto/crypto.h"

namespace audit {

namespace {

// A map of JSON values with its keys sorted, and the keys of every object
// inside sorted too, so that a decoded record encodes to the text that was
// hashed whatever order its stored line had.
json::Value MapJson(const std::map<std::string, json::Value>& m) {
  json::Value v = json::Object();
  for (const auto& [k, val] : m) v[k] = json::SortedKeys(val);
  return v;
}

const char* KindOf(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

base::Error TypeError(const json::Value& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", KindOf(v), field,
                      type);
}

base::Status ReadMap(const json::Value& obj, std::string_view name,
                     std::map<std::string, json::Value>& out) {
  const json::Value* v = json::Field(obj, name);
  if (v == nullptr) return base::Status::OK();
  if (v->is_null()) {
    out.clear();
    return base::Status::OK();
  }
  if (!v->is_object()) return TypeError(*v, name, "map[string]any");
  out.clear();
  for (const auto& [k, val] : v->items()) out[k] = val;
  return base::Status::OK();
}

// A nested record member: absent or null leaves it alone, an object is read
// member by member, anything else is a type error.
const json::Value* Nested(const json::Value& obj, std::string_view name, std::string_view type,
                          base::Status& st) {
  const json::Value* v = json::Field(obj, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    st = TypeError(*v, name, type);
    return nullptr;
  }
  return v;
}

}  // namespace

json::Value Actor::ToJSON() const {
  json::Value v = json::Object();
  if (!user_id.empty()) v["userId"] = user_id;
  if (!api_key_id.empty()) v["apiKeyId"] = api_key_id;
  if (!service_name.empty()) v["serviceName"] = service_name;
  if (!source_ip.empty()) v["sourceIp"] = source_ip;
  if (!user_agent.empty()) v["userAgent"] = user_agent;
  return v;
}

json::Value Entry::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = id;
  v["tsEpochMs"] = ts;
  v["recordedEpochMs"] = recorded;
  v["actor"] = actor.ToJSON();
  v["action"] = action;
  v["target"] = target.ToJSON();
  v["result"] = result;
  if (!before.empty()) v["before"] = MapJson(before);
  if (!after.empty()) v["after"] = MapJson(after);
  if (!prev_entry_hash.empty()) v["prevEntryHash"] = prev_entry_hash;
  if (!entry_hash.empty()) v["entryHash"] = entry_hash;
  if (!signature_key.empty()) v["signatureKey"] = signature_key;
  if (retention_until != 0) v["retentionUntil"] = retention_until;
  v["legalHold"] = legal_hold;
  if (!why.empty()) v["why"] = why;
  if (!where.empty()) v["where"] = where;
  return v;
}

base::Result<Entry> Entry::FromJSON(const json::Value& v) {
  if (auto st = json::ExpectObject(v, "audit.Entry"); !st.ok()) return st.error();
  Entry e;
  if (v.is_null()) return e;

  // The first failure is reported, as the reader does for a whole record.
  base::Status first;
  auto keep = [&first](base::Status st) {
    if (first.ok() && !st.ok()) first = std::move(st);
  };
  keep(json::ReadField(v, "id", e.id));
  keep(json::ReadField(v, "tsEpochMs", e.ts));
  keep(json::ReadField(v, "recordedEpochMs", e.recorded));
  base::Status st;
  if (const json::Value* a = Nested(v, "actor", "audit.Actor", st)) {
    keep(json::ReadField(*a, "userId", e.actor.user_id));
    keep(json::ReadField(*a, "apiKeyId", e.actor.api_key_id));
    keep(json::ReadField(*a, "serviceName", e.actor.service_name));
    keep(json::ReadField(*a, "sourceIp", e.actor.source_ip));
    keep(json::ReadField(*a, "userAgent", e.actor.user_agent));
  }
  keep(std::exchange(st, base::Status::OK()));
  keep(json::ReadField(v, "action", e.action));
  if (const json::Value* t = Nested(v, "target", "resource.Ref", st)) {
    keep(json::ReadField(*t, "kind", e.target.kind));
    keep(json::ReadField(*t, "id", e.target.id));
  }
  keep(std::exchange(st, base::Status::OK()));
  keep(json::ReadField(v, "result", e.result));
  keep(ReadMap(v, "before", e.before));
  keep(ReadMap(v, "after", e.after));
  keep(json::ReadField(v, "prevEntryHash", e.prev_entry_hash));
  keep(json::ReadField(v, "entryHash", e.entry_hash));
  keep(json::ReadField(v, "signatureKey", e.signature_key));
  keep(json::ReadField(v, "retentionUntil", e.retention_until));
  keep(json::ReadField(v, "legalHold", e.legal_hold));
  keep(json::ReadField(v, "why", e.why));
  keep(json::ReadField(v, "where", e.where));
  if (!first.ok()) return first.error();
  return e;
}

base::Status Entry::ComputeHash(std::string_view prev) {
  // prev may be a view of this record's own prev_entry_hash (verifying a
  // stored line passes it), so it is copied before that field is assigned.
  std::string hashed(prev);
  prev_entry_hash = hashed;
  entry_hash.clear();
  base::Result<std::string> text = json::Encode(ToJSON());
  if (!text.ok()) return text.error();
  hashed.append(*text);
  entry_hash = crypto::Hex(crypto::Sha256(hashed));
  return base::Status::OK();
}

Entry New(std::string action, resource::Ref target, audit::Result result) {
  Entry e;
  const types::EpochMs now = types::NowEpochMs();
  e.id = types::NewULIDLike();
  e.ts = now;
  e.recorded = now;
  e.action = std::move(action);
  e.target = std::move(target);
  e.result = std::move(result);
  return e;
}

}  // namespace audit
