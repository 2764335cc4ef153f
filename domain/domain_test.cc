#include "domain/domain.h"

#include <gtest/gtest.h>

namespace domain {
namespace {

Meta Header() {
  Meta m;
  m.ID = "tank/a";
  m.Name = "a";
  m.HostID = "old-host-id";
  m.Host = "old-host";
  return m;
}

TEST(StampTest, CopiesOnlyNonEmptyHostValues) {
  struct Case {
    const char* name;
    HostStamp stamp;
    std::string wantHostID, wantHost;
  } cases[] = {
      {"both", {"hid", "hname", "agent-1"}, "hid", "hname"},
      {"empty host id", {"", "hname", "agent-1"}, "old-host-id", "hname"},
      {"empty host name", {"hid", "", "agent-1"}, "hid", "old-host"},
      {"nothing to copy", {"", "", "agent-1"}, "old-host-id", "old-host"},
  };
  for (const auto& c : cases) {
    Meta m = Header();
    Meta::Stamp(&m, c.stamp);
    EXPECT_EQ(m.HostID, c.wantHostID) << c.name;
    EXPECT_EQ(m.Host, c.wantHost) << c.name;
    // The agent id lands nowhere, and nothing else moves.
    EXPECT_EQ(m.ID, "tank/a") << c.name;
    EXPECT_EQ(m.Name, "a") << c.name;
    EXPECT_EQ(json::Write(m.ToJSON()).find("agent-1"), std::string::npos) << c.name;
  }
}

TEST(StampTest, AbsentHeaderIsLeftAlone) {
  Meta::Stamp(nullptr, HostStamp{"hid", "hname", "agent"});  // must not crash
  StampVolumes(nullptr, HostStamp{"hid", "hname", "agent"});
}

TEST(StampTest, VolumesInListOrder) {
  std::vector<Volume> vols(3);
  vols[1].HostID = "keep";
  StampVolumes(&vols, HostStamp{"", "h", "agent"});
  for (const auto& v : vols) EXPECT_EQ(v.Host, "h");
  EXPECT_EQ(vols[1].HostID, "keep");
  EXPECT_EQ(vols[0].HostID, "");

  std::vector<Volume> none;
  StampVolumes(&none, HostStamp{"x", "y", "z"});
  EXPECT_TRUE(none.empty());
}

TEST(VolumeTest, JSONBytes) {
  Volume bare;
  bare.ID = "tank/a";
  bare.Name = "a";

  Volume full;
  full.ID = "tank/vol";
  full.Name = "vol";
  full.HostID = "hid";
  full.Host = "h";
  full.Version = "1";
  full.Tags = {"x", "y"};
  full.Description = "d";
  full.CreatedAt = 1700000000000;
  full.Type = "zvol";
  full.SizeBytes = 1 << 20;
  full.UsedBytes = 512;
  full.UsagePercent = 12.5;
  full.Mountpoint = "/tank/vol";
  full.Compression = "lz4";
  full.Encryption = "off";
  full.LastScrubAt = 1700000000001;
  full.Health = "healthy";
  full.Pool = "tank";

  Volume negativeZero = bare;
  negativeZero.UsagePercent = -0.0;

  struct Case {
    const char* name;
    Volume v;
    std::string want;
  } cases[] = {
      {"only id and name", bare, R"({"id":"tank/a","name":"a","sizeBytes":0,"usedBytes":0})"},
      {"negative zero percent is empty", negativeZero,
       R"({"id":"tank/a","name":"a","sizeBytes":0,"usedBytes":0})"},
      {"every field", full,
       R"({"id":"tank/vol","name":"vol","hostId":"hid","host":"h","version":"1","tags":["x","y"],)"
       R"("description":"d","createdEpochMs":1700000000000,"type":"zvol","sizeBytes":1048576,)"
       R"("usedBytes":512,"usagePercent":12.5,"mountpoint":"/tank/vol","compression":"lz4",)"
       R"("encryption":"off","lastScrubEpochMs":1700000000001,"health":"healthy","pool":"tank"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.v.ToJSON()), c.want) << c.name;
}

TEST(TaskTest, JSONBytes) {
  Task empty;

  Task accepted;
  accepted.ID = "0193803a107b0001020304050607";
  accepted.Action = "volume.create";
  accepted.Status = "accepted";
  accepted.StartedAt = 1733011200123;
  accepted.Note = "tank/new";

  Task full = accepted;
  full.Name = "n";
  full.ProgressPercent = 100;
  full.Target = {"dataset", "tank/new"};
  full.FinishedAt = 1733011200124;
  full.Actor = "zqv_abc";
  full.ErrorCode = "E1";
  full.ErrorMessage = "boom & <fail>";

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
