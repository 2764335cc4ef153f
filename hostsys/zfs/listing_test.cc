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

fake::Dataset fs(const std::string& name) {
  return fake::Dataset{.name = name, .mountpoint = "/" + name};
}
fake::Dataset vol(const std::string& name) {
  return fake::Dataset{.name = name, .kind = "volume"};
}
fake::Dataset snap(const std::string& name) {
  return fake::Dataset{.name = name, .kind = "snapshot"};
}

// tank: a file system tree with a volume and snapshots at several levels,
// listed in this order by the library.
fake::Pool tankPool() {
  return fake::Pool{
      .name = "tank",
      .size = 1000,
      .allocated = 400,
      .free = 600,
      .datasets = {fs("tank"), snap("tank@s0"), fs("tank/a"), fs("tank/a/b"), snap("tank/a@s"),
                   snap("tank/a/b@s"), fs("tank/ab"), vol("tank/v"), snap("tank/v@s")}};
}

std::vector<std::string> names(const std::vector<domain::Volume>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.Name);
  return out;
}

std::vector<std::string> names(const std::vector<Dataset>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.Name);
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
  fake::SetModel({.pools = {tankPool()}});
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
  for (const auto& [state, health] : cases) EXPECT_EQ(poolHealth(state), health) << state;
}

TEST_F(ListingTest, PoolIterationFailure) {
  fake::SetModel({.pools = {tankPool()}, .poolIterFailure = 5});
  auto pools = ListPools();
  ASSERT_FALSE(pools.ok());
  EXPECT_EQ(pools.error().message(), "zfs: list pools failed (rc=5)");
}

TEST_F(ListingTest, InitialisationFailureIsRetriedOnTheNextCall) {
  fake::SetModel({.pools = {tankPool()}});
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
  fake::Pool other{.name = "b", .datasets = {fs("b"), snap("b@x")}};
  fake::SetModel({.pools = {tankPool(), other}});
  auto vs = ListDatasets("");
  ASSERT_TRUE(vs.ok()) << vs.error().message();
  // A dataset, its children's subtrees, then its own snapshots; volumes'
  // snapshots too; pools in library order.
  EXPECT_THAT(names(*vs), ElementsAre("tank", "tank/a", "tank/a/b", "tank/a/b@s", "tank/a@s",
                                      "tank/ab", "tank/v", "tank/v@s", "tank@s0", "b", "b@x"));
}

TEST_F(ListingTest, DatasetRecords) {
  fake::Dataset used{.name = "tank/a", .used = 1, .available = 2, .mountpoint = "/mnt/a"};
  fake::Dataset zvol{.name = "tank/v", .kind = "volume", .used = 5, .available = 5,
                     .mountpoint = "/never"};
  fake::Dataset s{.name = "tank@s1", .kind = "snapshot", .used = 7, .available = 0};
  fake::SetModel({.pools = {{.name = "tank", .datasets = {fs("tank"), used, zvol, s}}}});
  auto vs = ListDatasets("");
  ASSERT_TRUE(vs.ok());
  ASSERT_EQ(vs->size(), 4u);
  const domain::Volume& root = (*vs)[0];
  EXPECT_EQ(root.SizeBytes, 0);
  EXPECT_EQ(root.UsagePercent, 0);

  const domain::Volume& a = (*vs)[1];
  EXPECT_EQ(a.ID, "tank/a");
  EXPECT_EQ(a.Name, "tank/a");
  EXPECT_EQ(a.Type, "zfs-dataset");
  EXPECT_EQ(a.SizeBytes, 3);
  EXPECT_EQ(a.UsedBytes, 1);
  EXPECT_EQ(a.UsagePercent, 33.33333333333333);  // divided before multiplying
  EXPECT_NE(a.UsagePercent, 100.0 / 3.0);
  EXPECT_EQ(a.Mountpoint, "/mnt/a");
  EXPECT_EQ(a.Health, "healthy");
  EXPECT_EQ(a.Pool, "tank");

  const domain::Volume& v = (*vs)[2];
  EXPECT_EQ(v.Type, "zvol");
  EXPECT_EQ(v.Mountpoint, "");
  EXPECT_EQ(v.UsagePercent, 50);

  const domain::Volume& sv = (*vs)[3];
  EXPECT_EQ(sv.Type, "zfs-dataset");
  EXPECT_EQ(sv.UsedBytes, 7);
  EXPECT_EQ(sv.UsagePercent, 100);
  EXPECT_EQ(sv.Mountpoint, "");
  EXPECT_EQ(sv.Health, "healthy");
  EXPECT_EQ(sv.Pool, "tank@s1");  // no "/" in the name: taken whole
}

TEST_F(ListingTest, SizeIsUnsignedSumConvertedToSigned) {
  fake::Dataset big{.name = "tank", .used = 1, .available = UINT64_MAX};
  fake::SetModel({.pools = {{.name = "tank", .datasets = {big}}}});
  auto vs = ListDatasets("");
  ASSERT_TRUE(vs.ok());
  EXPECT_EQ((*vs)[0].SizeBytes, 0);  // wraps to 0 in unsigned arithmetic
  EXPECT_EQ((*vs)[0].UsagePercent, 0);
}

TEST_F(ListingTest, RootFilter) {
  fake::SetModel({.pools = {tankPool()}});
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
    EXPECT_EQ(names(*vs), want) << root;
  }
  EXPECT_EQ(ListDatasets("tank")->size(), 9u);
}

TEST_F(ListingTest, DatasetIterationFailure) {
  fake::SetModel({.pools = {tankPool()}, .datasetIterFailure = 12});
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
  fake::SetModel({.pools = {tankPool()}});
  auto all = ListSnapshots("");
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE(all->has_value());
  std::vector<std::string> got;
  for (const Snapshot& s : **all) got.push_back(s.Name);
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
                             .datasets = {root, quota, snap("tank/q@s"), zvol, odd}}}});
  auto l = ListDatasetDetails();
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->Datasets.size(), 4u);  // no snapshots
  EXPECT_EQ(json::Write(l->Datasets[0].ToJSON()),
            R"({"name":"tank","kind":"filesystem","usedBytes":10,"availableBytes":20,)"
            R"("referencedBytes":3,"quotaBytes":null,"mountpoint":"/tank","compression":"lz4",)"
            R"("encryption":"off"})");
  EXPECT_EQ(json::Write(l->Datasets[1].ToJSON()),
            R"({"name":"tank/q","kind":"filesystem","usedBytes":0,"availableBytes":0,)"
            R"("referencedBytes":0,"quotaBytes":1024,"mountpoint":"/tank/q","compression":"",)"
            R"("encryption":""})");
  EXPECT_EQ(json::Write(l->Datasets[2].ToJSON()),
            R"({"name":"tank/v","kind":"volume","usedBytes":1,"availableBytes":0,)"
            R"("referencedBytes":0,"quotaBytes":null,"compression":"off","encryption":"off",)"
            R"("origin":"tank/q@s"})");
  EXPECT_EQ(l->Datasets[3].Kind, "unknown");
  EXPECT_FALSE(l->Datasets[3].QuotaBytes.has_value());
  EXPECT_EQ(l->Datasets[3].Mountpoint, "");
  EXPECT_TRUE(l->Complete);
}

TEST_F(ListingTest, DetailWalkIsPreOrderWithoutSnapshots) {
  fake::SetModel({.pools = {tankPool(), {.name = "b", .datasets = {fs("b"), fs("b/c")}}}});
  auto l = ListDatasetDetails();
  ASSERT_TRUE(l.ok());
  EXPECT_THAT(names(l->Datasets),
              ElementsAre("tank", "tank/a", "tank/a/b", "tank/ab", "tank/v", "b", "b/c"));
}

TEST_F(ListingTest, UnreadPools) {
  const std::string suspended =
      "the pool is suspended, so its I/O is blocked and reading it would wait with it";
  fake::SetModel({.pools = {
                      {.name = "gone", .state = "DEGRADED", .rootOpenErrno = fake::kEzfsNoent,
                       .datasets = {fs("gone")}},
                      {.name = "tank", .datasets = {fs("tank"), fs("tank/a")}},
                      {.name = "slow", .state = "SUSPENDED", .datasets = {fs("slow")}},
                      {.name = "locked", .rootOpenErrno = 2003,
                       .rootErrorDescription = "permission denied", .datasets = {fs("locked")}},
                      {.name = "late", .stateAtWalk = "SUSPENDED", .datasets = {fs("late")}},
                  }});
  auto l = ListDatasetDetails();
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_THAT(names(l->Datasets), ElementsAre("tank", "tank/a"));
  // Suspended pools of the listing first, then the walk's refusals.
  EXPECT_THAT(l->Unread,
              ElementsAre(UnreadPool{"slow", "SUSPENDED", suspended},
                          UnreadPool{"gone", "DEGRADED",
                                     "the pool's root dataset is not visible: the pool was "
                                     "exported after it was listed, or this process runs in a "
                                     "jail the pool is not delegated to"},
                          UnreadPool{"locked", "ONLINE",
                                     "libzfs could not open the pool's root dataset: permission "
                                     "denied"},
                          UnreadPool{"late", "SUSPENDED", suspended}));
  EXPECT_FALSE(l->Complete);
  EXPECT_EQ(json::Write(l->Unread[0].ToJSON()),
            R"({"pool":"slow","state":"SUSPENDED","detail":")" + suspended + R"("})");
}

TEST_F(ListingTest, OnlyUpperCaseSuspendedIsPlannedAway) {
  // A lower-case state is not planned away; the walk's own check decides.
  fake::SetModel({.pools = {{.name = "p", .state = "suspended", .datasets = {fs("p")}}}});
  auto l = ListDatasetDetails();
  ASSERT_TRUE(l.ok());
  EXPECT_THAT(names(l->Datasets), ElementsAre("p"));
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
    fake::SetModel({.pools = {{.name = "tank", .datasets = {fs("tank"), d}}}});
    auto l = ListDatasetDetails();
    if (c.label.empty()) {
      ASSERT_TRUE(l.ok()) << l.error().message();
      EXPECT_EQ(l->Datasets[1].Origin, c.unreadable.count("origin") ? "" : "tank@s");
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
  fake::SetModel({.pools = {tankPool(),
                            {.name = "b", .datasets = {fs("b"), bad1, bad2}},
                            {.name = "c", .datasets = {fs("c"), bad3}}}});
  auto l = ListDatasetDetails();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "zfs: libzfs could not read the compression of b/x");

  // Nothing is left behind for the next listing.
  fake::SetModel({.pools = {tankPool()}});
  auto next = ListDatasetDetails();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->Datasets.size(), 5u);
}

TEST_F(ListingTest, WalkFailingPartwayFailsEverything) {
  fake::Dataset a = fs("tank/a");
  a.childIterFailure = 5;
  a.childIterFailAfter = 1;
  fake::Dataset bad{.name = "aa", .unreadable = {"used"}};
  fake::SetModel({.pools = {{.name = "aa", .datasets = {bad}},
                            {.name = "tank",
                             .datasets = {fs("tank"), a, fs("tank/a/1"), fs("tank/a/2")}},
                            {.name = "zz", .rootOpenErrno = fake::kEzfsNoent}}});
  auto l = ListDatasetDetails();
  ASSERT_FALSE(l.ok());
  // The walk's own failure value, not the shim's 3; it wins over the
  // property error of an earlier pool.
  EXPECT_EQ(l.error().message(),
            "zfs: listing pool tank failed partway (rc=5), so no partial list is returned");
}

TEST_F(ListingTest, DetailErrorsFromTheLibraries) {
  fake::SetModel({.pools = {tankPool()}, .poolIterFailure = 9});
  EXPECT_EQ(ListDatasetDetails().error().message(), "zfs: list pools failed (rc=9)");

  fake::SetModel({.pools = {tankPool()}});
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
    base::Status s = poolFilterSet([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.ok() ? "" : s.message(), want);
  }
}

TEST_F(ListingTest, PoolFilterSetNowRefusesOnlyTheDetailListing) {
  fake::SetModel({.pools = {tankPool()}});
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
