#include "hostsys/zfs/records.h"

namespace zfs {

json::Value Pool::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = Name;
  v["health"] = Health;
  v["sizeBytes"] = Size;
  v["allocBytes"] = Alloc;
  v["freeBytes"] = Free;
  v["state"] = State;
  return v;
}

json::Value Dataset::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = Name;
  v["kind"] = Kind;
  v["usedBytes"] = UsedBytes;
  v["availableBytes"] = AvailableBytes;
  v["referencedBytes"] = ReferencedBytes;
  v["quotaBytes"] = QuotaBytes ? json::Value(*QuotaBytes) : json::Value(nullptr);
  if (!Mountpoint.empty()) v["mountpoint"] = Mountpoint;
  v["compression"] = Compression;
  v["encryption"] = Encryption;
  if (!Origin.empty()) v["origin"] = Origin;
  return v;
}

json::Value UnreadPool::ToJSON() const {
  json::Value v = json::Object();
  v["pool"] = Pool;
  v["state"] = State;
  v["detail"] = Detail;
  return v;
}

json::Value DatasetListing::ToJSON() const {
  json::Value v = json::Object();
  json::Value datasets = json::Array();
  for (const Dataset& d : Datasets) datasets.push_back(d.ToJSON());
  json::Value unread = json::Array();
  for (const UnreadPool& u : Unread) unread.push_back(u.ToJSON());
  v["datasets"] = std::move(datasets);
  v["unread"] = std::move(unread);
  v["complete"] = Complete;
  return v;
}

json::Value Snapshot::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = Name;
  return v;
}

}  // namespace zfs
