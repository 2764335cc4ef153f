/*
 * Checks the five built-in agent tools by calling them by name through a registry and comparing
 * the written JSON. Each fixture builds a Runtime over a fixed identity and a counting reporter,
 * so reports_ shows which tools ask for a fresh report and how often. A runtime with no reporter
 * shows that resources are then left out.
 */
#include "agentsvc/tools.h"

#include <thread>

#include <gtest/gtest.h>

namespace agentsvc {
namespace {

// The address fields left unset here appear as empty strings in the expected ping and health text.
agent::Identity TestIdentity() {
  agent::Identity id;
  id.agent_id = "hid/zfs/inst";
  id.system_id = id.host_id = "hid";
  id.instance_id = "inst";
  id.hostname = "box";
  id.service = "zfs";
  id.version = "1.0";
  id.listen = "127.0.0.1:9744";
  id.mcp_path = "/mcp/sse";
  id.mcp_stream_path = "/mcp";
  id.pid = 42;
  id.started_at_epoch_ms = 1000;
  // The identity test expects agent.ping, agent.health and agent.heartbeat ahead of these twelve.
  id.capabilities = agent::DefaultCapabilities(
      {"volume.list", "volume.get", "volume.create", "volume.delete", "volume.clone",
       "volume.promote", "volume.rollback", "volume.send", "volume.receive", "snapshot.create",
       "snapshot.list", "snapshot.delete"});
  return id;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nth report carries a volume count of n and reportedAtEpochMs 500 + n, so the first
    // report gives 1 and 501 and the third gives 3 and 503.
    rt_ = std::make_shared<Runtime>(config::AgentConfig{}, TestIdentity(), [this](Runtime&) {
      ++reports_;
      agent::ResourceReport r;
      r.counts = {{"volume", reports_}};
      r.reported_at_epoch_ms = 500 + reports_;
      return r;
    });
    reg_ = mcp::NewRegistry();
    RegisterAgentTools(rt_, *reg_, "zfs", "1.0");
  }
  // A failed call is recorded as a test failure naming the tool and yields an empty string.
  std::string Call(const std::string& name, std::string_view args = "") {
    auto r = reg_->CallContext(mcp::Context{}, name, args);
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? json::Write(*r) : "";
  }

  int reports_ = 0;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<mcp::Registry> reg_;
};

TEST_F(ToolsTest, PingIgnoresArgumentsAndNeverRefreshes) {
  // Ping's keys come out in name order, unlike identity's, and the answer holds no resources.
  const std::string want =
      R"({"advertiseSource":"","agentId":"hid/zfs/inst","endpoint":"","fqdn":"","hostId":"hid",)"
      R"("hostname":"box","instanceId":"inst","listen":"127.0.0.1:9744","mcpPath":"/mcp/sse",)"
      R"("mcpStreamPath":"/mcp","pid":42,"pong":true,"service":"zfs","streamEndpoint":"",)"
      R"("systemId":"hid","version":"1.0"})";
  EXPECT_EQ(Call("agent.ping"), want);
  // Unknown arguments leave the answer unchanged.
  EXPECT_EQ(Call("agent.ping", R"({"bogus":[1,2],"ID":"x"})"), want);
  EXPECT_EQ(reports_, 0);
}

TEST_F(ToolsTest, HealthDetails) {
  // A null argument is accepted; checkedAt is a time of the call, so only its presence is checked.
  const json::Value v = json::Parse(Call("agent.health", "null")).value();
  EXPECT_EQ(v["status"], "ok");
  EXPECT_EQ(v["service"], "zfs");
  EXPECT_EQ(v["hostId"], "hid");
  EXPECT_EQ(v["version"], "1.0");
  EXPECT_TRUE(v.contains("checkedAt"));
  EXPECT_EQ(json::Write(v["details"]),
            R"({"agentId":"hid/zfs/inst","endpoint":"","hostname":"box","service":"zfs","systemId":"hid"})");
  EXPECT_EQ(reports_, 0);
}

TEST_F(ToolsTest, IdentityRefreshesFirst) {
  // One refresh, so the answer carries the first report's numbers. protocolVersion is empty here
  // but "1" in register's identity.
  EXPECT_EQ(Call("agent.identity", R"({"x":1})"),
            R"({"agentId":"hid/zfs/inst","systemId":"hid","instanceId":"inst","hostId":"hid",)"
            R"("hostname":"box","service":"zfs","version":"1.0","protocolVersion":"",)"
            R"("listen":"127.0.0.1:9744","mcpPath":"/mcp/sse","mcpStreamPath":"/mcp","pid":42,)"
            R"("startedAtEpochMs":1000,"capabilities":["agent.ping","agent.health","agent.heartbeat",)"
            R"("volume.list","volume.get","volume.create","volume.delete","volume.clone",)"
            R"("volume.promote","volume.rollback","volume.send","volume.receive","snapshot.create",)"
            R"("snapshot.list","snapshot.delete"],"resources":{"counts":{"volume":1},"reportedAtEpochMs":501}})");
  EXPECT_EQ(reports_, 1);
}

TEST_F(ToolsTest, HeartbeatAndRegister) {
  json::Value hb = json::Parse(Call("agent.heartbeat")).value();
  EXPECT_EQ(json::Write(hb["resources"]), R"({"counts":{"volume":1},"reportedAtEpochMs":501})");
  EXPECT_EQ(hb["agentId"], "hid/zfs/inst");
  EXPECT_TRUE(hb.contains("ts"));

  json::Value r1 = json::Parse(Call("agent.register")).value();
  // The pause lets the millisecond clock move, so the two registrations' own startedAtEpochMs
  // differ while the identity's stays 1000.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  json::Value r2 = json::Parse(Call("agent.register")).value();
  // One heartbeat and two registrations make three reports.
  EXPECT_EQ(reports_, 3);
  EXPECT_EQ(r1["identity"]["protocolVersion"], "1");
  EXPECT_EQ(r1["identity"]["startedAtEpochMs"], 1000);
  EXPECT_EQ(r2["identity"]["startedAtEpochMs"], 1000);
  EXPECT_NE(r1["startedAtEpochMs"], r2["startedAtEpochMs"]);
  EXPECT_EQ(json::Write(r2["identity"]["resources"]), R"({"counts":{"volume":3},"reportedAtEpochMs":503})");
}

TEST_F(ToolsTest, NoReporterMeansNoResources) {
  // With a null reporter no answer holds "resources", not even inside register's identity.
  auto rt = std::make_shared<Runtime>(config::AgentConfig{}, TestIdentity(), nullptr);
  auto reg = mcp::NewRegistry();
  RegisterAgentTools(rt, *reg, "zfs", "1.0");
  for (const char* name : {"agent.identity", "agent.heartbeat"}) {
    auto v = reg->CallContext(mcp::Context{}, name, "{}");
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->contains("resources")) << name;
  }
  auto reg2 = reg->CallContext(mcp::Context{}, "agent.register", "{}");
  ASSERT_TRUE(reg2.ok());
  EXPECT_FALSE((*reg2)["identity"].contains("resources"));
}

TEST_F(ToolsTest, ListedWithEmptyObjectSchema) {
  const auto tools = reg_->List();
  ASSERT_EQ(tools.size(), 5u);
  // List gives the tools in name order, not in the order they were registered.
  const std::vector<std::string> names = {"agent.health", "agent.heartbeat", "agent.identity",
                                          "agent.ping", "agent.register"};
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, names[i]);
    EXPECT_EQ(json::Write(tools[i].ToJSON()["inputSchema"]),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    // 13 is the length of "No arguments.".
    EXPECT_EQ(tools[i].description.substr(tools[i].description.size() - 13), "No arguments.");
  }
}

TEST(InstructionsTest, CommonParagraphThenTheServicesAsItIs) {
  // The common paragraph ends in a space; the service's paragraph follows it unchanged, trailing
  // line feed included, and an empty one adds nothing.
  const std::string common =
      "Always start with agent.ping (auth + which system). This MCP is bound to one FreeBSD "
      "system: systemId/hostId identify the machine; agentId is systemId/service/instanceId "
      "for this process. Many hosts run the same service type \xe2\x80\x94 use systemId to "
      "tell them apart. Tools are grouped by prefix. Open tools/list and read each tool's "
      "description: it says what to fill, where ids come from, and enums for constrained "
      "fields. ";
  EXPECT_EQ(ServiceInstructions(""), common);
  EXPECT_EQ(ServiceInstructions("Jails: start with jail.list.\n"),
            common + "Jails: start with jail.list.\n");
}

}  // namespace
}  // namespace agentsvc
