/*
 * Drives DecodeRequest through a table of bodies and checks, for each one, whether it decodes and
 * what id, method and params come out.
 */
#include "mcp/rpc.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

// A bare "null" decodes to an empty request. Member names match in any case. Non-object bodies,
// trailing text, a truncated object and a non-string method or jsonrpc are refused.
TEST(Decode, Rules) {
  struct Case {
    std::string body;
    bool ok;
    std::string id, method, params;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "1", "ping", ""},
      {"null", true, "", "", ""},
      {R"({"ID":"x","Method":"m","PARAMS":{"a": 1}})", true, "\"x\"", "m", "{\"a\": 1}"},
      {R"({"id":null})", true, "null", "", ""},
      {R"({"method":null})", true, "", "", ""},
      {R"({"method":1})", false, "", "", ""},
      {R"({"jsonrpc":2,"method":"ping"})", false, "", "", ""},
      {"", false, "", "", ""},
      {"[]", false, "", "", ""},
      {"\"x\"", false, "", "", ""},
      {R"({"method":"ping"} x)", false, "", "", ""},
      {R"({"method":"ping")", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id) << c.body;
    EXPECT_EQ(r->method, c.method) << c.body;
    EXPECT_EQ(r->params, c.params) << c.body;
  }
}

}  // namespace
}  // namespace mcp
