// The records of the pool and dataset listings, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/domain.h"
#include "json/json.h"

namespace zfs {

// "filesystem", "volume" or "unknown".
using DatasetKind = std::string;

// One pool as the pool listing reports it. Every member is always written.
struct Pool {
  std::string name;
  domain::HealthStatus health;
  uint64_t size = 0;
  uint64_t alloc = 0;
  uint64_t free = 0;
  std::string state;  // the library's text unchanged; "UNKNOWN" when it gave none

  json::Value ToJSON() const;
  bool operator==(const Pool&) const = default;
};

// One file system or volume of the detail listing.
struct Dataset {
  std::string name;
  DatasetKind kind;
  uint64_t used_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t referenced_bytes = 0;
  std::optional<uint64_t> quota_bytes;  // file systems with a quota only; null otherwise
  std::string mountpoint;               // file systems only; left out when empty
  std::string compression;
  std::string encryption;
  std::string origin;  // the snapshot a clone was made from; left out when empty

  json::Value ToJSON() const;
  bool operator==(const Dataset&) const = default;
};

// A pool the detail listing could not read, and why.
struct UnreadPool {
  std::string pool;
  std::string state;
  std::string detail;

  json::Value ToJSON() const;
  bool operator==(const UnreadPool&) const = default;
};

// The detail listing's answer. Both lists are always written, [] when empty;
// Complete is true exactly when Unread is empty.
struct DatasetListing {
  std::vector<Dataset> datasets;
  std::vector<UnreadPool> unread;
  bool complete = false;

  json::Value ToJSON() const;
};

struct Snapshot {
  std::string name;  // full name, dataset@snap

  json::Value ToJSON() const;
  bool operator==(const Snapshot&) const = default;
};

}  // namespace zfs
