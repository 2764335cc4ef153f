// The JSON-RPC method switch: a decoded request and the context admission
// gave it in, an answer out. It knows the tools (through the registry) and
// the audit hook, and nothing of HTTP or sessions, so it is tested without
// either.
//
// Dispatch runs on every request's worker at once. Every tools/call that
// names a tool passes a gate from before the tool is looked up until its
// audit record is written; the server's shut-down closes the gate and then
// waits on it, so that the trail is closed only after the last record.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/gate.h"
#include "mcp/call_auditor.h"
#include "mcp/context.h"
#include "mcp/registry.h"
#include "mcp/rpc.h"

namespace mcp {

class Dispatcher {
 public:
  // server_info is the "serverInfo" of initialize; its "instructions", when
  // not blank, replace the default instructions.
  Dispatcher(std::shared_ptr<Registry> tools, std::map<std::string, std::string> server_info,
             CallAuditor auditor);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The answer to one request under the session's protocol revision. For a
  // notification the caller drops the answer; initialize echoes proto.
  RPCResponse Dispatch(const Context& ctx, const RPCRequest& req, std::string_view proto);

  // Refuses every later tool call with "mcp: server is shutting down" (the
  // call changes nothing and leaves no record).
  void RefuseToolCalls();
  // After RefuseToolCalls: blocks until every tool call admitted before it
  // has returned and written its audit record.
  void WaitForToolCalls();

 private:
  RPCResponse CallTool(const Context& ctx, const RPCRequest& req);

  const std::shared_ptr<Registry> tools_;
  const std::map<std::string, std::string> server_info_;
  const CallAuditor auditor_;
  base::Gate tool_calls_;
};

}  // namespace mcp
