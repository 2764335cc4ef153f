#include "domain/domain.h"

namespace domain {

void Meta::Stamp(Meta* m, const HostStamp& stamp) {
  if (m == nullptr) return;
  if (!stamp.HostID.empty()) m->HostID = stamp.HostID;
  if (!stamp.Hostname.empty()) m->Host = stamp.Hostname;
}

void StampVolumes(std::vector<Volume>* volumes, const HostStamp& stamp) {
  if (volumes == nullptr) return;
  for (Volume& v : *volumes) Meta::Stamp(&v, stamp);
}

void Meta::AppendJSON(json::Value* obj) const {
  json::Value& v = *obj;
  v["id"] = ID;
  v["name"] = Name;
  if (!HostID.empty()) v["hostId"] = HostID;
  if (!Host.empty()) v["host"] = Host;
  if (!Version.empty()) v["version"] = Version;
  if (!Tags.empty()) v["tags"] = json::FromStrings(Tags);
  if (!Description.empty()) v["description"] = Description;
  if (CreatedAt != 0) v["createdEpochMs"] = CreatedAt;
}

json::Value Meta::ToJSON() const {
  json::Value v = json::Object();
  AppendJSON(&v);
  return v;
}

json::Value Volume::ToJSON() const {
  json::Value v = json::Object();
  Meta::AppendJSON(&v);
  if (!Type.empty()) v["type"] = Type;
  v["sizeBytes"] = SizeBytes;
  v["usedBytes"] = UsedBytes;
  if (UsagePercent != 0) v["usagePercent"] = UsagePercent;
  if (!Mountpoint.empty()) v["mountpoint"] = Mountpoint;
  if (!Compression.empty()) v["compression"] = Compression;
  if (!Encryption.empty()) v["encryption"] = Encryption;
  if (LastScrubAt != 0) v["lastScrubEpochMs"] = LastScrubAt;
  if (!Health.empty()) v["health"] = Health;
  if (!Pool.empty()) v["pool"] = Pool;
  return v;
}

json::Value Task::ToJSON() const {
  json::Value v = json::Object();
  v["id"] = ID;
  if (!Name.empty()) v["name"] = Name;
  v["action"] = Action;
  v["status"] = Status;
  if (ProgressPercent != 0) v["progressPercent"] = ProgressPercent;
  v["target"] = Target.ToJSON();
  if (StartedAt != 0) v["startedEpochMs"] = StartedAt;
  if (FinishedAt != 0) v["finishedEpochMs"] = FinishedAt;
  if (!Actor.empty()) v["actor"] = Actor;
  if (!Note.empty()) v["note"] = Note;
  if (!ErrorCode.empty()) v["errorCode"] = ErrorCode;
  if (!ErrorMessage.empty()) v["errorMessage"] = ErrorMessage;
  return v;
}

}  // namespace domain
