/*
 * Checks Dispatch end to end on wire text: each case decodes a request body, dispatches it with an
 * empty Context, encodes the response and compares the exact bytes. TestDispatcher registers six
 * fixed tools covering success, failure, an unencodable number, text needing escapes, null, and
 * echoed arguments. The three tests cover every method and error path, the ordering and default
 * schema of tools/list, and initialize's echo of the transport's revision and of custom
 * instructions.
 */
#include "mcp/dispatcher.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "mcp/options.h"

namespace mcp {
namespace {

ToolHandler Returns(json::Value v) {
  // The value is captured by copy, so every call returns the same JSON whatever the raw arguments
  // are.
  return [v](std::string_view) -> base::Result<json::Value> { return v; };
}

std::unique_ptr<Dispatcher> TestDispatcher(
    std::map<std::string, std::string> info = ServerOptions().server_info) {
  auto reg = NewRegistry();
  json::Value ok = json::Object();
  ok["ok"] = true;
  reg->Register(Tool{"agent.ping", "", std::nullopt}, Returns(ok));
  reg->Register(Tool{"fail", "", std::nullopt}, [](std::string_view) -> base::Result<json::Value> {
    return base::Error("id required");
  });
  // An infinite number makes json::Encode fail after the call has succeeded, which exercises the
  // cannot-be-encoded branch.
  reg->Register(Tool{"inf", "", std::nullopt}, Returns(json::Value(INFINITY)));
  reg->Register(Tool{"text", "", std::nullopt}, Returns(json::Value("a<b")));
  reg->Register(Tool{"nothing", "", std::nullopt}, Returns(json::Value(nullptr)));
  reg->Register(Tool{"echo", "", std::nullopt}, [](std::string_view raw) -> base::Result<json::Value> {
    return json::Value(std::string(raw));
  });
  return std::make_unique<Dispatcher>(reg, std::move(info), CallAuditor(nullptr, {}, ""));
}

// The default revision plays the session's protocol; only initialize echoes it.
std::string Answer(Dispatcher& d, std::string_view body, std::string_view proto = "2025-06-18") {
  auto req = DecodeRequest(body);
  EXPECT_TRUE(req.ok()) << body;
  // A body that fails to decode is reported by EXPECT_TRUE and yields "", so the comparison fails
  // too.
  if (!req.ok()) return "";
  auto enc = EncodeResponse(d.Dispatch(Context{}, *req, proto));
  EXPECT_TRUE(enc.ok());
  return enc.ok() ? *enc : "";
}

TEST(Dispatch, EveryMethodAndError) {
  // Must match kDefaultInstructions byte for byte, since the default server_info, as the expected
  // initialize answer shows, sets no instructions.
  const std::string kInstr =
      "Quarvel host agent. Call tools/list, then agent.ping. Use *.list tools to discover resource "
      "names/ids before get/start/stop/delete. Each tool description explains arguments, enums, "
      "and the recommended workflow.";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{"ok":true}})"},
      {R"({"method":"ping"})", R"({"jsonrpc":"2.0","result":{"ok":true}})"},
      {R"({"id":"a<b", "method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u003cb","result":{"ok":true}})"},
      {R"({"id":{ "x" : [1, 2] },"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"x":[1,2]},"result":{"ok":true}})"},
      {R"({"id":1,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
      {R"({"method":"nope"})", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: nope"}})"},
      {R"({"id":2})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown method: "}})"},
      {R"({"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"initialized"})", R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"instructions":")" + kInstr +
           R"(","protocolVersion":"2025-06-18","serverInfo":{"name":"quarvel-mcp","version":"0.1.0"}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":[]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":{"NAME":"agent.ping"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"Agent.ping"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: Agent.ping"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"id required\"}"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"inf"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"tool inf returned a value that cannot be encoded: json: unsupported value: +Inf\"}"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"text"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"a\\u003cb\""}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"nothing"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"null"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":[1, 2]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"[1, 2]\""}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"{}\""}]}})"},
      {R"({"method":"tools/call","params":{"name":"agent.ping"}})",
       R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})"},
      {R"({"id":1,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"id":1,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"file:///x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource \"file:///x\""}})"},
      {R"({"id":1,"method":"resources/read","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"greet"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown prompt \"greet\""}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"greet","arguments":{"a":1}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"prompts/get"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
  };
  // One dispatcher answers every case in turn; each tools/call leaves the gate before returning,
  // so no case affects the next.
  auto s = TestDispatcher();
  for (const auto& c : cases) EXPECT_EQ(Answer(*s, c.body), c.want) << c.body;
}

TEST(Dispatch, ToolsListIsSortedAndEmptyIsAList) {
  // A null registry still answers tools/list with an empty array, not null or an error.
  Dispatcher empty(nullptr, ServerOptions().server_info, CallAuditor(nullptr, {}, ""));
  EXPECT_EQ(Answer(empty, R"({"id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  auto s = TestDispatcher();
  std::string got = Answer(*s, R"({"id":1,"method":"tools/list"})");
  // agent.ping directly followed by echo shows the list is sorted by name, not by registration
  // order, since fail, inf and text were registered between them. A tool registered without a
  // schema is given an empty object schema.
  EXPECT_NE(got.find(R"({"name":"agent.ping","inputSchema":{"properties":{},"type":"object"}},{"name":"echo")"),
            std::string::npos)
      << got;
}

TEST(Dispatch, InitializeEchoesTheTransportsVersionAndInstructions) {
  auto s = TestDispatcher({{"name", "n"}, {"instructions", "do this"}, {"version", "v"}});
  // The body asks for 2025-06-18, but the answer carries 2024-11-05, the revision passed as proto.
  // The custom instructions replace the default and also stay in serverInfo, whose keys come out
  // sorted.
  EXPECT_EQ(Answer(*s, R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "2024-11-05"),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"instructions":"do this",)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"instructions":"do this","name":"n","version":"v"}}})");
}

}  // namespace
}  // namespace mcp
