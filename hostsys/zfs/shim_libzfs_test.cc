// The real shim on a host without ZFS in its kernel (no /dev/zfs): the
// libraries cannot be initialised, every call says so with -1, and the
// initialisation is tried again at every call. Skipped where ZFS exists.

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "hostsys/zfs/changes.h"
#include "hostsys/zfs/listing.h"
#include "hostsys/zfs/shim.h"

namespace zfs {
namespace {

class RealShimWithoutZfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/zfs", F_OK) == 0) GTEST_SKIP() << "this host has ZFS";
  }
};

TEST_F(RealShimWithoutZfsTest, EveryCallReportsTheInitialisationFailure) {
  // Before anything else: no handle, no text, and no initialisation.
  EXPECT_STREQ(qvd_error_description(), "");

  int32_t err = 99;
  EXPECT_EQ(qvd_walk_pool("tank", &err), -1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(qvd_list_pools(), -1);
  EXPECT_EQ(qvd_list_datasets(), -1);
  EXPECT_EQ(qvd_snap("tank@s"), -1);
  EXPECT_EQ(qvd_exists("tank@s"), -1);

  EXPECT_EQ(ListPools().error().message(), "zfs: list pools failed (rc=-1)");
  EXPECT_EQ(ListDatasets("").error().message(), "zfs: list datasets failed (rc=-1)");
  EXPECT_EQ(ListSnapshots("").error().message(), "zfs: list datasets failed (rc=-1)");
  EXPECT_EQ(ListDatasetDetails().error().message(), "zfs: list pools failed (rc=-1)");

  ::setenv("QUARVEL_ZFS_ALLOW_MUTATIONS", "1", 1);
  EXPECT_EQ(CreateDataset("tank/x").message(), "zfs: lzc_create tank/x failed (rc=-1)");
  EXPECT_EQ(CreateSnapshot("tank", "s").message(), "zfs: snapshot tank@s failed (rc=-1)");
  ::unsetenv("QUARVEL_ZFS_ALLOW_MUTATIONS");

  EXPECT_STREQ(qvd_error_description(), "");
}

}  // namespace
}  // namespace zfs
