/*
 * Tests the runtime: a report appears only after a refresh and survives identity replacement, and
 * concurrent refreshes never expose a half-written report. DecodeArgs, RequireID and AcceptedTask
 * are checked against what their headers state. The reporters here count their calls, so each
 * report is distinct and can be checked.
 */
#include "agentsvc/runtime.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace agentsvc {
namespace {

agent::Identity TestIdentity() {
  agent::Identity id;
  id.agent_id = "hid/zfs/inst";
  id.system_id = id.host_id = "hid";
  id.instance_id = "inst";
  id.hostname = "box";
  id.service = "zfs";
  return id;
}

agent::ResourceReport Report(int64_t volumes) {
  agent::ResourceReport r;
  r.counts = {{"volume", volumes}};
  // Tying the time to the count lets a reader check a report for consistency: 3 volumes gives
  // 1003.
  r.reported_at_epoch_ms = 1000 + volumes;
  return r;
}

TEST(RuntimeTest, EmptyReportUntilFirstRefresh) {
  int calls = 0;
  Runtime rt(config::AgentConfig{}, TestIdentity(), [&calls](Runtime& self) {
    ++calls;
    EXPECT_EQ(self.ID().agent_id, "hid/zfs/inst");  // the reporter may read the identity
    return Report(calls);
  });
  EXPECT_TRUE(rt.ID().resources.Empty());
  // Before any refresh the report is empty, and the identity JSON leaves the resources key out.
  EXPECT_EQ(rt.ID().ToJSON().count("resources"), 0u);
  // The first call makes calls 1, so the volume count is 1 and the time is 1001.
  const auto r = rt.RefreshResources();
  EXPECT_EQ(r.counts.at("volume"), 1);
  EXPECT_EQ(rt.ID().resources.counts.at("volume"), 1);
  EXPECT_EQ(json::Write(rt.ID().ToJSON()["resources"]), R"({"counts":{"volume":1},"reportedAtEpochMs":1001})");

  // Replacing the identity keeps the latest report on the copies handed out.
  agent::Identity changed = TestIdentity();
  changed.stream_endpoint = "";
  // SetIdentity is given an identity with no report, yet ID still returns count 1, because the
  // stored report is laid onto each copy.
  rt.SetIdentity(changed);
  EXPECT_EQ(rt.ID().resources.counts.at("volume"), 1);

  const domain::HostStamp s = rt.Stamp();
  EXPECT_EQ(s.host_id, "hid");
  EXPECT_EQ(s.hostname, "box");
  EXPECT_EQ(s.agent_id, "hid/zfs/inst");

  const agent::InventoryEnvelope e = rt.Envelope("volume", json::Value::array(), 0);
  EXPECT_EQ(e.agent.resources.counts.at("volume"), 1);
  EXPECT_EQ(e.kind, "volume");
}

TEST(RuntimeTest, NoReporterStoresNothing) {
  // A null reporter makes RefreshResources return early, before it takes the lock.
  Runtime rt(config::AgentConfig{}, TestIdentity(), nullptr);
  EXPECT_TRUE(rt.RefreshResources().Empty());
  EXPECT_TRUE(rt.ID().resources.Empty());
}

TEST(RuntimeTest, ReadersSeeOldOrNewReportNeverAMixture) {
  std::atomic<int64_t> n{0};
  Runtime rt(config::AgentConfig{}, TestIdentity(), [&n](Runtime&) { return Report(++n); });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) rt.RefreshResources();
  });
  for (int i = 0; i < 20000; ++i) {
    const agent::Identity id = rt.ID();
    if (id.resources.Empty()) continue;
    // A copy holding the counts of one report and the time of another would break this equality.
    // An empty report is the state before the first refresh and is skipped.
    ASSERT_EQ(id.resources.reported_at_epoch_ms, 1000 + id.resources.counts.at("volume"));
  }
  stop = true;
  writer.join();
}

struct Args {
  static constexpr std::string_view kRecordName = "agentsvc.testArgs";
  std::string name = "keep";
  int64_t size = 7;
  base::Status ReadJSON(const json::Value& v) {
    if (auto st = json::ReadField(v, "name", name); !st.ok()) return st;
    return json::ReadField(v, "size", size);
  }
};

TEST(DecodeArgsTest, EmptyNullAndUnknownKeys) {
  // Empty text, "null", a spaced null, an empty object and unknown keys all succeed and leave the
  // member defaults untouched.
  for (const char* raw : {"", "null", "{}", " null ", R"({"other":1})"}) {
    Args a;
    EXPECT_TRUE(DecodeArgs(raw, a).ok()) << raw;
    EXPECT_EQ(a.name, "keep") << raw;
    EXPECT_EQ(a.size, 7) << raw;
  }
  Args a;
  // Keys match in any letter case, so NAME and Size fill name and size.
  ASSERT_TRUE(DecodeArgs(R"({"NAME":"tank","Size":3})", a).ok());
  EXPECT_EQ(a.name, "tank");
  EXPECT_EQ(a.size, 3);

  const auto arr = DecodeArgs("[]", a);
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.message(), "json: cannot unmarshal array into agentsvc.testArgs");
  EXPECT_FALSE(DecodeArgs("{", a).ok());
  EXPECT_FALSE(DecodeArgs("nul", a).ok());
}

TEST(RequireIDTest, Table) {
  struct Case {
    const char* raw;
    bool ok;
    std::string id_or_error;
  };
  const std::vector<Case> cases = {
      {R"({"ID":"tank/test/foo"})", true, "tank/test/foo"},
      {R"({"id":" "})", true, " "},
      {R"({"id":"a","extra":[1]})", true, "a"},
      {"{}", false, "id required"},
      {R"({"id":""})", false, "id required"},
      {"", false, "id required"},
      {R"({"id":5})", false, "json: cannot unmarshal number into field id of type string"},
  };
  for (const auto& c : cases) {
    const auto r = RequireID(c.raw);
    ASSERT_EQ(r.ok(), c.ok) << c.raw;
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.id_or_error) << c.raw;
  }
}

TEST(AcceptedTaskTest, JSONShape) {
  const types::EpochMs before = types::NowEpochMs();
  domain::Task t = AcceptedTask("volume.create", "");
  // Only the length of the generated id is checked. The id and start time are then pinned so the
  // JSON can be compared byte for byte.
  EXPECT_EQ(t.id.size(), 28u);
  EXPECT_GE(t.started_at, before);
  t.id = "x";
  t.started_at = 5;
  EXPECT_EQ(json::Write(t.ToJSON()),
            R"({"id":"x","action":"volume.create","status":"accepted",)"
            R"("target":{"kind":"","id":""},"startedEpochMs":5})");
  EXPECT_EQ(AcceptedTask("a", "done").note, "done");
}

}  // namespace
}  // namespace agentsvc
