// Run with __ZFS_POOL_EXCLUDE set (to the empty text) in the environment the
// process starts with: libzfs reads its pool filters once per process, so
// the detail listing must stay refused even after the variable is removed.

#include <cstdlib>

#include <gtest/gtest.h>

#include "hostsys/zfs/listing.h"
#include "hostsys/zfs/shim_fake.h"

namespace zfs {
namespace {

TEST(PoolFilterAtStartTest, RefusesEveryDetailListingForTheProcessLifetime) {
  ASSERT_NE(std::getenv("__ZFS_POOL_EXCLUDE"), nullptr)
      << "run this test with __ZFS_POOL_EXCLUDE in the environment";
  fake::Reset();
  fake::SetModel({.pools = {{.name = "tank", .datasets = {{.name = "tank"}}}}});
  const std::string want =
      "zfs: __ZFS_POOL_EXCLUDE is set in the agent's environment, so libzfs hides pools from the "
      "listing; unset it and restart the agent (libzfs reads it once per process)";

  auto l = ListDatasetDetails();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), want);

  ::unsetenv("__ZFS_POOL_EXCLUDE");
  l = ListDatasetDetails();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), want);

  auto pools = ListPools();
  ASSERT_TRUE(pools.ok());
  EXPECT_EQ(pools->size(), 1u);
}

}  // namespace
}  // namespace zfs
