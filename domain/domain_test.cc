/*
 * Pins how domain records take host details and how they serialise. Meta::Stamp and StampVolumes
 * copy only the non-empty host id and host name of a HostStamp, accept a null target, and leave
 * the stamp's third value out of every field. Volume and Task are checked against the exact bytes
 * json::Write produces from ToJSON. That fixes key order, which keys are dropped when empty or
 * zero, and how text is escaped.
 */
#include "domain/domain.h"

#include <gtest/gtest.h>

namespace domain {
namespace {

// A header whose host fields already hold values, so each case can tell a copied value from one
// left as it was.
Meta Header() {
  Meta m;
  m.id = "tank/a";
  m.name = "a";
  m.host_id = "old-host-id";
  m.host = "old-host";
  return m;
}

// Each case pairs a stamp with the host id and host name expected afterwards. An empty stamp value
// keeps the header's old one: in "empty host id", old-host-id survives next to the new hname.
TEST(StampTest, CopiesOnlyNonEmptyHostValues) {
  struct Case {
    const char* name;
    HostStamp stamp;
    std::string want_host_id, want_host;
  } cases[] = {
      {"both", {"hid", "hname", "agent-1"}, "hid", "hname"},
      {"empty host id", {"", "hname", "agent-1"}, "old-host-id", "hname"},
      {"empty host name", {"hid", "", "agent-1"}, "hid", "old-host"},
      {"nothing to copy", {"", "", "agent-1"}, "old-host-id", "old-host"},
  };
  for (const auto& c : cases) {
    Meta m = Header();
    Meta::Stamp(&m, c.stamp);
    EXPECT_EQ(m.host_id, c.want_host_id) << c.name;
    EXPECT_EQ(m.host, c.want_host) << c.name;
    // The agent id lands nowhere, and nothing else moves.
    EXPECT_EQ(m.id, "tank/a") << c.name;
    EXPECT_EQ(m.name, "a") << c.name;
    // Searching the whole serialised header for the third stamp value shows it reached no field at
    // all, not only the two host fields checked above.
    EXPECT_EQ(json::Write(m.ToJSON()).find("agent-1"), std::string::npos) << c.name;
  }
}

TEST(StampTest, AbsentHeaderIsLeftAlone) {
  // Both calls get null targets and must return without effect; the test passes when neither
  // crashes.
  Meta::Stamp(nullptr, HostStamp{"hid", "hname", "agent"});  // must not crash
  StampVolumes(nullptr, HostStamp{"hid", "hname", "agent"});
}

TEST(StampTest, VolumesInListOrder) {
  std::vector<Volume> vols(3);
  vols[1].host_id = "keep";
  // The stamp's host id is empty, so each volume keeps its own: vols[1] stays "keep" and vols[0]
  // stays empty, while every host becomes "h".
  StampVolumes(&vols, HostStamp{"", "h", "agent"});
  for (const auto& v : vols) EXPECT_EQ(v.host, "h");
  EXPECT_EQ(vols[1].host_id, "keep");
  EXPECT_EQ(vols[0].host_id, "");

  // Stamping an empty list leaves it empty.
  std::vector<Volume> none;
  StampVolumes(&none, HostStamp{"x", "y", "z"});
  EXPECT_TRUE(none.empty());
}

TEST(VolumeTest, JSONBytes) {
  Volume bare;
  bare.id = "tank/a";
  bare.name = "a";

  Volume full;
  full.id = "tank/vol";
  full.name = "vol";
  full.host_id = "hid";
  full.host = "h";
  full.version = "1";
  full.tags = {"x", "y"};
  full.description = "d";
  full.created_at = 1700000000000;
  full.type = "zvol";
  full.size_bytes = 1 << 20;
  full.used_bytes = 512;
  full.usage_percent = 12.5;
  full.mountpoint = "/tank/vol";
  full.compression = "lz4";
  full.encryption = "off";
  full.last_scrub_at = 1700000000001;
  full.health = "healthy";
  full.pool = "tank";

  // A usage of -0.0 is expected to be dropped exactly like an unset value, so the output is the
  // same as for bare.
  Volume negative_zero = bare;
  negative_zero.usage_percent = -0.0;

  struct Case {
    const char* name;
    Volume v;
    std::string want;
  } cases[] = {
      {"only id and name", bare, R"({"id":"tank/a","name":"a","sizeBytes":0,"usedBytes":0})"},
      {"negative zero percent is empty", negative_zero,
       R"({"id":"tank/a","name":"a","sizeBytes":0,"usedBytes":0})"},
      {"every field", full,
       R"({"id":"tank/vol","name":"vol","hostId":"hid","host":"h","version":"1","tags":["x","y"],)"
       R"("description":"d","createdEpochMs":1700000000000,"type":"zvol","sizeBytes":1048576,)"
       R"("usedBytes":512,"usagePercent":12.5,"mountpoint":"/tank/vol","compression":"lz4",)"
       R"("encryption":"off","lastScrubEpochMs":1700000000001,"health":"healthy","pool":"tank"})"},
  };
  // Whole strings are compared, so key order counts too. id and name come first, sizeBytes and
  // usedBytes appear even at 0, optional keys appear only when set, and 1 << 20 is written as
  // 1048576.
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.v.ToJSON()), c.want) << c.name;
}

TEST(TaskTest, JSONBytes) {
  // A default Task still yields id, action and status and a target object with empty kind and id;
  // every other key appears only once set.
  Task empty;

  Task accepted;
  accepted.id = "0193803a107b0001020304050607";
  accepted.action = "volume.create";
  accepted.status = "accepted";
  accepted.started_at = 1733011200123;
  accepted.note = "tank/new";

  Task full = accepted;
  full.name = "n";
  full.progress_percent = 100;
  full.target = {"dataset", "tank/new"};
  full.finished_at = 1733011200124;
  full.actor = "zqv_abc";
  full.error_code = "E1";
  full.error_message = "boom & <fail>";

  struct Case {
    const char* name;
    Task t;
    std::string want;
  } cases[] = {
      {"empty: target still written", empty,
       R"({"id":"","action":"","status":"","target":{"kind":"","id":""}})"},
      {"accepted", accepted,
       R"({"id":"0193803a107b0001020304050607","action":"volume.create","status":"accepted",)"
       R"("target":{"kind":"","id":""},"startedEpochMs":1733011200123,"note":"tank/new"})"},
      {"every field", full,
       R"({"id":"0193803a107b0001020304050607","name":"n","action":"volume.create",)"
       R"("status":"accepted","progressPercent":100,"target":{"kind":"dataset","id":"tank/new"},)"
       R"("startedEpochMs":1733011200123,"finishedEpochMs":1733011200124,"actor":"zqv_abc",)"
       R"("note":"tank/new","errorCode":"E1","errorMessage":"boom \u0026 \u003cfail\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.t.ToJSON()), c.want) << c.name;
}

}  // namespace
}  // namespace domain
