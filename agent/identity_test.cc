/*
 * Checks the exact JSON of the identity, heartbeat, registration and envelope documents, keys and
 * their order included, as well as the capabilities list, the server information and the timestamp
 * format. Sample() builds an identity with nearly every field set. kSampleJSON is that identity's
 * expected text, with a %s slot where a "resources" entry would go, and WithResources fills the
 * slot. Times set by the code under test are overwritten with fixed values before output is
 * compared.
 */
#include "agent/identity.h"

#include <cctype>

#include <gtest/gtest.h>

namespace agent {
namespace {

// Every optional field is non-empty or non-zero so that all optional keys appear. protocol_version
// stays empty and is still written as "".
Identity Sample() {
  Identity id;
  id.agent_id = "hid/zfs/inst";
  id.system_id = "hid";
  id.instance_id = "inst";
  id.host_id = "hid";
  id.hostname = "box";
  id.fqdn = "box.example";
  id.service = "zfs";
  id.version = "1.0";
  id.listen = "127.0.0.1:9744";
  id.endpoint = "http://127.0.0.1:9744/mcp/sse";
  id.mcp_path = "/mcp/sse";
  id.mcp_stream_path = "/mcp";
  id.stream_endpoint = "http://127.0.0.1:9744/mcp";
  id.advertise_source = "loopback";
  id.pid = 42;
  id.started_at_epoch_ms = 1700000000000;
  id.capabilities = std::vector<std::string>{"agent.ping"};
  id.resource_kinds = std::vector<std::string>{"volume", "snapshot", "pool"};
  // Label keys come out sorted, so "hostId" precedes "systemId" in the expected text.
  id.labels = std::map<std::string, std::string>{{"systemId", "hid"}, {"hostId", "hid"}};
  return id;
}

// The %s slot lies between resourceKinds and labels, where Identity::ToJSON puts resources. Any
// text inserted there must carry its own trailing comma.
const char* const kSampleJSON =
    R"({"agentId":"hid/zfs/inst","systemId":"hid","instanceId":"inst","hostId":"hid",)"
    R"("hostname":"box","fqdn":"box.example","service":"zfs","version":"1.0","protocolVersion":"",)"
    R"("listen":"127.0.0.1:9744","endpoint":"http://127.0.0.1:9744/mcp/sse","mcpPath":"/mcp/sse",)"
    R"("mcpStreamPath":"/mcp","streamEndpoint":"http://127.0.0.1:9744/mcp","advertiseSource":"loopback",)"
    R"("pid":42,"startedAtEpochMs":1700000000000,"capabilities":["agent.ping"],)"
    R"("resourceKinds":["volume","snapshot","pool"],%s"labels":{"hostId":"hid","systemId":"hid"}})";

// The 2048-byte buffer holds the sample text plus the resources fragments used in these tests.
std::string WithResources(const std::string& resources) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, kSampleJSON, resources.c_str());
  return buf;
}

// An empty counts map counts as no report. A time alone makes the resources record appear.
TEST(IdentityJSONTest, ResourcesOnlyWhenReportNotEmpty) {
  Identity id = Sample();
  EXPECT_EQ(json::Write(id.ToJSON()), WithResources(""));

  id.resources.counts = {};  // a map without entries, no samples, no time
  EXPECT_EQ(json::Write(id.ToJSON()), WithResources(""));

  id.resources.reported_at_epoch_ms = 5;
  EXPECT_EQ(json::Write(id.ToJSON()), WithResources(R"("resources":{"reportedAtEpochMs":5},)"));

  id.resources.counts = {{"volume", 2}, {"pool", 1}};
  id.resources.samples = {{"volume", {"tank/a", "tank/b"}}};
  EXPECT_EQ(json::Write(id.ToJSON()),
            WithResources(R"("resources":{"counts":{"pool":1,"volume":2},)"
                          R"("samples":{"volume":["tank/a","tank/b"]},"reportedAtEpochMs":5},)"));
}

// With only the service set, the required keys are still written as "" and capabilities as null.
// An empty labels map is left out like an absent one.
TEST(IdentityJSONTest, MinimalIdentity) {
  Identity id;
  id.service = "ZFS";
  EXPECT_EQ(json::Write(id.ToJSON()),
            R"({"agentId":"","systemId":"","instanceId":"","hostId":"","hostname":"","service":"ZFS",)"
            R"("version":"","protocolVersion":"","capabilities":null})");
  id.capabilities = DefaultCapabilities({});
  id.labels = std::map<std::string, std::string>{};
  EXPECT_EQ(json::Write(id.ToJSON()),
            R"({"agentId":"","systemId":"","instanceId":"","hostId":"","hostname":"","service":"ZFS",)"
            R"("version":"","protocolVersion":"","capabilities":["agent.ping","agent.health","agent.heartbeat"]})");
}

TEST(CapabilitiesTest, AgentToolsThenTheServicesInTheirOrder) {
  EXPECT_EQ(DefaultCapabilities({}),
            (std::vector<std::string>{"agent.ping", "agent.health", "agent.heartbeat"}));
  EXPECT_EQ(DefaultCapabilities({"b.list", "a.get"}),
            (std::vector<std::string>{"agent.ping", "agent.health", "agent.heartbeat", "b.list",
                                      "a.get"}));
}

// A report with entries but no time gets stamped no earlier than "before", and ts is read after
// it. A time already set, such as 7, is kept.
TEST(HeartbeatTest, StampsReportsWithEntriesOnly) {
  const Identity id = Sample();
  const types::EpochMs before = types::NowEpochMs();
  ResourceReport r;
  r.counts = {{"pool", 1}};
  Heartbeat h = NewHeartbeat(id, r);
  EXPECT_GE(h.resources.reported_at_epoch_ms, before);
  EXPECT_GE(h.ts, h.resources.reported_at_epoch_ms);

  r.reported_at_epoch_ms = 7;
  EXPECT_EQ(NewHeartbeat(id, r).resources.reported_at_epoch_ms, 7);

  // An empty report gives no resources key, and load1 and uptimeSec at zero are left out. ts is
  // fixed at 99 so the text can be compared exactly.
  h = NewHeartbeat(id, ResourceReport{});
  h.ts = 99;
  EXPECT_EQ(json::Write(h.ToJSON()),
            R"({"agentId":"hid/zfs/inst","systemId":"hid","hostId":"hid","hostname":"box",)"
            R"("service":"zfs","instanceId":"inst","listen":"127.0.0.1:9744",)"
            R"("endpoint":"http://127.0.0.1:9744/mcp/sse","ts":99,"pid":42})");

  Identity with_report = Sample();
  with_report.resources.counts = {{"volume", 3}};  // the identity's own report is not used
  h = NewHeartbeat(with_report, ResourceReport{});
  EXPECT_TRUE(h.resources.Empty());
}

// Key order is checked by iterating the object. The identity passed in stays unchanged, and an
// already-set version such as "2" is kept.
TEST(RegistrationTest, ProtocolVersionAndTimes) {
  Identity id = Sample();
  const Registration r = NewRegistration(id);
  const json::Value v = r.ToJSON();
  EXPECT_EQ(v["identity"]["protocolVersion"], "1");
  EXPECT_EQ(v["identity"]["startedAtEpochMs"], 1700000000000);
  EXPECT_GE(r.started_at, types::NowEpochMs() - 5000);
  EXPECT_EQ(v.begin().key(), "identity");
  EXPECT_EQ(std::next(v.begin()).key(), "startedAtEpochMs");
  EXPECT_EQ(std::next(v.begin(), 2).key(), "startedAt");
  EXPECT_EQ(id.protocol_version, "") << "the identity itself is unchanged";
  id.protocol_version = "2";
  EXPECT_EQ(NewRegistration(id).identity.protocol_version, "2");
}

// An empty kind is left out, default items are written as null, and count is written as passed,
// whatever items holds.
TEST(EnvelopeTest, ItemsKindAndCountAsPassed) {
  Identity id;
  id.agent_id = "a";
  id.service = "zfs";
  InventoryEnvelope e = WrapInventory(id, "", json::Value(), 3);
  EXPECT_GT(e.fetched_at, 0);
  e.fetched_at = 11;
  EXPECT_EQ(json::Write(e.ToJSON()),
            R"({"agent":{"agentId":"a","systemId":"","instanceId":"","hostId":"","hostname":"",)"
            R"("service":"zfs","version":"","protocolVersion":"","capabilities":null},)"
            R"("systemId":"","hostId":"","hostname":"","agentId":"a","service":"zfs",)"
            R"("fetchedAtEpochMs":11,"count":3,"items":null})");
  e = WrapInventory(id, "volume", json::Value::array({"x"}), 0);
  const json::Value v = e.ToJSON();
  EXPECT_EQ(v["kind"], "volume");
  EXPECT_EQ(json::Write(v["items"]), R"(["x"])");
  EXPECT_EQ(v["count"], 0);
}

// Cleared fields still appear with empty values, so the count stays at fifteen.
TEST(ServerInfoTest, FifteenEntriesAlwaysPresent) {
  Identity id = Sample();
  id.fqdn.clear();
  id.stream_endpoint.clear();
  const auto info = MCPServerInfo(id);
  EXPECT_EQ(info.size(), 15u);
  EXPECT_EQ(info.at("name"), "quarvel-zfs");
  EXPECT_EQ(info.at("fqdn"), "");
  EXPECT_EQ(info.at("streamEndpoint"), "");
  EXPECT_EQ(info.at("advertiseSource"), "loopback");
  EXPECT_EQ(info.at("mcpStreamPath"), "/mcp");
}

// "YYYY-MM-DDTHH:MM:SS", then "." and 1 to 9 digits not ending in 0, or nothing, then "Z".
bool IsRFC3339Nano(const std::string& t) {
  // Each 'd' marks a position that must hold a digit; every other character must match exactly.
  const std::string pattern = "dddd-dd-ddTdd:dd:dd";
  // The shortest valid text is the 19-character pattern plus the final Z.
  if (t.size() < pattern.size() + 1 || t.back() != 'Z') return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != pattern[i]) return false;
  }
  // frac is whatever lies between the seconds and the final Z.
  const std::string frac = t.substr(pattern.size(), t.size() - pattern.size() - 1);
  if (frac.empty()) return true;
  // At most ten characters: the point plus nine digits, and the last digit must not be 0.
  if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10 || frac.back() == '0') return false;
  for (size_t i = 1; i < frac.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(frac[i]))) return false;
  }
  return true;
}

// Twenty calls make it likely that sub-second values with different digit counts are seen. The
// last check shows that a trailing zero is rejected.
TEST(NowRFC3339Test, Shape) {
  for (int i = 0; i < 20; ++i) {
    const std::string t = NowRFC3339();
    EXPECT_TRUE(IsRFC3339Nano(t)) << t;
  }
  EXPECT_FALSE(IsRFC3339Nano("2024-01-01T00:00:00.10Z"));
}

}  // namespace
}  // namespace agent
