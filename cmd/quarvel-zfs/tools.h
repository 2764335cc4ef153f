// The ZFS service's own tools and its resource reporter.
//
// registerTools puts the fifteen ZFS tools on the registry after the five
// built-in agent tools. The listing tools read the host through
// hostsys/zfs/listing.h; the change and stream tools make one call into
// hostsys/zfs/changes.h, whose mutation gate decides whether anything may
// change, and answer a task record of status "accepted" once the work is
// done; volume.send never writes into the runtime's OwnFiles. Handlers keep
// no state and never log; they close over the runtime, which must outlive
// the registry.
//
// This library picks no shim: the agent links the real one, tests the fake.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/identity.h"
#include "agentsvc/runtime.h"
#include "base/error.h"
#include "hostsys/zfs/records.h"
#include "json/json.h"
#include "mcp/registry.h"

namespace zfsagent {

// The service's only version: -version, the identity, server information
// and health answer all carry it.
inline constexpr const char* kVersion = "0.2.20261001.1";

// Registers the fifteen ZFS tools in their fixed order. Never fails.
base::Status registerTools(agentsvc::Runtime& rt, mcp::Registry& registry);

// The resource report: pool count, dataset-entry count (file systems,
// volumes and snapshots), snapshot count 0, and the names of the first 8
// dataset entries. Listing failures count as nothing; never logs.
agent::ResourceReport reportResources(agentsvc::Runtime& rt);

// Recognises the failure of volume.get for a name that matched no record.
extern const base::ErrorKind kNotFound;
// "not found: " followed by the name.
base::Error errNotFound(std::string_view name);

// The answer of dataset.list: the inventory envelope's members at the top
// level, then "unread" and "complete". All twelve members always written.
struct datasetListAnswer {
  agent::InventoryEnvelope Envelope;
  std::vector<zfs::UnreadPool> Unread;
  bool Complete = false;

  json::Value ToJSON() const;
};

using DatasetLister = std::function<base::Result<zfs::DatasetListing>()>;

// Handler factories: each handler closes over the runtime.
mcp::ToolHandler poolListHandler(agentsvc::Runtime& rt);
mcp::ToolHandler datasetListHandler(agentsvc::Runtime& rt, DatasetLister lister);
mcp::ToolHandler volumeListHandler(agentsvc::Runtime& rt);
mcp::ToolHandler volumeGetHandler(agentsvc::Runtime& rt);
mcp::ToolHandler snapshotListHandler(agentsvc::Runtime& rt);
mcp::ToolHandler preflightHandler(agentsvc::Runtime& rt);

mcp::ToolHandler volumeCreateHandler(agentsvc::Runtime& rt);
mcp::ToolHandler volumeCloneHandler(agentsvc::Runtime& rt);
mcp::ToolHandler volumePromoteHandler(agentsvc::Runtime& rt);
mcp::ToolHandler volumeRollbackHandler(agentsvc::Runtime& rt);
mcp::ToolHandler volumeSendHandler(agentsvc::Runtime& rt);
mcp::ToolHandler volumeReceiveHandler(agentsvc::Runtime& rt);
mcp::ToolHandler volumeDeleteHandler(agentsvc::Runtime& rt);
mcp::ToolHandler snapshotCreateHandler(agentsvc::Runtime& rt);
mcp::ToolHandler snapshotDeleteHandler(agentsvc::Runtime& rt);

}  // namespace zfsagent
