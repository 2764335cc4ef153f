// The tool registry: the only road from the MCP server to the work an agent
// does. It holds every tool (name, description, argument schema, handler),
// lists them for "tools/list" and runs one for "tools/call". A handler gets
// the raw JSON text of the call's arguments and returns a value or an error;
// it never sees HTTP.
//
// Filled once at start-up, read concurrently afterwards: one reader-writer
// lock guards the tables, and handlers always run after it is released.
// Resources and prompts are part of the protocol but this agent serves none;
// their tables stay empty and every lookup fails.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "mcp/context.h"

namespace mcp {

// Recognises the failure for an unregistered tool by identity.
extern const base::ErrorKind kUnknownTool;

struct Tool {
  std::string name;
  std::string description;
  // A JSON object; absent means the default {"type":"object","properties":{}}.
  std::optional<json::Value> input_schema;

  // {"name":..,"description":..(omitted when empty),"inputSchema":..(keys sorted)}
  json::Value ToJSON() const;
};

// The raw arguments in, a value (null for "nothing") or an error out.
using ToolHandler = std::function<base::Result<json::Value>(std::string_view raw_args)>;
using ToolHandlerCtx =
    std::function<base::Result<json::Value>(const Context& ctx, std::string_view raw_args)>;

struct Resource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;
  json::Value ToJSON() const;
};

struct PromptArg {
  std::string name;
  std::string description;
  bool required = false;
  json::Value ToJSON() const;
};

struct Prompt {
  std::string name;
  std::string description;
  std::vector<PromptArg> arguments;
  json::Value ToJSON() const;
};

using ResourceHandler = std::function<base::Result<std::string>()>;
using PromptHandler =
    std::function<base::Result<std::string>(const std::map<std::string, std::string>& args)>;

// One content block of a tool result.
struct ToolContent {
  std::string type = "text";
  std::string text;
  json::Value ToJSON() const;
};

// The result of "tools/call".
struct CallResult {
  std::vector<ToolContent> content;
  bool is_error = false;
  json::Value ToJSON() const;
};

struct ResourceText {
  std::string text;
  std::string mime_type;
};

struct PromptText {
  std::string text;
  std::string description;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers (or silently replaces) the tool of that name. Never fails.
  void Register(Tool tool, ToolHandler handler);

  // Every tool, sorted by name (bytewise); empty, never absent.
  std::vector<Tool> List() const;
  bool Has(std::string_view name) const;
  // Runs the tool with the raw arguments ("", "null" become "{}"); the
  // handler's value and error come back unchanged. An unknown name fails with
  // "unknown tool: <name>" of kind kUnknownTool.
  base::Result<json::Value> CallContext(const Context& ctx, std::string_view name,
                                        std::string_view raw_args) const;

  std::vector<Resource> ListResources() const;
  base::Result<ResourceText> ReadResource(std::string_view uri) const;
  std::vector<Prompt> ListPrompts() const;
  base::Result<PromptText> GetPrompt(std::string_view name,
                                     const std::optional<std::map<std::string, std::string>>& args) const;
  bool HasResources() const;
  bool HasPrompts() const;

 private:
  friend class RegistryTestPeer;  // fills the resource and prompt tables in tests

  struct Registered {
    Tool tool;
    ToolHandler handler;
    ToolHandlerCtx ctx_handler;  // never set by Register
  };
  struct RegisteredResource {
    Resource res;
    ResourceHandler handler;
  };
  struct RegisteredPrompt {
    Prompt prompt;
    PromptHandler handler;
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, Registered, std::less<>> tools_;                     // guarded by mu_
  std::optional<std::map<std::string, RegisteredResource, std::less<>>> resources_;  // guarded by mu_
  std::optional<std::map<std::string, RegisteredPrompt, std::less<>>> prompts_;      // guarded by mu_
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace mcp
