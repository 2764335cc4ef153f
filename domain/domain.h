// The domain records this agent hands out: storage volumes and tasks, with
// the host stamp that marks a record as this host's.
//
// Records are plain values owned by the caller; stamping changes them in
// place, so a record must not be shared while it is stamped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"
#include "resource/resource.h"
#include "types/types.h"

namespace domain {

// "zvol" for ZFS volumes, "zfs-dataset" for every other dataset.
using VolumeType = std::string;
// "healthy", "degraded", "faulted" or "watch".
using HealthStatus = std::string;
// "accepted" is the only state this agent gives a task.
using TaskStatus = std::string;

// What marks a record as this host's: host id, host name and agent id.
struct HostStamp {
  std::string host_id;
  std::string hostname;
  std::string agent_id;
};

// The common header of a domain record.
struct Meta {
  std::string id;
  std::string name;
  std::string host_id;
  std::string host;
  std::string version;
  std::vector<std::string> tags;
  std::string description;
  types::EpochMs created_at = 0;

  // Copies the stamp's host id into host_id and its host name into host, each
  // only when not empty; the agent id is never copied. A null header is left
  // alone.
  static void Stamp(Meta* m, const HostStamp& stamp);

  // {"id","name"} always, then "hostId", "host", "version", "tags",
  // "description", "createdEpochMs" when not empty.
  json::Value ToJSON() const;
  // The same members appended to obj (for records that embed the header).
  void AppendJSON(json::Value* obj) const;
};

// A storage volume record. The header's members come first, at the top level
// of the volume's JSON object.
struct Volume : Meta {
  VolumeType type;
  int64_t size_bytes = 0;
  int64_t used_bytes = 0;
  double usage_percent = 0;
  std::string mountpoint;
  std::string compression;
  std::string encryption;
  types::EpochMs last_scrub_at = 0;
  HealthStatus health;
  std::string pool;

  // "sizeBytes" and "usedBytes" always; the other members when not empty.
  json::Value ToJSON() const;
};

// Stamps the header of every volume, in list order.
void StampVolumes(std::vector<Volume>* volumes, const HostStamp& stamp);

// The record of an operation.
struct Task {
  std::string id;
  std::string name;
  std::string action;
  TaskStatus status;
  double progress_percent = 0;
  resource::Ref target;
  types::EpochMs started_at = 0;
  types::EpochMs finished_at = 0;
  std::string actor;
  std::string note;
  std::string error_code;
  std::string error_message;

  // "id", "action", "status" and "target" always (an empty target is
  // {"kind":"","id":""}); the other members when not empty.
  json::Value ToJSON() const;
};

}  // namespace domain
