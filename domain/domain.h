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
  std::string HostID;
  std::string Hostname;
  std::string AgentID;
};

// The common header of a domain record.
struct Meta {
  std::string ID;
  std::string Name;
  std::string HostID;
  std::string Host;
  std::string Version;
  std::vector<std::string> Tags;
  std::string Description;
  types::EpochMs CreatedAt = 0;

  // Copies the stamp's host id into HostID and its host name into Host, each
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
  VolumeType Type;
  int64_t SizeBytes = 0;
  int64_t UsedBytes = 0;
  double UsagePercent = 0;
  std::string Mountpoint;
  std::string Compression;
  std::string Encryption;
  types::EpochMs LastScrubAt = 0;
  HealthStatus Health;
  std::string Pool;

  // "sizeBytes" and "usedBytes" always; the other members when not empty.
  json::Value ToJSON() const;
};

// Stamps the header of every volume, in list order.
void StampVolumes(std::vector<Volume>* volumes, const HostStamp& stamp);

// The record of an operation.
struct Task {
  std::string ID;
  std::string Name;
  std::string Action;
  TaskStatus Status;
  double ProgressPercent = 0;
  resource::Ref Target;
  types::EpochMs StartedAt = 0;
  types::EpochMs FinishedAt = 0;
  std::string Actor;
  std::string Note;
  std::string ErrorCode;
  std::string ErrorMessage;

  // "id", "action", "status" and "target" always (an empty target is
  // {"kind":"","id":""}); the other members when not empty.
  json::Value ToJSON() const;
};

}  // namespace domain
