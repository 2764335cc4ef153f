// Input schemas of tools: small builders for hand-made schemas, and the
// documentation records (Spec, Param, Example) rendered into a JSON Schema
// with allowed-value lists, per-value help and worked examples.
//
// A schema is a JSON object whose keys come out in ascending byte order at
// every depth, as maps do; every call makes a new one that the caller owns.
// Schemas are advisory: no tool's arguments are checked against them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/registry.h"

namespace agentsvc {

// {"additionalProperties":false,"properties":{},"type":"object"}
json::Value EmptyObjectSchema();
// {"properties":...,"type":"object"} plus "required" when names are given.
json::Value ObjectSchema(json::Value properties, const std::vector<std::string>& required = {});
// {"description":...,"type":"string"}
json::Value PropString(std::string_view description);
// An object schema with the single required text property "id",
// described as title + " — " + help.
json::Value IDSchemaFor(std::string_view title, std::string_view help);

// One documented tool argument.
struct Param {
  // Every member has an initializer so that designated initializers may
  // name only what they set.
  std::string name{};
  std::string title{};
  std::string help{};
  std::string type{};  // empty: "string"
  bool required = false;
  std::vector<std::string> enum_values{};
  // Help per allowed value. Absent and empty render differently: only a
  // present map (even an empty one) brings the bullet list and x-enum* keys.
  std::optional<std::map<std::string, std::string>> enum_help{};
  std::optional<json::Value> default_value{};

  // The schema of this one property.
  json::Value RenderProp() const;
};

// One example call; Args is an object, or null for "no arguments".
struct Example {
  std::string title;
  json::Value args;
};

// The documentation of one tool. Only Params and Examples are rendered.
struct Spec {
  std::string name;
  std::string summary;
  std::string when;
  std::string steps;
  std::vector<Param> params;
  std::vector<Example> examples;
  std::vector<std::string> next;
  mcp::ToolHandler handler;

  json::Value RenderSchema() const;
};

// The documentation of the tool noun + ".preflight". actions must not be
// empty: its first entry is the default.
Spec PreflightSpec(const std::string& noun, const std::vector<std::string>& actions,
                   const std::optional<std::map<std::string, std::string>>& help,
                   mcp::ToolHandler handler);
json::Value PreflightSchema(const std::string& noun, const std::vector<std::string>& actions);

// The placeholder handler inside a rendered preflight spec; never registered.
base::Result<json::Value> HandlerNotSet(std::string_view raw_args);

}  // namespace agentsvc
