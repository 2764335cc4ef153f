/*
 * Tests the registry through its public calls: the byte order of listed tools, replacement on a
 * second registration, the JSON form of tool schemas, how raw arguments reach a handler, failures
 * for unknown names, and required prompt arguments. A peer class writes prompts and resources
 * straight into the registry's optional maps, because these tests add them without any
 * registration call. Two small helpers build handlers that return a fixed value and reduce a tool
 * list to its names, so expectations compare plain vectors.
 */
#include "mcp/registry.h"

#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

namespace mcp {

// Reaches the registry's prompts_ and resources_ maps directly.
class RegistryTestPeer {
 public:
  static void AddPrompt(Registry& r, Prompt p, PromptHandler h) {
    // The map starts out empty-optional and is created on first insert; after this runs,
    // HasPrompts reports true in the prompt test.
    if (!r.prompts_) r.prompts_.emplace();
    // The name is copied before p is moved into the entry, so the map key never depends on reading
    // p after the move in the same statement.
    std::string name = p.name;
    (*r.prompts_)[name] = Registry::RegisteredPrompt{std::move(p), std::move(h)};
  }
  static void AddResource(Registry& r, Resource res, ResourceHandler h) {
    if (!r.resources_) r.resources_.emplace();
    // Copied before res is moved, for the same reason as the prompt name above.
    std::string uri = res.uri;
    (*r.resources_)[uri] = Registry::RegisteredResource{std::move(res), std::move(h)};
  }
};

namespace {

// The handler ignores its raw arguments and returns a copy of v, which is captured by value, on
// every call.
ToolHandler Returns(json::Value v) {
  return [v](std::string_view) -> base::Result<json::Value> { return v; };
}

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(Registry, EmptyRegistryListsNothing) {
  auto r = NewRegistry();
  EXPECT_TRUE(r->List().empty());
  EXPECT_FALSE(r->Has(""));
  EXPECT_FALSE(r->Has("agent.ping"));
  EXPECT_TRUE(r->ListResources().empty());
  EXPECT_TRUE(r->ListPrompts().empty());
  EXPECT_FALSE(r->HasResources());
  EXPECT_FALSE(r->HasPrompts());
}

// The order is by raw bytes: "" comes first, then 'Z' (0x5A) before 'a' (0x61), so "Zeta" precedes
// "agent.health". Has is case-sensitive.
TEST(Registry, ListSortsByBytesWhateverTheRegistrationOrder) {
  Registry r;
  for (const char* n : {"dataset.list", "agent.ping", "Zeta", "agent.health", "", "pool.list"}) {
    r.Register(Tool{n, "", std::nullopt}, Returns(nullptr));
  }
  EXPECT_EQ(Names(r.List()), (std::vector<std::string>{"", "Zeta", "agent.health", "agent.ping",
                                                       "dataset.list", "pool.list"}));
  EXPECT_TRUE(r.Has(""));
  EXPECT_FALSE(r.Has("Agent.ping"));
}

TEST(Registry, SecondRegistrationReplacesTheFirstEntirely) {
  Registry r;
  json::Value schema = json::Object();
  schema["type"] = "object";
  // This first schema has no "properties" member. Seeing properties:{} in the output below
  // therefore shows that the nullopt of the second registration fell back to the default schema
  // instead of keeping this one.
  r.Register(Tool{"t", "first", schema}, Returns(1));
  r.Register(Tool{"t", "second", std::nullopt}, Returns(2));
  auto list = r.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].description, "second");
  EXPECT_EQ(json::Write(list[0].ToJSON()),
            R"({"name":"t","description":"second","inputSchema":{"properties":{},"type":"object"}})");
  // The handler was replaced too: the call yields 2, not 1.
  auto v = r.CallContext(Context{}, "t", "{}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, json::Value(2));
}

// Three forms are checked: nullopt gives the default object schema, an empty object stays {}, and
// a given schema is written with its members in key order (properties, required, type). An empty
// description is left out.
TEST(Registry, SchemaForms) {
  Registry r;
  json::Value schema = json::Object();
  schema["type"] = "object";
  schema["required"] = json::FromStrings(std::vector<std::string>{"name"});
  schema["properties"] = json::Object();
  r.Register(Tool{"default", "", std::nullopt}, Returns(nullptr));
  r.Register(Tool{"empty", "", json::Object()}, Returns(nullptr));
  r.Register(Tool{"given", "d", schema}, Returns(nullptr));
  auto list = r.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(json::Write(list[0].ToJSON()),
            R"({"name":"default","inputSchema":{"properties":{},"type":"object"}})");
  EXPECT_EQ(json::Write(list[1].ToJSON()), R"({"name":"empty","inputSchema":{}})");
  EXPECT_EQ(json::Write(list[2].ToJSON()),
            R"({"name":"given","description":"d","inputSchema":{"properties":{},"required":["name"],"type":"object"}})");
}

// "", "null" and "{}" all reach the handler as "{}". Anything else passes byte for byte, including
// " null" with its leading space, which is not folded.
TEST(Registry, ArgumentsReachTheHandler) {
  struct Case {
    std::string_view raw;
    std::string want;
  } cases[] = {
      {"", "{}"}, {"null", "{}"}, {"{}", "{}"}, {"[1,2]", "[1,2]"},
      {" null", " null"}, {"{\"a\": 1}", "{\"a\": 1}"}, {"\"x\"", "\"x\""},
  };
  Registry r;
  std::string seen;
  r.Register(Tool{"echo", "", std::nullopt}, [&](std::string_view raw) -> base::Result<json::Value> {
    seen = std::string(raw);
    return json::Value(nullptr);
  });
  for (const auto& c : cases) {
    // A sentinel value, so that a handler that never ran fails the comparison instead of showing
    // the previous case's text.
    seen = "<not called>";
    ASSERT_TRUE(r.CallContext(Context{}, "echo", c.raw).ok());
    EXPECT_EQ(seen, c.want) << "raw " << c.raw;
  }
}

TEST(Registry, UnknownToolFailsWithoutRunningAnything) {
  Registry r;
  std::atomic<int> calls{0};
  r.Register(Tool{"a", "", std::nullopt}, [&](std::string_view) -> base::Result<json::Value> {
    ++calls;
    return json::Value(nullptr);
  });
  // "A" differs from the registered "a" only in case. The lookup misses, the error carries the
  // kUnknownTool kind, and the handler counter stays 0.
  auto v = r.CallContext(Context{}, "A", "{}");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "unknown tool: A");
  EXPECT_TRUE(v.error().Is(kUnknownTool));
  EXPECT_EQ(calls, 0);
}

TEST(Registry, HandlerErrorsAndValuesComeBackUnchanged) {
  Registry r;
  r.Register(Tool{"fail", "", std::nullopt},
             [](std::string_view) -> base::Result<json::Value> { return base::Error("id required"); });
  r.Register(Tool{"inf", "", std::nullopt}, Returns(json::Value(INFINITY)));
  auto f = r.CallContext(Context{}, "fail", "");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "id required");
  // A handler's own error passes through untouched and carries no kind.
  EXPECT_EQ(f.error().kind(), nullptr);
  // An infinite double is returned as is at call time; whether it can be encoded is a separate
  // step.
  auto i = r.CallContext(Context{}, "inf", "");
  ASSERT_TRUE(i.ok());
  EXPECT_TRUE(std::isinf(i->get<double>()));
}

// On an empty registry, both error messages quote the name that was asked for.
TEST(Registry, ResourceAndPromptLookups) {
  Registry r;
  auto res = r.ReadResource("file:///x");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "unknown resource \"file:///x\"");
  auto p = r.GetPrompt("greet", std::nullopt);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "unknown prompt \"greet\"");
}

TEST(Registry, RequiredPromptArgumentMissingOrEmpty) {
  Registry r;
  int runs = 0;
  RegistryTestPeer::AddPrompt(
      r, Prompt{"greet", "says hello", {{"who", "", true}, {"tone", "", false}, {"lang", "", true}}},
      [&](const std::map<std::string, std::string>& a) -> base::Result<std::string> {
        ++runs;
        return "hello " + a.at("who");
      });
  // nullopt fails on the first required argument, "who". An empty value counts as missing. The
  // unknown "extra" is ignored, so the next missing required argument, "lang", is reported. Only
  // the last case reaches the handler.
  struct Case {
    std::optional<std::map<std::string, std::string>> args;
    std::string err;
  } cases[] = {
      {std::nullopt, "prompt \"greet\" requires argument \"who\""},
      {std::map<std::string, std::string>{{"who", ""}, {"lang", "en"}},
       "prompt \"greet\" requires argument \"who\""},
      {std::map<std::string, std::string>{{"who", "bob"}, {"extra", ""}},
       "prompt \"greet\" requires argument \"lang\""},
      {std::map<std::string, std::string>{{"who", "bob"}, {"lang", "en"}}, ""},
  };
  for (const auto& c : cases) {
    auto got = r.GetPrompt("greet", c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->text, "hello bob");
      EXPECT_EQ(got->description, "says hello");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // The three failing cases were refused before the handler ran.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(r.HasPrompts());
  // Arguments keep their declared order, "required" is written only when true, and empty
  // descriptions are omitted.
  EXPECT_EQ(json::Write(r.ListPrompts()[0].ToJSON()),
            R"({"name":"greet","description":"says hello","arguments":[{"name":"who","required":true},{"name":"tone"},{"name":"lang","required":true}]})");
}

TEST(Registry, ResultRecordsWriteTheirMembersInOrder) {
  CallResult ok{{ToolContent{"text", "{\"ok\":true}"}}, false};
  EXPECT_EQ(json::Write(ok.ToJSON()), R"({"content":[{"type":"text","text":"{\"ok\":true}"}]})");
  // "isError" appears only when true. The ok record above omits it.
  CallResult bad{{ToolContent{"text", "x"}}, true};
  EXPECT_EQ(json::Write(bad.ToJSON()), R"({"content":[{"type":"text","text":"x"}],"isError":true})");
}

}  // namespace
}  // namespace mcp
