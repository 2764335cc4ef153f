// What the ZFS service hands the agent framework besides its tools: its
// version, its profile (the defaults and texts the framework would otherwise
// have to know by the name "zfs") and its resource reporter.
#pragma once

#include "agent/identity.h"
#include "agentsvc/profile.h"
#include "agentsvc/runtime.h"

namespace zfsagent {

// The service's only version: -version, the identity, server information
// and health answer all carry it.
inline constexpr const char* kVersion = "0.2.20261001.1";

// The service's name, as the identity, the server name and the default audit
// directory carry it.
inline constexpr const char* kServiceName = "zfs";

// Port 9744, the twelve advertised volume and snapshot tools, the resource
// kinds volume, snapshot and pool, and the storage paragraph of the
// instructions.
agentsvc::ServiceProfile Profile();

// The resource report: pool count, dataset-entry count (file systems,
// volumes and snapshots), snapshot count 0, and the names of the first 8
// dataset entries. Listing failures count as nothing; never logs.
agent::ResourceReport ReportResources(agentsvc::Runtime& rt);

}  // namespace zfsagent
