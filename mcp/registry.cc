/*
 * Implements the registry. The ToJSON methods turn the protocol structs into the JSON objects that
 * the list calls return, leaving out empty optional fields. Registry keeps its tool, resource and
 * prompt tables behind one shared_mutex: writers take it exclusively and readers share it. Each
 * call copies the entry's handler out under the lock and invokes it after release. The list
 * methods return copies sorted by key, and for the optional resource and prompt maps an absent
 * table behaves like an empty one.
 */
#include "mcp/registry.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"

namespace mcp {

const base::ErrorKind kUnknownTool{"unknown tool"};

json::Value Tool::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = name;
  if (!description.empty()) v["description"] = description;
  // The key is always present: an absent schema serializes as an empty object.
  v["inputSchema"] = json::SortedKeys(input_schema ? *input_schema : json::Object());
  return v;
}

json::Value Resource::ToJSON() const {
  json::Value v = json::Object();
  v["uri"] = uri;
  v["name"] = name;
  if (!description.empty()) v["description"] = description;
  if (!mime_type.empty()) v["mimeType"] = mime_type;
  return v;
}

json::Value PromptArg::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = name;
  if (!description.empty()) v["description"] = description;
  // A false required is left out rather than written as false.
  if (required) v["required"] = true;
  return v;
}

json::Value Prompt::ToJSON() const {
  json::Value v = json::Object();
  v["name"] = name;
  if (!description.empty()) v["description"] = description;
  if (!arguments.empty()) {
    json::Value args = json::Array();
    for (const auto& a : arguments) args.push_back(a.ToJSON());
    v["arguments"] = std::move(args);
  }
  return v;
}

json::Value ToolContent::ToJSON() const {
  json::Value v = json::Object();
  v["type"] = type;
  if (!text.empty()) v["text"] = text;
  return v;
}

json::Value CallResult::ToJSON() const {
  json::Value v = json::Object();
  json::Value blocks = json::Array();
  for (const auto& c : content) blocks.push_back(c.ToJSON());
  v["content"] = std::move(blocks);
  // isError appears only when true, while content is written even when empty, as [].
  if (is_error) v["isError"] = true;
  return v;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(Tool tool, ToolHandler handler) {
  // The default schema is built before taking the lock, keeping the exclusive section down to the
  // map write.
  if (!tool.input_schema) {
    json::Value schema = json::Object();
    schema["type"] = "object";
    schema["properties"] = json::Object();
    tool.input_schema = std::move(schema);
  }
  std::unique_lock lock(mu_);
  // The name is copied first because in the assignment below the right side, which moves tool, is
  // evaluated before tools_[...]. Reading tool.name there would see a moved-from string.
  std::string name = tool.name;
  tools_[name] = Registered{std::move(tool), std::move(handler), nullptr};
}

std::vector<Tool> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) out.push_back(entry.tool);
  // The map already iterates in byte order of the name; the sort states it.
  std::sort(out.begin(), out.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
  return out;
}

bool Registry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return tools_.find(name) != tools_.end();
}

base::Result<json::Value> Registry::CallContext(const Context& ctx, std::string_view name,
                                                std::string_view raw_args) const {
  ToolHandler handler;
  ToolHandlerCtx ctx_handler;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) {
      // An unknown "foo" gives the message "unknown tool: foo", carrying &kUnknownTool so callers
      // can test the kind by identity.
      return base::Error(std::string(kUnknownTool.name) + ": " + std::string(name), &kUnknownTool);
    }
    // Copying the function objects lets the lock drop before the call, and a concurrent Register
    // that replaces this entry does not touch the copy being run.
    handler = it->second.handler;
    ctx_handler = it->second.ctx_handler;
  }
  if (raw_args.empty() || raw_args == "null") raw_args = "{}";
  // Register stores a null ctx_handler, so tools it registers run through handler, and the context
  // reaches only entries with a ctx_handler set.
  if (ctx_handler) return ctx_handler(ctx, raw_args);
  return handler(raw_args);
}

std::vector<Resource> Registry::ListResources() const {
  std::shared_lock lock(mu_);
  std::vector<Resource> out;
  if (!resources_) return out;
  out.reserve(resources_->size());
  for (const auto& [uri, entry] : *resources_) out.push_back(entry.res);
  std::sort(out.begin(), out.end(), [](const Resource& a, const Resource& b) { return a.uri < b.uri; });
  return out;
}

base::Result<ResourceText> Registry::ReadResource(std::string_view uri) const {
  RegisteredResource entry;
  {
    std::shared_lock lock(mu_);
    // With no table the iterator is a value-initialized placeholder; the !resources_ test below
    // short-circuits before it is ever compared.
    auto it = resources_ ? resources_->find(uri) : decltype(resources_->end()){};
    if (!resources_ || it == resources_->end()) {
      return base::Errorf("unknown resource %q", uri);
    }
    entry = it->second;
  }
  // The resource's MIME type comes from its registration, not from the handler.
  auto text = entry.handler();
  if (!text.ok()) return text.error();
  return ResourceText{std::move(text).value(), entry.res.mime_type};
}

std::vector<Prompt> Registry::ListPrompts() const {
  std::shared_lock lock(mu_);
  std::vector<Prompt> out;
  if (!prompts_) return out;
  out.reserve(prompts_->size());
  for (const auto& [name, entry] : *prompts_) out.push_back(entry.prompt);
  std::sort(out.begin(), out.end(), [](const Prompt& a, const Prompt& b) { return a.name < b.name; });
  return out;
}

base::Result<PromptText> Registry::GetPrompt(
    std::string_view name, const std::optional<std::map<std::string, std::string>>& args) const {
  RegisteredPrompt entry;
  {
    std::shared_lock lock(mu_);
    auto it = prompts_ ? prompts_->find(name) : decltype(prompts_->end()){};
    if (!prompts_ || it == prompts_->end()) return base::Errorf("unknown prompt %q", name);
    entry = it->second;
  }
  for (const auto& a : entry.prompt.arguments) {
    if (!a.required) continue;
    // A required argument counts as missing when it is absent or mapped to the empty string. With
    // no args map at all, the first required argument in declaration order is the one reported.
    bool given = false;
    if (args) {
      auto v = args->find(a.name);
      given = v != args->end() && !v->second.empty();
    }
    if (!given) return base::Errorf("prompt %q requires argument %q", name, a.name);
  }
  // A static empty map lets the handler take a reference even when the caller passed no arguments.
  static const std::map<std::string, std::string> kNone;
  auto text = entry.handler(args ? *args : kNone);
  if (!text.ok()) return text.error();
  return PromptText{std::move(text).value(), entry.prompt.description};
}

bool Registry::HasResources() const {
  std::shared_lock lock(mu_);
  // An absent table and an empty one both answer false.
  return resources_ && !resources_->empty();
}

bool Registry::HasPrompts() const {
  std::shared_lock lock(mu_);
  return prompts_ && !prompts_->empty();
}

}  // namespace mcp
