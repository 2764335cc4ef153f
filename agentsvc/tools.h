// The five tools every host agent serves besides its service's own:
// agent.ping, agent.health, agent.heartbeat, agent.identity, agent.register,
// and the "instructions" text of the MCP server information.
//
// The handlers ignore their arguments and never fail. Only heartbeat,
// identity and register ask the service's reporter for a fresh report, once
// per call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agentsvc/runtime.h"
#include "json/json.h"
#include "mcp/registry.h"

namespace agentsvc {

// The description each built-in tool is registered with.
extern const char* const kPingDescription;
extern const char* const kHealthDescription;
extern const char* const kHeartbeatDescription;
extern const char* const kIdentityDescription;
extern const char* const kRegisterDescription;

json::Value Ping(Runtime& rt);
json::Value Health(Runtime& rt, std::string_view service, std::string_view version);
json::Value HeartbeatTool(Runtime& rt);
json::Value IdentityTool(Runtime& rt);
json::Value Register(Runtime& rt);

// Registers the five tools in the order above, each with a fresh
// EmptyObjectSchema; the handlers keep the runtime alive.
void RegisterAgentTools(const std::shared_ptr<Runtime>& rt, mcp::Registry& registry,
                        const std::string& service, const std::string& version);

// The server's "instructions": the common paragraph, then the service's own
// (ServiceProfile::Instructions) as it is.
std::string ServiceInstructions(std::string_view service_paragraph);

}  // namespace agentsvc
