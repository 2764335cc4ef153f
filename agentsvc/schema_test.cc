/*
 * Tests the schema builders and rendering by comparing the written JSON byte for byte, which also
 * pins the key order. It covers each hand-made builder and how parameters and examples render. It
 * also covers the three states of per-value help and the full preflight schema and spec.
 */
#include "agentsvc/schema.h"

#include <gtest/gtest.h>

namespace agentsvc {
namespace {

TEST(SchemaBuildersTest, Shapes) {
  json::Value a = EmptyObjectSchema();
  EXPECT_EQ(json::Write(a), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  // A change to the returned schema must not reach the next call, which must again come out empty.
  a["properties"]["x"] = 1;
  EXPECT_EQ(json::Write(EmptyObjectSchema()), R"({"additionalProperties":false,"properties":{},"type":"object"})")
      << "every call makes a new map";

  json::Value props = json::Object();
  props["name"] = PropString("the name");
  EXPECT_EQ(json::Write(ObjectSchema(props)),
            R"({"properties":{"name":{"description":"the name","type":"string"}},"type":"object"})");
  // Required names are written as given, even when no property has that name, as with other.
  EXPECT_EQ(json::Write(ObjectSchema(props, {"name", "other"})),
            R"({"properties":{"name":{"description":"the name","type":"string"}},)"
            R"("required":["name","other"],"type":"object"})");

  EXPECT_EQ(json::Write(IDSchemaFor("Volume", "tank/vol")),
            "{\"properties\":{\"id\":{\"description\":\"Volume \u2014 tank/vol\",\"type\":\"string\"}},"
            "\"required\":[\"id\"],\"type\":\"object\"}");
}

TEST(RenderSchemaTest, ParametersAndExamples) {
  Spec only_examples;
  // Examples alone do not lift a spec out of the empty schema.
  only_examples.examples = {{"ex", json::Object()}};
  EXPECT_EQ(json::Write(only_examples.RenderSchema()),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");

  Spec plain;
  // zeta is declared first, but alpha is written first because properties come out in name order.
  // alpha has no help, so it gets no description.
  plain.params = {{.name = "zeta", .help = "z"}, {.name = "alpha", .type = "integer"}};
  EXPECT_EQ(json::Write(plain.RenderSchema()),
            R"({"properties":{"alpha":{"type":"integer"},"zeta":{"description":"z","type":"string"}},"type":"object"})");

  Spec full;
  // The two dup entries show the later entry's text winning while the earlier entry's required
  // flag is kept.
  full.params = {{.name = "dup", .help = "first", .required = true},
                 {.name = "dup", .help = "second"},
                 {.name = "force", .type = "boolean", .default_value = json::Value(false)}};
  json::Value args = json::Object();
  args["zz"] = 1;
  args["aa"] = "x";
  // The null args of the first example render as {}, and the other example's keys come out sorted,
  // aa before zz.
  full.examples = {{"", json::Value()}, {"With args", args}};
  EXPECT_EQ(json::Write(full.RenderSchema()),
            R"({"examples":[{},{"aa":"x","zz":1}],)"
            R"("properties":{"dup":{"description":"second","type":"string"},)"
            R"("force":{"default":false,"type":"boolean"}},"required":["dup"],"type":"object",)"
            R"("x-examples":[{"arguments":{},"title":""},{"arguments":{"aa":"x","zz":1},"title":"With args"}]})");
}

TEST(RenderPropTest, EnumHelpAbsentEmptyAndPartial) {
  Param p{.name = "mode", .title = "Mode", .enum_values = {"a", "b"}};
  // With no help map there is only the enum list and no description.
  EXPECT_EQ(json::Write(p.RenderProp()), R"({"enum":["a","b"],"title":"Mode","type":"string"})");

  // An empty but present map still yields the bullet list and both x-enum keys, with an empty
  // description for each value.
  p.enum_help = std::map<std::string, std::string>{};
  EXPECT_EQ(json::Write(p.RenderProp()),
            "{\"description\":\"Allowed values:\\n\u2022 a\\n\u2022 b\",\"enum\":[\"a\",\"b\"],"
            "\"title\":\"Mode\",\"type\":\"string\",\"x-enumDescriptions\":[\"\",\"\"],\"x-enumHelp\":{}}");

  p.help = "H";
  // b gets its note, a has none and gets a bare bullet, and unused appears only in x-enumHelp.
  p.enum_help = std::map<std::string, std::string>{{"b", "h"}, {"unused", "u"}};
  const json::Value v = p.RenderProp();
  EXPECT_EQ(v["description"], "H\nAllowed values:\n\u2022 a\n\u2022 b \u2014 h");
  EXPECT_EQ(json::Write(v["x-enumDescriptions"]), R"(["","h"])");
  EXPECT_EQ(json::Write(v["x-enumHelp"]), R"({"b":"h","unused":"u"})");

  // Help without allowed values renders nothing extra.
  Param no_enum{.name = "x", .enum_help = std::map<std::string, std::string>{{"a", "b"}}};
  EXPECT_EQ(json::Write(no_enum.RenderProp()), R"({"type":"string"})");

  Param zero{.name = "n", .type = "integer", .default_value = json::Value(0)};
  EXPECT_EQ(json::Write(zero.RenderProp()), R"({"default":0,"type":"integer"})");
}

TEST(PreflightTest, SchemaBytes) {
  // With only list and create allowed, the schema has the single list example and defaults action
  // to list. id is not required.
  EXPECT_EQ(
      json::Write(PreflightSchema("volume", {"list", "create"})),
      "{\"examples\":[{\"action\":\"list\"}],\"properties\":{\"action\":{\"default\":\"list\","
      "\"description\":\"The lifecycle step you are about to run after this check. This is not the "
      "preflight name \u2014 pick start if you will call volume.start next.\\nAllowed values:\\n"
      "\u2022 list\\n\u2022 create\",\"enum\":[\"list\",\"create\"],\"title\":\"Planned action\","
      "\"type\":\"string\",\"x-enumDescriptions\":[\"\",\"\"],\"x-enumHelp\":{}},\"id\":{"
      "\"description\":\"Name of the volume this action targets. Copy from volume.list (prefer name "
      "over jid). Leave blank when action is list or create. Example: \\\"web01\\\".\",\"title\":"
      "\"volume name\",\"type\":\"string\"}},\"required\":[\"action\"],\"type\":\"object\","
      "\"x-examples\":[{\"arguments\":{\"action\":\"list\"},\"title\":\"Before listing (no id)\"}]}");
}

TEST(PreflightTest, SpecFields) {
  bool called = false;
  mcp::ToolHandler own = [&called](std::string_view) -> base::Result<json::Value> {
    called = true;
    return json::Value(true);
  };
  // stop is allowed, so all four examples come out. The default is the first action, start, and
  // the handler passed in is the one stored.
  const Spec s = PreflightSpec("vm", {"start", "stop"}, std::map<std::string, std::string>{{"stop", "halt"}}, own);
  EXPECT_EQ(s.name, "vm.preflight");
  EXPECT_EQ(s.summary, "Go/no-go check before a vm lifecycle action (Quarvel Rule #8).");
  EXPECT_EQ(s.steps,
            "1) Set action to what you plan to do next (dropdown).\n2) Set id only if that action "
            "targets one vm (get/start/stop/delete).\n3) Leave id empty for list or create.\n4) id "
            "is the vm name from vm.list \u2014 not a random UUID.");
  ASSERT_EQ(s.examples.size(), 4u);
  EXPECT_EQ(s.examples[3].title, "Before delete");
  EXPECT_EQ(json::Write(s.examples[1].args), R"({"action":"stop","id":"web01"})");
  EXPECT_EQ(s.next, std::vector<std::string>{"vm.<action you chose>"});
  EXPECT_EQ(s.params[0].default_value, json::Value("start"));
  s.handler("{}");
  EXPECT_TRUE(called) << "the spec carries the caller's handler";

  // Without stop, only the list example remains.
  EXPECT_EQ(PreflightSpec("vm", {"start"}, std::nullopt, own).examples.size(), 1u);
  const auto r = HandlerNotSet("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "handler not set");
}

}  // namespace
}  // namespace agentsvc
