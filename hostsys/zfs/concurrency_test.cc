// Listings and changes from many threads at once, starting from libraries
// that are not yet initialised. The shim's state is process-wide, so this is
// the test to run under ThreadSanitizer (-DQV_TSAN=ON).

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostsys/zfs/changes.h"
#include "hostsys/zfs/listing.h"
#include "hostsys/zfs/shim_fake.h"

namespace zfs {
namespace {

TEST(ConcurrencyTest, ListingsAndChangesTogether) {
  fake::Reset();
  fake::Model m;
  for (const std::string pool : {"tank", "b"}) {
    fake::Pool p{.name = pool, .size = 10, .allocated = 4, .free = 6};
    p.datasets = {{.name = pool},
                  {.name = pool + "/a", .used = 1, .available = 2},
                  {.name = pool + "/a@s", .kind = "snapshot"},
                  {.name = pool + "/v", .kind = "volume"}};
    m.pools.push_back(p);
  }
  fake::SetModel(m);
  ::setenv("QUARVEL_ZFS_ALLOW_MUTATIONS", "1", 1);

  constexpr int kRounds = 500;
  std::vector<std::string> failures[6];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      auto& f = failures[t];
      for (int i = 0; i < kRounds; ++i) {
        auto pools = ListPools();
        if (!pools.ok() || pools->size() != 2) f.push_back("pools");
        auto vs = ListDatasets("tank/a");
        if (!vs.ok() || vs->size() != 2) f.push_back("datasets");
        auto snaps = ListSnapshots("b/a");
        if (!snaps.ok() || !*snaps || (*snaps)->size() != 1) f.push_back("snapshots");
        auto l = ListDatasetDetails();
        if (!l.ok()) {
          f.push_back(l.error().message());
          continue;
        }
        if (l->datasets.size() < 6 || !l->complete) f.push_back("details");
        for (const Dataset& d : l->datasets) {
          if (d.name.find('@') != std::string::npos) f.push_back("snapshot in details");
        }
      }
    });
  }
  for (int t = 4; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      auto& f = failures[t];
      const std::string pool = t == 4 ? "tank" : "b";
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = pool + "/c" + std::to_string(i);
        for (base::Status s : {CreateDataset(name), CreateSnapshot(name, "s"),
                               DestroySnapshot(name, "s"), DestroyDataset(name)}) {
          if (!s.ok()) f.push_back(s.message());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ::unsetenv("QUARVEL_ZFS_ALLOW_MUTATIONS");

  for (int t = 0; t < 6; ++t) EXPECT_TRUE(failures[t].empty()) << t << ": " << failures[t][0];
  EXPECT_EQ(fake::InitAttempts(), 1);
  EXPECT_EQ(fake::Calls().size(), 2u * kRounds * 4);
  fake::Reset();
}

}  // namespace
}  // namespace zfs
