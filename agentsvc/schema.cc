/*
 * Builds JSON Schemas for tool inputs, either directly or by rendering Spec records whose Params
 * each render one property. RenderSchema collects the properties and required names, hands them to
 * ObjectSchema and adds the example calls. SortedKeys is applied to each object built.
 * PreflightSpec fills a Spec for one preflight tool from a noun and its action list, and
 * PreflightSchema renders that spec with a placeholder handler.
 */
#include "agentsvc/schema.h"

namespace agentsvc {
namespace {

// Example args of null render as {} in both examples and x-examples.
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

json::Value Param::RenderProp() const {
  json::Value p = json::Object();
  p["type"] = type.empty() ? "string" : type;
  if (!title.empty()) p["title"] = title;
  // Both conditions are needed: help without values has nothing to list, and values without a help
  // map render as a plain enum with no bullet list.
  const bool with_help = !enum_values.empty() && enum_help.has_value();
  std::string description = help;
  if (with_help) {
    description.clear();
    // With help "H", values a and b, and the help map {b: h}, the text becomes H, then Allowed
    // values:, then a bare bullet for a and a bullet for b followed by h, each on its own line.
    if (!help.empty()) description = help + "\n";
    description += "Allowed values:";
    for (const auto& value : enum_values) {
      description += "\n\u2022 " + value;
      const auto it = enum_help->find(value);
      if (it != enum_help->end() && !it->second.empty()) description += " \u2014 " + it->second;
    }
  }
  if (!description.empty()) p["description"] = description;
  if (!enum_values.empty()) p["enum"] = json::FromStrings(enum_values);
  if (with_help) {
    json::Value descriptions = json::Array();
    for (const auto& value : enum_values) {
      const auto it = enum_help->find(value);
      // There is one entry per allowed value in enum order, empty where the map has none.
      // x-enumHelp below copies the whole map, including keys that are not allowed values.
      descriptions.push_back(it != enum_help->end() ? it->second : "");
    }
    p["x-enumDescriptions"] = std::move(descriptions);
    p["x-enumHelp"] = json::FromMap(*enum_help);
  }
  // This tests for presence, not truth, so a default of false or 0 is still written.
  if (default_value) p["default"] = *default_value;
  return json::SortedKeys(p);
}

json::Value Spec::RenderSchema() const {
  // No parameters means the closed empty schema, and any examples are dropped with it.
  if (params.empty()) return EmptyObjectSchema();
  std::map<std::string, json::Value> props;  // a later parameter of one name wins
  std::vector<std::string> required;
  for (const auto& p : params) {
    props[p.name] = p.RenderProp();
    // Required names are gathered per parameter, not per surviving property, so a name marked
    // required by an earlier duplicate stays required.
    if (p.required) required.push_back(p.name);
  }
  json::Value properties = json::Object();
  for (auto& [name, prop] : props) properties[name] = std::move(prop);
  json::Value s = ObjectSchema(std::move(properties), required);
  if (!examples.empty()) {
    json::Value example_args = json::Array();
    json::Value x_examples = json::Array();
    for (const auto& e : examples) {
      example_args.push_back(ArgsOrEmpty(e.args));
      json::Value x = json::Object();
      x["title"] = e.title;
      x["arguments"] = ArgsOrEmpty(e.args);
      x_examples.push_back(std::move(x));
    }
    s["examples"] = std::move(example_args);
    s["x-examples"] = std::move(x_examples);
  }
  return json::SortedKeys(s);
}

Spec PreflightSpec(const std::string& noun, const std::vector<std::string>& actions,
                   const std::optional<std::map<std::string, std::string>>& help,
                   mcp::ToolHandler handler) {
  Spec s;
  s.name = noun + ".preflight";
  s.summary = "Go/no-go check before a " + noun + " lifecycle action (Quarvel Rule #8).";
  s.when =
      "Call this right before create/start/stop/delete when you want the agent to validate the "
      "plan. Not required for exploratory list/get, but useful in automation.";
  s.steps = "1) Set action to what you plan to do next (dropdown).\n2) Set id only if that action "
            "targets one " + noun + " (get/start/stop/delete).\n" +
            "3) Leave id empty for list or create.\n" + "4) id is the " + noun + " name from " +
            noun + ".list \u2014 not a random UUID.";

  Param action;
  action.name = "action";
  action.title = "Planned action";
  action.help =
      "The lifecycle step you are about to run after this check. This is not the preflight name "
      "\u2014 pick start if you will call " + noun + ".start next.";
  action.type = "string";
  action.required = true;
  action.enum_values = actions;
  // An absent help map becomes an empty one, so the action property always gets the bullet list
  // and both x-enum keys.
  action.enum_help = help ? *help : std::map<std::string, std::string>{};
  // An empty action list has no first entry to default to; it gets no default.
  if (!actions.empty()) action.default_value = json::Value(actions.front());

  Param id;
  id.name = "id";
  id.title = noun + " name";
  id.help = "Name of the " + noun + " this action targets. Copy from " + noun +
            ".list (prefer name over jid). Leave blank when action is list or create. Example: "
            "\"web01\".";
  id.type = "string";
  s.params = {action, id};

  auto args = [](const char* act, bool with_id) {
    json::Value a = json::Object();
    a["action"] = act;
    if (with_id) a["id"] = "web01";
    return a;
  };
  s.examples.push_back({"Before listing (no id)", args("list", false)});
  bool has_stop = false;
  // The three id examples depend only on stop being allowed; start and delete are added whether or
  // not they appear in actions.
  for (const auto& a : actions) has_stop = has_stop || a == "stop";
  if (has_stop) {
    s.examples.push_back({"Before stop", args("stop", true)});
    s.examples.push_back({"Before start", args("start", true)});
    s.examples.push_back({"Before delete", args("delete", true)});
  }
  s.next = {noun + ".<action you chose>"};
  s.handler = std::move(handler);
  return s;
}

json::Value PreflightSchema(const std::string& noun, const std::vector<std::string>& actions) {
  // Only the schema is kept, so the placeholder handler is never called here.
  return PreflightSpec(noun, actions, std::nullopt, HandlerNotSet).RenderSchema();
}

base::Result<json::Value> HandlerNotSet(std::string_view /*rawArgs*/) {
  return base::Error("handler not set");
}

}  // namespace agentsvc
