// The handlers of the six tools that only read the host: pool.list,
// dataset.list, volume.list, volume.get, snapshot.list and volume.preflight.
// The listings go through hostsys/zfs/listing.h and answer inside the
// runtime's inventory envelope. Handlers keep no state and never log; they
// close over the runtime, which must outlive them.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "agent/identity.h"
#include "agentsvc/runtime.h"
#include "base/error.h"
#include "hostsys/zfs/records.h"
#include "json/json.h"
#include "mcp/registry.h"

namespace zfsagent {

// Recognises the failure of volume.get for a name that matched no record.
extern const base::ErrorKind kNotFound;
// "not found: " followed by the name.
base::Error ErrNotFound(std::string_view name);

// The answer of dataset.list: the inventory envelope's members at the top
// level, then "unread" and "complete". All twelve members always written.
struct DatasetListAnswer {
  agent::InventoryEnvelope envelope;
  std::vector<zfs::UnreadPool> unread;
  bool complete = false;

  json::Value ToJSON() const;
};

using DatasetLister = std::function<base::Result<zfs::DatasetListing>()>;

mcp::ToolHandler PoolListHandler(agentsvc::Runtime& rt);
// lister: zfs::ListDatasetDetails, or a stand-in in tests.
mcp::ToolHandler DatasetListHandler(agentsvc::Runtime& rt, DatasetLister lister);
mcp::ToolHandler VolumeListHandler(agentsvc::Runtime& rt);
mcp::ToolHandler VolumeGetHandler(agentsvc::Runtime& rt);
mcp::ToolHandler SnapshotListHandler(agentsvc::Runtime& rt);
mcp::ToolHandler PreflightHandler(agentsvc::Runtime& rt);

}  // namespace zfsagent
