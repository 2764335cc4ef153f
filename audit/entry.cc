#include "audit/entry.h"

#include <utility>

#include "base/format.h"
#include "crypto/crypto.h"

namespace audit {

namespace {

// A map of JSON values with its keys sorted, and the keys of every object
// inside sorted too, so that a decoded record encodes to the text that was
// hashed whatever order its stored line had.
json::Value mapJSON(const std::map<std::string, json::Value>& m) {
  json::Value v = json::Object();
  for (const auto& [k, val] : m) v[k] = json::SortedKeys(val);
  return v;
}

const char* kindOf(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

base::Error typeError(const json::Value& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", kindOf(v), field,
                      type);
}

base::Status readMap(const json::Value& obj, std::string_view name,
                     std::map<std::string, json::Value>& out) {
  const json::Value* v = json::Field(obj, name);
  if (v == nullptr) return base::Status::OK();
  if (v->is_null()) {
    out.clear();
    return base::Status::OK();
  }
  if (!v->is_object()) return typeError(*v, name, "map[string]any");
  out.clear();
  for (const auto& [k, val] : v->items()) out[k] = val;
  return base::Status::OK();
}

// A nested record member: absent or null leaves it alone, an object is read
// member by member, anything else is a type error.
const json::Value* nested(const json::Value& obj, std::string_view name, std::string_view type,
                          base::Status& st) {
  const json::Value* v = json::Field(obj, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    st = typeError(*v, name, type);
    return nullptr;
  }
  return v;
}

}  // namespace

json::Value Actor::ToJSON() const {
  json::Value v = json::Object();
  if (!UserID.empty()) v["userId"] = UserID;
  if (!APIKeyID.empty()) v["apiKeyId"] = APIKeyID;
  if (!ServiceName.empty()) v["serviceName"] = ServiceName;
  if (!SourceIP.empty()) v["sourceIp"] = SourceIP;
  if (!UserAgent.empty()) v["userAgent"] = UserAgent;
  return v;
}

json::Value Entry::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = ID;
  v["tsEpochMs"] = TS;
  v["recordedEpochMs"] = Recorded;
  v["actor"] = Actor.ToJSON();
  v["action"] = Action;
  v["target"] = Target.ToJSON();
  v["result"] = Result;
  if (!Before.empty()) v["before"] = mapJSON(Before);
  if (!After.empty()) v["after"] = mapJSON(After);
  if (!PrevEntryHash.empty()) v["prevEntryHash"] = PrevEntryHash;
  if (!EntryHash.empty()) v["entryHash"] = EntryHash;
  if (!SignatureKey.empty()) v["signatureKey"] = SignatureKey;
  if (RetentionUntil != 0) v["retentionUntil"] = RetentionUntil;
  v["legalHold"] = LegalHold;
  if (!Why.empty()) v["why"] = Why;
  if (!Where.empty()) v["where"] = Where;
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
  keep(json::ReadField(v, "id", e.ID));
  keep(json::ReadField(v, "tsEpochMs", e.TS));
  keep(json::ReadField(v, "recordedEpochMs", e.Recorded));
  base::Status st;
  if (const json::Value* a = nested(v, "actor", "audit.Actor", st)) {
    keep(json::ReadField(*a, "userId", e.Actor.UserID));
    keep(json::ReadField(*a, "apiKeyId", e.Actor.APIKeyID));
    keep(json::ReadField(*a, "serviceName", e.Actor.ServiceName));
    keep(json::ReadField(*a, "sourceIp", e.Actor.SourceIP));
    keep(json::ReadField(*a, "userAgent", e.Actor.UserAgent));
  }
  keep(std::exchange(st, base::Status::OK()));
  keep(json::ReadField(v, "action", e.Action));
  if (const json::Value* t = nested(v, "target", "resource.Ref", st)) {
    keep(json::ReadField(*t, "kind", e.Target.Kind));
    keep(json::ReadField(*t, "id", e.Target.ID));
  }
  keep(std::exchange(st, base::Status::OK()));
  keep(json::ReadField(v, "result", e.Result));
  keep(readMap(v, "before", e.Before));
  keep(readMap(v, "after", e.After));
  keep(json::ReadField(v, "prevEntryHash", e.PrevEntryHash));
  keep(json::ReadField(v, "entryHash", e.EntryHash));
  keep(json::ReadField(v, "signatureKey", e.SignatureKey));
  keep(json::ReadField(v, "retentionUntil", e.RetentionUntil));
  keep(json::ReadField(v, "legalHold", e.LegalHold));
  keep(json::ReadField(v, "why", e.Why));
  keep(json::ReadField(v, "where", e.Where));
  if (!first.ok()) return first.error();
  return e;
}

base::Status Entry::ComputeHash(std::string_view prev) {
  // prev may be a view of this record's own PrevEntryHash (verifying a
  // stored line passes it), so it is copied before that field is assigned.
  std::string hashed(prev);
  PrevEntryHash = hashed;
  EntryHash.clear();
  base::Result<std::string> text = json::Encode(ToJSON());
  if (!text.ok()) return text.error();
  hashed.append(*text);
  EntryHash = crypto::Hex(crypto::Sha256(hashed));
  return base::Status::OK();
}

Entry New(std::string action, resource::Ref target, audit::Result result) {
  Entry e;
  const types::EpochMs now = types::NowEpochMs();
  e.ID = types::NewULIDLike();
  e.TS = now;
  e.Recorded = now;
  e.Action = std::move(action);
  e.Target = std::move(target);
  e.Result = std::move(result);
  return e;
}

}  // namespace audit
