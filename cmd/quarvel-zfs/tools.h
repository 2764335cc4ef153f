// The ZFS service's tools, in one table: each row holds a tool's name, the
// description and input schema that tools/list shows (what MCP clients and
// the AI agents behind them read), and how its handler is made. Adding a tool
// is adding a row (and, if it is to be advertised, its name to the service's
// capabilities in service.cc).
//
// The read-only handlers are in listing_tools.h, the change and stream
// handlers share the one template of change_tools.h. Handlers close over the
// runtime, which must outlive the registry. This library picks no ZFS shim:
// the agent links the real one, tests the fake.
#pragma once

#include "agentsvc/runtime.h"
#include "base/error.h"
#include "mcp/registry.h"

namespace zfsagent {

// Registers the fifteen ZFS tools in the table's order. Never fails.
base::Status RegisterTools(agentsvc::Runtime& rt, mcp::Registry& registry);

}  // namespace zfsagent
