/*
 * Stamps domain records with the host's identity and writes them as JSON. Volume reuses Meta's
 * stamping and header output, so a volume's header keys appear at the top level before its own.
 */
#include "domain/domain.h"

namespace domain {

// A stamp with empty fields leaves the record's existing values in place.
void Meta::Stamp(Meta* m, const HostStamp& stamp) {
  if (m == nullptr) return;
  if (!stamp.host_id.empty()) m->host_id = stamp.host_id;
  if (!stamp.hostname.empty()) m->host = stamp.hostname;
}

void StampVolumes(std::vector<Volume>* volumes, const HostStamp& stamp) {
  if (volumes == nullptr) return;
  for (Volume& v : *volumes) Meta::Stamp(&v, stamp);
}

// Writes into an existing object, which is how Volume puts the header keys before its own.
void Meta::AppendJSON(json::Value* obj) const {
  json::Value& v = *obj;
  v["id"] = id;
  v["name"] = name;
  if (!host_id.empty()) v["hostId"] = host_id;
  if (!host.empty()) v["host"] = host;
  if (!version.empty()) v["version"] = version;
  if (!tags.empty()) v["tags"] = json::FromStrings(tags);
  if (!description.empty()) v["description"] = description;
  // Zero means the time is unset and the key is left out.
  if (created_at != 0) v["createdEpochMs"] = created_at;
}

json::Value Meta::ToJSON() const {
  json::Value v = json::Object();
  AppendJSON(&v);
  return v;
}

json::Value Volume::ToJSON() const {
  json::Value v = json::Object();
  Meta::AppendJSON(&v);
  if (!type.empty()) v["type"] = type;
  v["sizeBytes"] = size_bytes;
  v["usedBytes"] = used_bytes;
  // A usage of exactly 0 is left out even though sizeBytes and usedBytes are always written.
  if (usage_percent != 0) v["usagePercent"] = usage_percent;
  if (!mountpoint.empty()) v["mountpoint"] = mountpoint;
  if (!compression.empty()) v["compression"] = compression;
  if (!encryption.empty()) v["encryption"] = encryption;
  if (last_scrub_at != 0) v["lastScrubEpochMs"] = last_scrub_at;
  if (!health.empty()) v["health"] = health;
  if (!pool.empty()) v["pool"] = pool;
  return v;
}

json::Value Task::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = id;
  if (!name.empty()) v["name"] = name;
  v["action"] = action;
  v["status"] = status;
  if (progress_percent != 0) v["progressPercent"] = progress_percent;
  // The target is always nested, even when both of its fields are empty.
  v["target"] = target.ToJSON();
  if (started_at != 0) v["startedEpochMs"] = started_at;
  if (finished_at != 0) v["finishedEpochMs"] = finished_at;
  if (!actor.empty()) v["actor"] = actor;
  if (!note.empty()) v["note"] = note;
  if (!error_code.empty()) v["errorCode"] = error_code;
  if (!error_message.empty()) v["errorMessage"] = error_message;
  return v;
}

}  // namespace domain
