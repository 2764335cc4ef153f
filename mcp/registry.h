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
extern const base::ErrorKind errUnknownTool;

struct Tool {
  std::string Name;
  std::string Description;
  // A JSON object; absent means the default {"type":"object","properties":{}}.
  std::optional<json::Value> InputSchema;

  // {"name":..,"description":..(omitted when empty),"inputSchema":..(keys sorted)}
  json::Value ToJSON() const;
};

// The raw arguments in, a value (null for "nothing") or an error out.
using ToolHandler = std::function<base::Result<json::Value>(std::string_view rawArgs)>;
using ToolHandlerCtx =
    std::function<base::Result<json::Value>(const Context& ctx, std::string_view rawArgs)>;

struct Resource {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
  json::Value ToJSON() const;
};

struct PromptArg {
  std::string Name;
  std::string Description;
  bool Required = false;
  json::Value ToJSON() const;
};

struct Prompt {
  std::string Name;
  std::string Description;
  std::vector<PromptArg> Arguments;
  json::Value ToJSON() const;
};

using ResourceHandler = std::function<base::Result<std::string>()>;
using PromptHandler =
    std::function<base::Result<std::string>(const std::map<std::string, std::string>& args)>;

// One content block of a tool result.
struct ToolContent {
  std::string Type = "text";
  std::string Text;
  json::Value ToJSON() const;
};

// The result of "tools/call".
struct CallResult {
  std::vector<ToolContent> Content;
  bool IsError = false;
  json::Value ToJSON() const;
};

struct ResourceText {
  std::string text;
  std::string mimeType;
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
  // "unknown tool: <name>" of kind errUnknownTool.
  base::Result<json::Value> CallContext(const Context& ctx, std::string_view name,
                                        std::string_view rawArgs) const;

  std::vector<Resource> ListResources() const;
  base::Result<ResourceText> ReadResource(std::string_view uri) const;
  std::vector<Prompt> ListPrompts() const;
  base::Result<PromptText> GetPrompt(std::string_view name,
                                     const std::optional<std::map<std::string, std::string>>& args) const;
  bool HasResources() const;
  bool HasPrompts() const;

 private:
  friend class RegistryTestPeer;  // fills the resource and prompt tables in tests

  struct registered {
    Tool tool;
    ToolHandler handler;
    ToolHandlerCtx ctxHandler;  // never set by Register
  };
  struct registeredResource {
    Resource res;
    ResourceHandler handler;
  };
  struct registeredPrompt {
    Prompt prompt;
    PromptHandler handler;
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, registered, std::less<>> tools_;                     // guarded by mu_
  std::optional<std::map<std::string, registeredResource, std::less<>>> resources_;  // guarded by mu_
  std::optional<std::map<std::string, registeredPrompt, std::less<>>> prompts_;      // guarded by mu_
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace mcp
