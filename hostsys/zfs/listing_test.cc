#include "hostsys/zfs/listing.h"

#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostsys/zfs/internal.h"
#include "hostsys/zfs/shim_fake.h"
#include "json/json.h"

namespace zfs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

fake::Dataset Fs(const std::string& name) {
  return fake::Dataset{.name = name, .mountpoint = "/" + name};
}
fake::Dataset Vol(const std::string& name) {
  return fake::Dataset{.name = name, .kind = "volume"};
}
fake::Dataset Snap(const std::string& name) {
  return fake::Dataset{.name = name, .kind = "snapshot"};
}

// tank: a file system tree with a volume and snapshots at several levels,
// listed in this order by the library.
fake::Pool TankPool() {
  return fake::Pool{
      .name = "tank",
      .size = 1000,
      .allocated = 400,
      .free = 600,
      .datasets = {Fs("tank"), Snap("tank@s0"), Fs("tank/a"), Fs("tank/a/b"), Snap("tank/a@s"),
                   Snap("tank/a/b@s"), Fs("tank/ab"), Vol("tank/v"), Snap("tank/v@s")}};
}

std::vector<std::string> Names(const std::vector<domain::Volume>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.name);
  return out;
}

std::vector<std::string> Names(const std::vector<Dataset>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.name);
  return out;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    ::unsetenv("__ZFS_POOL_EXCLUDE");
    ::unsetenv("__ZFS_POOL_RESTRICT");
  }
  void TearDown() override { fake::Reset(); }
};

// ------------------------------------------------------------------ pools

TEST_F(ListingTest, PoolsInLibraryOrderWithHealthAndState) {
  fake::SetModel({.pools = {
                      {.name = "tank", .state = "online", .size = 3, .allocated = 1, .free = 2},
                      {.name = "dead", .state = std::nullopt},
                      {.name = "slow", .state = "SUSPENDED"},
                  }});
  auto pools = ListPools();
  ASSERT_TRUE(pools.ok()) << pools.error().message();
  EXPECT_THAT(*pools, ElementsAre(Pool{"tank", "healthy", 3, 1, 2, "online"},
                                  Pool{"dead", "watch", 0, 0, 0, "UNKNOWN"},
                                  Pool{"slow", "watch", 0, 0, 0, "SUSPENDED"}));
  EXPECT_EQ(json::Write((*pools)[0].ToJSON()),
            R"({"name":"tank","health":"healthy","sizeBytes":3,"allocBytes":1,"freeBytes":2,)"
            R"("state":"online"})");
}

TEST_F(ListingTest, NoPoolsIsAnEmptyList) {
  auto pools = ListPools();
  ASSERT_TRUE(pools.ok());
  EXPECT_THAT(*pools, IsEmpty());
  // And nothing is left over for the next listing.
  fake::SetModel({.pools = {TankPool()}});
  EXPECT_EQ(ListPools()->size(), 1u);
  EXPECT_EQ(ListPools()->size(), 1u);
}

TEST(PoolHealthTest, Table) {
  const std::map<std::string, std::string> cases = {
      {"ONLINE", "healthy"},   {"online", "healthy"},  {"Active", "healthy"},
      {"DEGRADED", "degraded"}, {"degraded", "degraded"}, {"FAULTED", "faulted"},
      {"REMOVED", "faulted"},  {"unavail", "faulted"},  {"SUSPENDED", "watch"},
      {"UNKNOWN", "watch"},    {"OFFLINE", "watch"},    {"", "watch"},
      {" ONLINE", "watch"},
  };
  for (const auto& [state, health] : cases) EXPECT_EQ(PoolHealth(state), health) << state;
}

TEST_F(ListingTest, PoolIterationFailure) {
  fake::SetModel({.pools = {TankPool()}, .pool_iter_failure = 5});
  auto pools = ListPools();
  ASSERT_FALSE(pools.ok());
  EXPECT_EQ(pools.error().message(), "zfs: list pools failed (rc=5)");
}

TEST_F(ListingTest, InitialisationFailureIsRetriedOnTheNextCall) {
  fake::SetModel({.pools = {TankPool()}});
  fake::FailInit(1);
  auto first = ListPools();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "zfs: list pools failed (rc=-1)");
  EXPECT_FALSE(fake::Initialised());
  auto second = ListPools();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(fake::InitAttempts(), 2);
  ListPools();
  EXPECT_EQ(fake::InitAttempts(), 2);  // once initialised, never again
}

// --------------------------------------------------------------- datasets

TEST_F(ListingTest, DatasetsInWalkOrder) {
  fake::Pool other{.name = "b", .datasets = {Fs("b"), Snap("b@x")}};
  fake::SetModel({.pools = {TankPool(), other}});
  auto vs = ListDatasets("");
  ASSERT_TRUE(vs.ok()) << vs.error().message();
  // A dataset, its children's subtrees, then its own snapshots; volumes'
  // snapshots too; pools in library order.
  EXPECT_THAT(Names(*vs), ElementsAre("tank", "tank/a", "tank/a/b", "tank/a/b@s", "tank/a@s",
                                      "tank/ab", "tank/v", "tank/v@s", "tank@s0", "b", "b@x"));
}

TEST_F(ListingTest, DatasetRecords) {
  fake::Dataset used{.name = "tank/a", .used = 1, .available = 2, .mountpoint = "/mnt/a"};
  fake::Dataset zvol{.name = "tank/v", .kind = "volume", .used = 5, .available = 5,
                     .mountpoint = "/never"};
  fake::Dataset s{.name = "tank@s1", .kind = "snapshot", .used = 7, .available = 0};
  fake::SetModel({.pools = {{.name = "tank", .datasets = {Fs("tank"), used, zvol, s}}}});
  auto vs = ListDatasets("");
  ASSERT_TRUE(vs.ok());
  ASSERT_EQ(vs->size(), 4u);
  const domain::Volume& root = (*vs)[0];
  EXPECT_EQ(root.size_bytes, 0);
  EXPECT_EQ(root.usage_percent, 0);

  const domain::Volume& a = (*vs)[1];
  EXPECT_EQ(a.id, "tank/a");
  EXPECT_EQ(a.name, "tank/a");
  EXPECT_EQ(a.type, "zfs-dataset");
  EXPECT_EQ(a.size_bytes, 3);
  EXPECT_EQ(a.used_bytes, 1);
  EXPECT_EQ(a.usage_percent, 33.33333333333333);  // divided before multiplying
  EXPECT_NE(a.usage_percent, 100.0 / 3.0);
  EXPECT_EQ(a.mountpoint, "/mnt/a");
  EXPECT_EQ(a.health, "healthy");
  EXPECT_EQ(a.pool, "tank");

  const domain::Volume& v = (*vs)[2];
  EXPECT_EQ(v.type, "zvol");
  EXPECT_EQ(v.mountpoint, "");
  EXPECT_EQ(v.usage_percent, 50);

  const domain::Volume& sv = (*vs)[3];
  EXPECT_EQ(sv.type, "zfs-dataset");
  EXPECT_EQ(sv.used_bytes, 7);
  EXPECT_EQ(sv.usage_percent, 100);
  EXPECT_EQ(sv.mountpoint, "");
  EXPECT_EQ(sv.health, "healthy");
  EXPECT_EQ(sv.pool, "tank@s1");  // no "/" in the name: taken whole
}

TEST_F(ListingTest, SizeIsUnsignedSumConvertedToSigned) {
  fake::Dataset big{.name = "tank", .used = 1, .available = UINT64_MAX};
  fake::SetModel({.pools = {{.name = "tank", .datasets = {big}}}});
  auto vs = ListDatasets("");
  ASSERT_TRUE(vs.ok());
  EXPECT_EQ((*vs)[0].size_bytes, 0);  // wraps to 0 in unsigned arithmetic
  EXPECT_EQ((*vs)[0].usage_percent, 0);
}

TEST_F(ListingTest, RootFilter) {
  fake::SetModel({.pools = {TankPool()}});
  const std::map<std::string, std::vector<std::string>> cases = {
      {"tank/a", {"tank/a", "tank/a/b", "tank/a/b@s", "tank/a@s"}},
      {"tank/a/b", {"tank/a/b", "tank/a/b@s"}},
      {"tank/ab", {"tank/ab"}},
      {"tank/v", {"tank/v", "tank/v@s"}},
      {"tank/a@s", {"tank/a@s"}},
      {"tan", {}},
      {"missing", {}},
  };
  for (const auto& [root, want] : cases) {
    auto vs = ListDatasets(root);
    ASSERT_TRUE(vs.ok());
    EXPECT_EQ(Names(*vs), want) << root;
  }
  EXPECT_EQ(ListDatasets("tank")->size(), 9u);
}

TEST_F(ListingTest, DatasetIterationFailure) {
  fake::SetModel({.pools = {TankPool()}, .dataset_iter_failure = 12});
  auto vs = ListDatasets("");
  ASSERT_FALSE(vs.ok());
  EXPECT_EQ(vs.error().message(), "zfs: list datasets failed (rc=12)");
  auto snaps = ListSnapshots("");
  ASSERT_FALSE(snaps.ok());
  EXPECT_EQ(snaps.error().message(), "zfs: list datasets failed (rc=12)");

  fake::Reset();
  fake::FailInit(-1);
  EXPECT_EQ(ListDatasets("").error().message(), "zfs: list datasets failed (rc=-1)");
}

TEST_F(ListingTest, Snapshots) {
  fake::SetModel({.pools = {TankPool()}});
  auto all = ListSnapshots("");
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE(all->has_value());
  std::vector<std::string> got;
  for (const Snapshot& s : **all) got.push_back(s.name);
  EXPECT_THAT(got, ElementsAre("tank/a/b@s", "tank/a@s", "tank/v@s", "tank@s0"));

  auto a = ListSnapshots("tank/a");
  ASSERT_TRUE(a.ok());
  EXPECT_THAT(**a, ElementsAre(Snapshot{"tank/a@s"}));  // not tank/a/b@s
  EXPECT_EQ(json::Write((**a)[0].ToJSON()), R"({"name":"tank/a@s"})");

  auto none = ListSnapshots("tank/ab");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());  // absent, not empty
}

TEST_F(ListingTest, NoPoolsListsNothing) {
  EXPECT_THAT(*ListDatasets(""), IsEmpty());
  auto snaps = ListSnapshots("");
  ASSERT_TRUE(snaps.ok());
  EXPECT_FALSE(snaps->has_value());
  auto details = ListDatasetDetails();
  ASSERT_TRUE(details.ok());
  EXPECT_EQ(json::Write(details->ToJSON()), R"({"datasets":[],"unread":[],"complete":true})");
}

// ---------------------------------------------------------- detail listing

TEST_F(ListingTest, DetailRecords) {
  fake::Dataset root{.name = "tank", .used = 10, .available = 20, .referenced = 3,
                     .mountpoint = "/tank", .compression = "lz4", .encryption = "off"};
  fake::Dataset quota{.name = "tank/q", .quota = 1024, .mountpoint = "/tank/q",
                      .compression = "", .encryption = ""};
  fake::Dataset zvol{.name = "tank/v", .kind = "volume", .used = 1, .quota = 99,
                     .mountpoint = "/x", .origin = "tank/q@s"};
  fake::Dataset odd{.name = "tank/o", .kind = "bookmark", .quota = 5, .mountpoint = "/o"};
  fake::SetModel({.pools = {{.name = "tank",
                             .datasets = {root, quota, Snap("tank/q@s"), zvol, odd}}}});
  auto l = ListDatasetDetails();
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->datasets.size(), 4u);  // no snapshots
  EXPECT_EQ(json::Write(l->datasets[0].ToJSON()),
            R"({"name":"tank","kind":"filesystem","usedBytes":10,"availableBytes":20,)"
            R"("referencedBytes":3,"quotaBytes":null,"mountpoint":"/tank","compression":"lz4",)"
            R"("encryption":"off"})");
  EXPECT_EQ(json::Write(l->datasets[1].ToJSON()),
            R"({"name":"tank/q","kind":"filesystem","usedBytes":0,"availableBytes":0,)"
            R"("referencedBytes":0,"quotaBytes":1024,"mountpoint":"/tank/q","compression":"",)"
            R"("encryption":""})");
  EXPECT_EQ(json::Write(l->datasets[2].ToJSON()),
            R"({"name":"tank/v","kind":"volume","usedBytes":1,"availableBytes":0,)"
            R"("referencedBytes":0,"quotaBytes":null,"compression":"off","encryption":"off",)"
            R"("origin":"tank/q@s"})");
  EXPECT_EQ(l->datasets[3].kind, "unknown");
  EXPECT_FALSE(l->datasets[3].quota_bytes.has_value());
  EXPECT_EQ(l->datasets[3].mountpoint, "");
  EXPECT_TRUE(l->complete);
}

TEST_F(ListingTest, DetailWalkIsPreOrderWithoutSnapshots) {
  fake::SetModel({.pools = {TankPool(), {.name = "b", .datasets = {Fs("b"), Fs("b/c")}}}});
  auto l = ListDatasetDetails();
  ASSERT_TRUE(l.ok());
  EXPECT_THAT(Names(l->datasets),
              ElementsAre("tank", "tank/a", "tank/a/b", "tank/ab", "tank/v", "b", "b/c"));
}

TEST_F(ListingTest, UnreadPools) {
  const std::string suspended =
      "the pool is suspended, so its I/O is blocked and reading it would wait with it";
  fake::SetModel({.pools = {
                      {.name = "gone", .state = "DEGRADED", .root_open_errno = fake::kEzfsNoent,
                       .datasets = {Fs("gone")}},
                      {.name = "tank", .datasets = {Fs("tank"), Fs("tank/a")}},
                      {.name = "slow", .state = "SUSPENDED", .datasets = {Fs("slow")}},
                      {.name = "locked", .root_open_errno = 2003,
                       .root_error_description = "permission denied", .datasets = {Fs("locked")}},
                      {.name = "late", .state_at_walk = "SUSPENDED", .datasets = {Fs("late")}},
                  }});
  auto l = ListDatasetDetails();
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_THAT(Names(l->datasets), ElementsAre("tank", "tank/a"));
  // Suspended pools of the listing first, then the walk's refusals.
  EXPECT_THAT(l->unread,
              ElementsAre(UnreadPool{"slow", "SUSPENDED", suspended},
                          UnreadPool{"gone", "DEGRADED",
                                     "the pool's root dataset is not visible: the pool was "
                                     "exported after it was listed, or this process runs in a "
                                     "jail the pool is not delegated to"},
                          UnreadPool{"locked", "ONLINE",
                                     "libzfs could not open the pool's root dataset: permission "
                                     "denied"},
                          UnreadPool{"late", "SUSPENDED", suspended}));
  EXPECT_FALSE(l->complete);
  EXPECT_EQ(json::Write(l->unread[0].ToJSON()),
            R"({"pool":"slow","state":"SUSPENDED","detail":")" + suspended + R"("})");
}

TEST_F(ListingTest, OnlyUpperCaseSuspendedIsPlannedAway) {
  // A lower-case state is not planned away; the walk's own check decides.
  fake::SetModel({.pools = {{.name = "p", .state = "suspended", .datasets = {Fs("p")}}}});
  auto l = ListDatasetDetails();
  ASSERT_TRUE(l.ok());
  EXPECT_THAT(Names(l->datasets), ElementsAre("p"));
}

// One dataset's unreadable properties, and which label the listing names.
TEST_F(ListingTest, FirstUnreadablePropertyNamesTheError) {
  struct Case {
    std::string kind;
    std::set<std::string> unreadable;
    std::string label;  // "" when the listing succeeds
  };
  const std::vector<Case> cases = {
      {"filesystem", {"encryption", "used"}, "used"},
      {"filesystem", {"available", "referenced"}, "available"},
      {"filesystem", {"quota", "referenced"}, "referenced"},
      {"filesystem", {"mountpoint", "quota"}, "quota"},
      {"filesystem", {"compression", "mountpoint"}, "mountpoint"},
      {"filesystem", {"encryption", "compression"}, "compression"},
      {"filesystem", {"origin", "encryption"}, "encryption"},
      {"filesystem", {"origin"}, ""},
      {"volume", {"quota", "mountpoint"}, ""},
      {"volume", {"mountpoint", "referenced"}, "referenced"},
  };
  for (const Case& c : cases) {
    fake::Dataset d{.name = "tank/x", .kind = c.kind, .origin = "tank@s",
                    .unreadable = c.unreadable};
    fake::SetModel({.pools = {{.name = "tank", .datasets = {Fs("tank"), d}}}});
    auto l = ListDatasetDetails();
    if (c.label.empty()) {
      ASSERT_TRUE(l.ok()) << l.error().message();
      EXPECT_EQ(l->datasets[1].origin, c.unreadable.count("origin") ? "" : "tank@s");
    } else {
      ASSERT_FALSE(l.ok()) << c.label;
      EXPECT_EQ(l.error().message(), "zfs: libzfs could not read the " + c.label + " of tank/x");
    }
  }
}

TEST_F(ListingTest, PropertyErrorFailsTheListingAfterEveryPool) {
  fake::Dataset bad1{.name = "b/x", .unreadable = {"compression"}};
  fake::Dataset bad2{.name = "b/y", .unreadable = {"used"}};
  fake::Dataset bad3{.name = "c/z", .unreadable = {"used"}};
  fake::SetModel({.pools = {TankPool(),
                            {.name = "b", .datasets = {Fs("b"), bad1, bad2}},
                            {.name = "c", .datasets = {Fs("c"), bad3}}}});
  auto l = ListDatasetDetails();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "zfs: libzfs could not read the compression of b/x");

  // Nothing is left behind for the next listing.
  fake::SetModel({.pools = {TankPool()}});
  auto next = ListDatasetDetails();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->datasets.size(), 5u);
}

TEST_F(ListingTest, WalkFailingPartwayFailsEverything) {
  fake::Dataset a = Fs("tank/a");
  a.child_iter_failure = 5;
  a.child_iter_fail_after = 1;
  fake::Dataset bad{.name = "aa", .unreadable = {"used"}};
  fake::SetModel({.pools = {{.name = "aa", .datasets = {bad}},
                            {.name = "tank",
                             .datasets = {Fs("tank"), a, Fs("tank/a/1"), Fs("tank/a/2")}},
                            {.name = "zz", .root_open_errno = fake::kEzfsNoent}}});
  auto l = ListDatasetDetails();
  ASSERT_FALSE(l.ok());
  // The walk's own failure value, not the shim's 3; it wins over the
  // property error of an earlier pool.
  EXPECT_EQ(l.error().message(),
            "zfs: listing pool tank failed partway (rc=5), so no partial list is returned");
}

TEST_F(ListingTest, DetailErrorsFromTheLibraries) {
  fake::SetModel({.pools = {TankPool()}, .pool_iter_failure = 9});
  EXPECT_EQ(ListDatasetDetails().error().message(), "zfs: list pools failed (rc=9)");

  fake::SetModel({.pools = {TankPool()}});
  fake::FailWalkInit(true);
  EXPECT_EQ(ListDatasetDetails().error().message(),
            "zfs: libzfs could not be initialised, so no dataset was read");
}

TEST(PoolFilterTest, Table) {
  using Env = std::map<std::string, std::string>;
  auto msg = [](const std::string& v) {
    return "zfs: " + v +
           " is set in the agent's environment, so libzfs hides pools from the listing; unset "
           "it and restart the agent (libzfs reads it once per process)";
  };
  const std::vector<std::pair<Env, std::string>> cases = {
      {{}, ""},
      {{{"__ZFS_POOL_EXCLUDE", ""}}, msg("__ZFS_POOL_EXCLUDE")},
      {{{"__ZFS_POOL_RESTRICT", "tank"}}, msg("__ZFS_POOL_RESTRICT")},
      {{{"__ZFS_POOL_RESTRICT", "a"}, {"__ZFS_POOL_EXCLUDE", "b"}}, msg("__ZFS_POOL_EXCLUDE")},
      {{{"ZFS_POOL_EXCLUDE", "b"}}, ""},
  };
  for (const auto& [env, want] : cases) {
    base::Status s = PoolFilterSet([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.ok() ? "" : s.message(), want);
  }
}

TEST_F(ListingTest, PoolFilterSetNowRefusesOnlyTheDetailListing) {
  fake::SetModel({.pools = {TankPool()}});
  ::setenv("__ZFS_POOL_RESTRICT", "", 1);
  auto l = ListDatasetDetails();
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().message(), ::testing::HasSubstr("__ZFS_POOL_RESTRICT is set"));
  EXPECT_EQ(fake::InitAttempts(), 0);  // refused before any library call
  EXPECT_TRUE(ListPools().ok());
  EXPECT_TRUE(ListDatasets("").ok());
  ::unsetenv("__ZFS_POOL_RESTRICT");
  EXPECT_TRUE(ListDatasetDetails().ok());
}

}  // namespace
}  // namespace zfs
