/*
 * Answers one decoded JSON-RPC request. Dispatch switches on the exact, case-sensitive method
 * name, builds each result as a JSON object, and hands tools/call to CallTool. Params arrive as
 * raw JSON text and are read member by member through ParamMembers and TextMember, so missing,
 * null or non-object params all end in the same -32602 answer. CallTool brackets the lookup, the
 * call and its audit record with the tool_calls_ gate, which RefuseToolCalls closes and
 * WaitForToolCalls drains.
 */
#include "mcp/dispatcher.h"

#include <optional>
#include <utility>
#include <vector>

#include "json/json.h"

namespace mcp {

namespace {

constexpr std::string_view kDefaultInstructions =
    "Quarvel host agent. Call tools/list, then agent.ping. Use *.list tools to discover resource "
    "names/ids before get/start/stop/delete. Each tool description explains arguments, enums, and "
    "the recommended workflow.";

json::Value OkResult() {
  json::Value v = json::Object();
  v["ok"] = true;
  return v;
}


// The members of a method's params; nullopt when there are none to read
// (params absent, or not an object).
std::optional<std::vector<json::RawMember>> ParamMembers(std::string_view params) {
  // Empty text means the request carried no params at all.
  if (params.empty()) return std::nullopt;
  auto members = json::ParseRawMembers(params);
  if (!members.ok()) return std::nullopt;
  return std::move(*members);
}

// Reads the text member key into out; false when it is present but not a text.
bool TextMember(const std::vector<json::RawMember>& members, std::string_view key,
                std::string& out) {
  auto raw = json::RawField(members, key);
  // An absent key counts as success and leaves out untouched, so callers also test out for
  // emptiness: {} and {"name":""} both end as "name required".
  return !raw || ReadText(*raw, out).ok();
}

json::Value ToolText(std::string text, bool is_error) {
  CallResult r;
  r.content.push_back(ToolContent{"text", std::move(text)});
  r.is_error = is_error;
  return r.ToJSON();
}

json::Value ErrorText(std::string_view msg) {
  json::Value v = json::Object();
  v["error"] = std::string(msg);
  return v;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<Registry> tools,
                       std::map<std::string, std::string> server_info, CallAuditor auditor)
    : tools_(tools ? std::move(tools) : NewRegistry()),
      server_info_(std::move(server_info)),
      auditor_(std::move(auditor)) {}

RPCResponse Dispatcher::Dispatch(const Context& ctx, const RPCRequest& req,
                                  std::string_view proto) {
  RPCResponse resp;
  resp.id = req.id;
  const std::string& m = req.method;
  auto invalid = [&](std::string msg) {
    resp.error = RPCError{-32602, std::move(msg)};
    return resp;
  };

  if (m == "ping") {
    resp.result = OkResult();
  } else if (m == "initialize") {
    std::string instructions(kDefaultInstructions);
    // A non-empty instructions entry in server_info replaces the default. It still appears inside
    // serverInfo as well, because the whole map is sent there.
    if (auto it = server_info_.find("instructions"); it != server_info_.end() && !it->second.empty()) {
      instructions = it->second;
    }
    json::Value caps = json::Object();
    // prompts and resources are advertised only when the registry holds some; tools is always
    // advertised.
    if (tools_->HasPrompts()) caps["prompts"] = json::Object();
    if (tools_->HasResources()) caps["resources"] = json::Object();
    caps["tools"] = json::Object();
    json::Value result = json::Object();
    result["capabilities"] = std::move(caps);
    result["instructions"] = instructions;
    // The session's protocol revision is echoed, not the one in the client's params.
    result["protocolVersion"] = std::string(proto);
    result["serverInfo"] = json::FromMap(server_info_);
    resp.result = std::move(result);
  } else if (m == "initialized" || m == "notifications/initialized") {
    // A notification (no id, or a null id) gets an empty response, which the caller drops. With an
    // id, the client gets {"ok":true}.
    if (req.id.empty() || req.id == "null") return RPCResponse{};
    resp.result = OkResult();
  } else if (m == "tools/list") {
    json::Value tools = json::Array();
    for (const auto& t : tools_->List()) tools.push_back(t.ToJSON());
    json::Value result = json::Object();
    result["tools"] = std::move(tools);
    resp.result = std::move(result);
  } else if (m == "tools/call") {
    return CallTool(ctx, req);
  } else if (m == "resources/list") {
    json::Value list = json::Array();
    for (const auto& r : tools_->ListResources()) list.push_back(r.ToJSON());
    json::Value result = json::Object();
    result["resources"] = std::move(list);
    resp.result = std::move(result);
  } else if (m == "resources/read") {
    std::string uri;
    auto members = ParamMembers(req.params);
    if (!members || !TextMember(*members, "uri", uri) || uri.empty()) {
      return invalid("uri required");
    }
    auto res = tools_->ReadResource(uri);
    if (!res.ok()) return invalid(res.error().message());
    json::Value content = json::Object();
    content["mimeType"] = res->mime_type;
    content["text"] = res->text;
    content["uri"] = uri;
    json::Value result = json::Object();
    result["contents"] = json::Array();
    result["contents"].push_back(std::move(content));
    resp.result = std::move(result);
  } else if (m == "prompts/list") {
    json::Value list = json::Array();
    for (const auto& p : tools_->ListPrompts()) list.push_back(p.ToJSON());
    json::Value result = json::Object();
    result["prompts"] = std::move(list);
    resp.result = std::move(result);
  } else if (m == "prompts/get") {
    std::string name;
    std::optional<std::map<std::string, std::string>> args;
    auto members = ParamMembers(req.params);
    bool ok = members && TextMember(*members, "name", name);
    // arguments is read only when the name was readable. It is parsed and wrapped in a one-member
    // object so that ReadField can fill the optional string map. A value that is not a string, as
    // in {"a":1}, turns ok false, and the answer is "name required".
    if (auto raw = ok ? json::RawField(*members, "arguments") : std::nullopt) {
      auto v = json::Parse(*raw);
      ok = v.ok();
      if (ok) {
        json::Value holder = json::Object();
        holder["arguments"] = std::move(*v);
        ok = json::ReadField(holder, "arguments", args).ok();
      }
    }
    if (!ok || name.empty()) return invalid("name required");
    auto p = tools_->GetPrompt(name, args);
    if (!p.ok()) return invalid(p.error().message());
    json::Value content = json::Object();
    content["text"] = p->text;
    content["type"] = "text";
    json::Value msg = json::Object();
    msg["content"] = std::move(content);
    msg["role"] = "user";
    json::Value result = json::Object();
    result["description"] = p->description;
    result["messages"] = json::Array();
    result["messages"].push_back(std::move(msg));
    resp.result = std::move(result);
  } else {
    // -32601 is JSON-RPC's method-not-found code. The message carries the method as sent, so an
    // absent method gives "unknown method: ".
    resp.error = RPCError{-32601, "unknown method: " + m};
  }
  return resp;
}

RPCResponse Dispatcher::CallTool(const Context& ctx, const RPCRequest& req) {
  RPCResponse resp;
  resp.id = req.id;
  auto invalid = [&](std::string msg) {
    resp.error = RPCError{-32602, std::move(msg)};
    return resp;
  };
  std::string name;
  std::string args;
  auto members = ParamMembers(req.params);
  if (!members || !TextMember(*members, "name", name) || name.empty()) {
    return invalid("name required");
  }
  // Absent arguments leave args empty; present ones are passed on as their raw, unparsed text.
  if (auto raw = json::RawField(*members, "arguments")) args = std::string(*raw);
  // A shut-down has begun: the trail is about to close, so no tool may
  // start (the call changes nothing and leaves no record).
  if (!tool_calls_.Enter()) {
    resp.error = RPCError{-32000, "mcp: server is shutting down"};
    return resp;
  }
  // Leaves the gate on every return below, so each admitted call is counted until its audit record
  // is written and the response is built.
  struct Leave {
    base::Gate& gate;
    ~Leave() { gate.Leave(); }
  } leave{tool_calls_};
  if (!tools_->Has(name)) {
    // An unknown name is recorded as denied and answered with -32602; it never reaches the
    // registry's call.
    auditor_.Record(ctx, name, args, "denied", "unknown tool");
    return invalid("Unknown tool: " + name);
  }
  auto value = tools_->CallContext(ctx, name, args);
  if (!value.ok()) {
    auditor_.Record(ctx, name, args, "failure", value.error().message());
    // A tool's own error becomes a tool result with isError set, not a JSON-RPC error; its text is
    // {"error": message} written as JSON.
    resp.result = ToolText(json::Write(ErrorText(value.error().message())), true);
    return resp;
  }
  // Success is recorded before encoding, so a value that then fails to encode stays recorded as
  // success while the client gets isError.
  auditor_.Record(ctx, name, args, "success", "");
  auto enc = json::Encode(*value);
  if (!enc.ok()) {
    resp.result = ToolText(
        json::Write(ErrorText("tool " + name + " returned a value that cannot be encoded: " +
                              enc.error().message())),
        true);
    return resp;
  }
  resp.result = ToolText(std::move(enc).value(), false);
  return resp;
}

void Dispatcher::RefuseToolCalls() { tool_calls_.Close(); }

void Dispatcher::WaitForToolCalls() { tool_calls_.Wait(); }

}  // namespace mcp
