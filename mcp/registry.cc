#include "mcp/registry.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"

namespace mcp {

const base::ErrorKind errUnknownTool{"unknown tool"};

json::Value Tool::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = Name;
  if (!Description.empty()) v["description"] = Description;
  v["inputSchema"] = json::SortedKeys(InputSchema ? *InputSchema : json::Object());
  return v;
}

json::Value Resource::ToJSON() const {
  json::Value v = json::Object();
  v["uri"] = URI;
  v["name"] = Name;
  if (!Description.empty()) v["description"] = Description;
  if (!MimeType.empty()) v["mimeType"] = MimeType;
  return v;
}

json::Value PromptArg::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = Name;
  if (!Description.empty()) v["description"] = Description;
  if (Required) v["required"] = true;
  return v;
}

json::Value Prompt::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = Name;
  if (!Description.empty()) v["description"] = Description;
  if (!Arguments.empty()) {
    json::Value args = json::Array();
    for (const auto& a : Arguments) args.push_back(a.ToJSON());
    v["arguments"] = std::move(args);
  }
  return v;
}

json::Value ToolContent::ToJSON() const {
  json::Value v = json::Object();
  v["type"] = Type;
  if (!Text.empty()) v["text"] = Text;
  return v;
}

json::Value CallResult::ToJSON() const {
  json::Value v = json::Object();
  json::Value content = json::Array();
  for (const auto& c : Content) content.push_back(c.ToJSON());
  v["content"] = std::move(content);
  if (IsError) v["isError"] = true;
  return v;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(Tool tool, ToolHandler handler) {
  if (!tool.InputSchema) {
    json::Value schema = json::Object();
    schema["type"] = "object";
    schema["properties"] = json::Object();
    tool.InputSchema = std::move(schema);
  }
  std::unique_lock lock(mu_);
  std::string name = tool.Name;
  tools_[name] = registered{std::move(tool), std::move(handler), nullptr};
}

std::vector<Tool> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) out.push_back(entry.tool);
  // The map already iterates in byte order of the name; the sort states it.
  std::sort(out.begin(), out.end(), [](const Tool& a, const Tool& b) { return a.Name < b.Name; });
  return out;
}

bool Registry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return tools_.find(name) != tools_.end();
}

base::Result<json::Value> Registry::CallContext(const Context& ctx, std::string_view name,
                                                std::string_view rawArgs) const {
  ToolHandler handler;
  ToolHandlerCtx ctxHandler;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) {
      return base::Error(std::string(errUnknownTool.name) + ": " + std::string(name), &errUnknownTool);
    }
    handler = it->second.handler;
    ctxHandler = it->second.ctxHandler;
  }
  if (rawArgs.empty() || rawArgs == "null") rawArgs = "{}";
  if (ctxHandler) return ctxHandler(ctx, rawArgs);
  return handler(rawArgs);
}

std::vector<Resource> Registry::ListResources() const {
  std::shared_lock lock(mu_);
  std::vector<Resource> out;
  if (!resources_) return out;
  out.reserve(resources_->size());
  for (const auto& [uri, entry] : *resources_) out.push_back(entry.res);
  std::sort(out.begin(), out.end(), [](const Resource& a, const Resource& b) { return a.URI < b.URI; });
  return out;
}

base::Result<ResourceText> Registry::ReadResource(std::string_view uri) const {
  registeredResource entry;
  {
    std::shared_lock lock(mu_);
    auto it = resources_ ? resources_->find(uri) : decltype(resources_->end()){};
    if (!resources_ || it == resources_->end()) {
      return base::Errorf("unknown resource %q", uri);
    }
    entry = it->second;
  }
  auto text = entry.handler();
  if (!text.ok()) return text.error();
  return ResourceText{std::move(text).value(), entry.res.MimeType};
}

std::vector<Prompt> Registry::ListPrompts() const {
  std::shared_lock lock(mu_);
  std::vector<Prompt> out;
  if (!prompts_) return out;
  out.reserve(prompts_->size());
  for (const auto& [name, entry] : *prompts_) out.push_back(entry.prompt);
  std::sort(out.begin(), out.end(), [](const Prompt& a, const Prompt& b) { return a.Name < b.Name; });
  return out;
}

base::Result<PromptText> Registry::GetPrompt(
    std::string_view name, const std::optional<std::map<std::string, std::string>>& args) const {
  registeredPrompt entry;
  {
    std::shared_lock lock(mu_);
    auto it = prompts_ ? prompts_->find(name) : decltype(prompts_->end()){};
    if (!prompts_ || it == prompts_->end()) return base::Errorf("unknown prompt %q", name);
    entry = it->second;
  }
  for (const auto& a : entry.prompt.Arguments) {
    if (!a.Required) continue;
    bool given = false;
    if (args) {
      auto v = args->find(a.Name);
      given = v != args->end() && !v->second.empty();
    }
    if (!given) return base::Errorf("prompt %q requires argument %q", name, a.Name);
  }
  static const std::map<std::string, std::string> kNone;
  auto text = entry.handler(args ? *args : kNone);
  if (!text.ok()) return text.error();
  return PromptText{std::move(text).value(), entry.prompt.Description};
}

bool Registry::HasResources() const {
  std::shared_lock lock(mu_);
  return resources_ && !resources_->empty();
}

bool Registry::HasPrompts() const {
  std::shared_lock lock(mu_);
  return prompts_ && !prompts_->empty();
}

}  // namespace mcp
