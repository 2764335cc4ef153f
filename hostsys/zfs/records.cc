/*
 * Turns each listing record into a JSON object with camelCase keys. The DatasetListing form nests
 * the other records by calling their own ToJSON, keeping the order of its vectors.
 */
#include "hostsys/zfs/records.h"

namespace zfs {

json::Value Pool::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = name;
  v["health"] = health;
  v["sizeBytes"] = size;
  v["allocBytes"] = alloc;
  v["freeBytes"] = free;
  v["state"] = state;
  return v;
}

json::Value Dataset::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = name;
  v["kind"] = kind;
  v["usedBytes"] = used_bytes;
  v["availableBytes"] = available_bytes;
  v["referencedBytes"] = referenced_bytes;
  // A missing quota is written as JSON null, so the key is always present. Mountpoint and origin
  // below are left out entirely when empty, so readers must treat those keys as optional.
  v["quotaBytes"] = quota_bytes ? json::Value(*quota_bytes) : json::Value(nullptr);
  if (!mountpoint.empty()) v["mountpoint"] = mountpoint;
  v["compression"] = compression;
  v["encryption"] = encryption;
  if (!origin.empty()) v["origin"] = origin;
  return v;
}

json::Value UnreadPool::ToJSON() const {
  json::Value v = json::Object();
  v["pool"] = pool;
  v["state"] = state;
  v["detail"] = detail;
  return v;
}

// Both arrays are built and assigned even when empty, so "datasets" and "unread" always appear as
// [] rather than missing.
json::Value DatasetListing::ToJSON() const {
  json::Value v = json::Object();
  json::Value datasets_json = json::Array();
  for (const Dataset& d : datasets) datasets_json.push_back(d.ToJSON());
  json::Value unread_json = json::Array();
  for (const UnreadPool& u : unread) unread_json.push_back(u.ToJSON());
  v["datasets"] = std::move(datasets_json);
  v["unread"] = std::move(unread_json);
  v["complete"] = complete;
  return v;
}

json::Value Snapshot::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = name;
  return v;
}

}  // namespace zfs
