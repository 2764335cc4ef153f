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
  std::string Name;
  domain::HealthStatus Health;
  uint64_t Size = 0;
  uint64_t Alloc = 0;
  uint64_t Free = 0;
  std::string State;  // the library's text unchanged; "UNKNOWN" when it gave none

  json::Value ToJSON() const;
  bool operator==(const Pool&) const = default;
};

// One file system or volume of the detail listing.
struct Dataset {
  std::string Name;
  DatasetKind Kind;
  uint64_t UsedBytes = 0;
  uint64_t AvailableBytes = 0;
  uint64_t ReferencedBytes = 0;
  std::optional<uint64_t> QuotaBytes;  // file systems with a quota only; null otherwise
  std::string Mountpoint;              // file systems only; left out when empty
  std::string Compression;
  std::string Encryption;
  std::string Origin;  // the snapshot a clone was made from; left out when empty

  json::Value ToJSON() const;
  bool operator==(const Dataset&) const = default;
};

// A pool the detail listing could not read, and why.
struct UnreadPool {
  std::string Pool;
  std::string State;
  std::string Detail;

  json::Value ToJSON() const;
  bool operator==(const UnreadPool&) const = default;
};

// The detail listing's answer. Both lists are always written, [] when empty;
// Complete is true exactly when Unread is empty.
struct DatasetListing {
  std::vector<Dataset> Datasets;
  std::vector<UnreadPool> Unread;
  bool Complete = false;

  json::Value ToJSON() const;
};

struct Snapshot {
  std::string Name;  // full name, dataset@snap

  json::Value ToJSON() const;
  bool operator==(const Snapshot&) const = default;
};

}  // namespace zfs
