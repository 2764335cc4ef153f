// What the ZFS service hands the agent framework besides its tools and its
// resource reporter: its name and its profile (the defaults and texts the
// framework would otherwise have to know by the name "zfs").
#pragma once

#include "agentsvc/profile.h"

namespace zfsagent {

// The service's name, as the identity, the server name and the default audit
// directory carry it.
inline constexpr const char* kServiceName = "zfs";

// Port 9744, the twelve advertised volume and snapshot tools, the resource
// kinds volume, snapshot and pool, and the storage paragraph of the
// instructions.
agentsvc::ServiceProfile Profile();

}  // namespace zfsagent
