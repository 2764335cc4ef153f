#include "agentsvc/schema.h"

namespace agentsvc {
namespace {

json::Value ArgsOrEmpty(const json::Value& args) { return args.is_null() ? json::Object() : args; }

}  // namespace

json::Value EmptyObjectSchema() {
  json::Value s = json::Object();
  s["additionalProperties"] = false;
  s["properties"] = json::Object();
  s["type"] = "object";
  return s;
}

json::Value ObjectSchema(json::Value properties, const std::vector<std::string>& required) {
  json::Value s = json::Object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = json::FromStrings(required);
  return json::SortedKeys(s);
}

json::Value PropString(std::string_view description) {
  json::Value s = json::Object();
  s["description"] = std::string(description);
  s["type"] = "string";
  return s;
}

json::Value IDSchemaFor(std::string_view title, std::string_view help) {
  json::Value props = json::Object();
  props["id"] = PropString(std::string(title) + " \u2014 " + std::string(help));
  return ObjectSchema(std::move(props), {"id"});
}

json::Value Param::renderProp() const {
  json::Value p = json::Object();
  p["type"] = Type.empty() ? "string" : Type;
  if (!Title.empty()) p["title"] = Title;
  const bool withHelp = !Enum.empty() && EnumHelp.has_value();
  std::string description = Help;
  if (withHelp) {
    description.clear();
    if (!Help.empty()) description = Help + "\n";
    description += "Allowed values:";
    for (const auto& value : Enum) {
      description += "\n\u2022 " + value;
      const auto it = EnumHelp->find(value);
      if (it != EnumHelp->end() && !it->second.empty()) description += " \u2014 " + it->second;
    }
  }
  if (!description.empty()) p["description"] = description;
  if (!Enum.empty()) p["enum"] = json::FromStrings(Enum);
  if (withHelp) {
    json::Value descriptions = json::Array();
    for (const auto& value : Enum) {
      const auto it = EnumHelp->find(value);
      descriptions.push_back(it != EnumHelp->end() ? it->second : "");
    }
    p["x-enumDescriptions"] = std::move(descriptions);
    p["x-enumHelp"] = json::FromMap(*EnumHelp);
  }
  if (Default) p["default"] = *Default;
  return json::SortedKeys(p);
}

json::Value Spec::RenderSchema() const {
  if (Params.empty()) return EmptyObjectSchema();
  std::map<std::string, json::Value> props;  // a later parameter of one name wins
  std::vector<std::string> required;
  for (const auto& p : Params) {
    props[p.Name] = p.renderProp();
    if (p.Required) required.push_back(p.Name);
  }
  json::Value properties = json::Object();
  for (auto& [name, prop] : props) properties[name] = std::move(prop);
  json::Value s = ObjectSchema(std::move(properties), required);
  if (!Examples.empty()) {
    json::Value examples = json::Array();
    json::Value xExamples = json::Array();
    for (const auto& e : Examples) {
      examples.push_back(ArgsOrEmpty(e.Args));
      json::Value x = json::Object();
      x["title"] = e.Title;
      x["arguments"] = ArgsOrEmpty(e.Args);
      xExamples.push_back(std::move(x));
    }
    s["examples"] = std::move(examples);
    s["x-examples"] = std::move(xExamples);
  }
  return json::SortedKeys(s);
}

Spec PreflightSpec(const std::string& noun, const std::vector<std::string>& actions,
                   const std::optional<std::map<std::string, std::string>>& help,
                   mcp::ToolHandler handler) {
  Spec s;
  s.Name = noun + ".preflight";
  s.Summary = "Go/no-go check before a " + noun + " lifecycle action (Quarvel Rule #8).";
  s.When =
      "Call this right before create/start/stop/delete when you want the agent to validate the "
      "plan. Not required for exploratory list/get, but useful in automation.";
  s.Steps = "1) Set action to what you plan to do next (dropdown).\n2) Set id only if that action "
            "targets one " + noun + " (get/start/stop/delete).\n" +
            "3) Leave id empty for list or create.\n" + "4) id is the " + noun + " name from " +
            noun + ".list \u2014 not a random UUID.";

  Param action;
  action.Name = "action";
  action.Title = "Planned action";
  action.Help =
      "The lifecycle step you are about to run after this check. This is not the preflight name "
      "\u2014 pick start if you will call " + noun + ".start next.";
  action.Type = "string";
  action.Required = true;
  action.Enum = actions;
  action.EnumHelp = help ? *help : std::map<std::string, std::string>{};
  // An empty action list has no first entry to default to; it gets no default.
  if (!actions.empty()) action.Default = json::Value(actions.front());

  Param id;
  id.Name = "id";
  id.Title = noun + " name";
  id.Help = "Name of the " + noun + " this action targets. Copy from " + noun +
            ".list (prefer name over jid). Leave blank when action is list or create. Example: "
            "\"web01\".";
  id.Type = "string";
  s.Params = {action, id};

  auto args = [](const char* act, bool withID) {
    json::Value a = json::Object();
    a["action"] = act;
    if (withID) a["id"] = "web01";
    return a;
  };
  s.Examples.push_back({"Before listing (no id)", args("list", false)});
  bool hasStop = false;
  for (const auto& a : actions) hasStop = hasStop || a == "stop";
  if (hasStop) {
    s.Examples.push_back({"Before stop", args("stop", true)});
    s.Examples.push_back({"Before start", args("start", true)});
    s.Examples.push_back({"Before delete", args("delete", true)});
  }
  s.Next = {noun + ".<action you chose>"};
  s.Handler = std::move(handler);
  return s;
}

json::Value PreflightSchema(const std::string& noun, const std::vector<std::string>& actions) {
  return PreflightSpec(noun, actions, std::nullopt, handlerNotSet).RenderSchema();
}

base::Result<json::Value> handlerNotSet(std::string_view /*rawArgs*/) {
  return base::Error("handler not set");
}

}  // namespace agentsvc
