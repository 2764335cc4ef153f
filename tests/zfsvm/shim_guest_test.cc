// The real shim on real pools, inside the ZFS test guest (zfsvm.sh): every
// qvd_* function with the result codes the OpenZFS libraries give here, the
// walk orders, the property records and a pool suspended by I/O failures.
//
// It links the shim alone, without the listing code, and records what the
// shim hands to its three callbacks exactly as handed. The pools live on file
// vdevs under /var/tmp, so the guest's disks stay free for other tests. The
// tests run in the order written and build on each other (one process, one
// library handle): the first one must see a shim that was never called.
//
// Error numbers are the libraries' own; the values asserted are what libzfs
// and libzfs_core 2.1 answer on Linux.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostsys/zfs/shim.h"

namespace {

// libzfs's error numbers for the handle (libzfs.h's zfs_error_t).
constexpr int kEzfsBadType = 2006;
constexpr int kEzfsNoent = 2009;
constexpr int kEzfsInvalidName = 2013;

struct PoolSeen {
  std::string name, state;
  uint64_t size, allocated, free;
};
struct DatasetSeen {
  std::string name, mountpoint, kind;
  uint64_t used, available;
};
struct PropsSeen {
  std::string name, kind, failed;  // failed: "(none)" when the record had none
  uint64_t used, available, referenced, quota;
  std::string mountpoint, compression, encryption, origin;
};

std::vector<PoolSeen> g_pools;
std::vector<DatasetSeen> g_datasets;
std::vector<PropsSeen> g_props;

}  // namespace

extern "C" void qvdAddPool(const char* name, const char* state, uint64_t size,
                           uint64_t allocated, uint64_t free) {
  g_pools.push_back({name, state, size, allocated, free});
}

extern "C" void qvdAddDataset(const char* name, const char* mountpoint, uint64_t used,
                              uint64_t available, const char* kind) {
  g_datasets.push_back({name, mountpoint, kind, used, available});
}

extern "C" void qvdAddDatasetProps(const qvd_props* p) {
  g_props.push_back({p->name, p->kind, p->failed ? p->failed : "(none)", p->used, p->available,
                    p->referenced, p->quota, p->mountpoint, p->compression, p->encryption,
                    p->origin});
}

namespace {

const char kPool[] = "shimp";
const char kSuspPool[] = "shimsusp";
const char kVdev[] = "/var/tmp/shimp.img";
const char kKey[] = "/var/tmp/shimp.key";
const char kSmallFs[] = "/var/tmp/shimsmall";

// Runs a shell command; returns its standard output, and its exit status
// through *status (a failure fails the test when status is null).
std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  if (status != nullptr) {
    *status = rc;
  } else if (rc != 0) {
    ADD_FAILURE() << cmd << " -> status " << rc << ": " << out;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
  return f;
}

// name -> property -> value, from `zfs get -Hp` (or zpool get).
using Table = std::map<std::string, std::map<std::string, std::string>>;
Table Get(const std::string& cmd, const std::string& props, const std::string& what) {
  Table t;
  for (const auto& l : Lines(Sh(cmd + " get -Hp -o name,property,value " + props + " " + what))) {
    auto f = Fields(l);
    if (f.size() == 3) t[f[0]][f[1]] = f[2];
  }
  return t;
}

uint64_t Num(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

std::string Md5(const std::string& path) { return Sh("md5sum < " + path + " | cut -c1-32"); }

bool InPool(const std::string& name, const std::string& pool) {
  return name == pool || name.rfind(pool + "/", 0) == 0 || name.rfind(pool + "@", 0) == 0;
}

// The parent of a dataset or snapshot name ("" for a pool's root).
std::string Parent(const std::string& name) {
  auto at = name.find('@');
  if (at != std::string::npos) return name.substr(0, at);
  auto slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

// Checks a depth-first pre-order: each name after its parent; everything
// below a dataset (its descendants and all their snapshots) in one run right
// after it; and, with snapshots, a dataset's own snapshots after everything
// else below it. Returns the first violation, or "".
std::string PreOrderViolation(const std::vector<std::string>& names) {
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string parent = Parent(names[i]);
    if (!parent.empty() && pos.count(parent) == 0) return names[i] + " before its parent";
    pos[names[i]] = i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& d = names[i];
    if (d.find('@') != std::string::npos) continue;
    size_t below = 0;
    for (const auto& n : names) below += n.rfind(d + "/", 0) == 0 || n.rfind(d + "@", 0) == 0;
    bool own_snapshot_seen = false;
    for (size_t j = i + 1; j <= i + below; ++j) {
      if (j >= names.size() || !InPool(names[j], d)) {
        return "the entries below " + d + " are not contiguous";
      }
      bool own = names[j].rfind(d + "@", 0) == 0;
      if (own_snapshot_seen && !own) return names[j] + " after a snapshot of " + d;
      own_snapshot_seen = own_snapshot_seen || own;
    }
  }
  return "";
}

template <typename T>
std::vector<std::string> NamesIn(const std::vector<T>& seen, const std::string& pool) {
  std::vector<std::string> names;
  for (const auto& s : seen) {
    if (InPool(s.name, pool)) names.push_back(s.name);
  }
  return names;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class RealShimTest : public ::testing::Test {
 protected:
  // One pool on a file vdev, with nested file systems, a quota, compression,
  // an encrypted file system, a volume, snapshots of both and a clone.
  static void SetUpTestSuite() {
    if (std::getenv("ZFSVM_GUEST") == nullptr || ::access("/dev/zfs", F_OK) != 0) return;
    std::string p = kPool;
    Sh("truncate -s 512M " + std::string(kVdev) + " && head -c 32 /dev/urandom > " + kKey);
    Sh("zpool create -o ashift=12 " + p + " " + kVdev);
    Sh("zfs create -o compression=lz4 " + p + "/a && zfs create -o quota=64M " + p + "/a/b" +
       " && zfs create " + p + "/a/b/c && zfs create -o mountpoint=/srv/shim-d " + p + "/a/d" +
       " && zfs create -o encryption=aes-256-gcm -o keyformat=raw -o keylocation=file://" +
       kKey + " " + p + "/secret && zfs create -s -V 16M " + p + "/vol");
    Sh("yes shim | head -c 1M > /" + p + "/a/b/text && zpool sync " + p);
    Sh("zfs snapshot " + p + "@r1 && zfs snapshot -r " + p + "/a@s1 && zfs snapshot " + p +
       "/a@s2 && zfs snapshot " + p + "/vol@v1 && zfs clone " + p + "/a/b@s1 " + p + "/clone");
  }

  static void TearDownTestSuite() {
    if (std::getenv("ZFSVM_GUEST") == nullptr || ::access("/dev/zfs", F_OK) != 0) return;
    Sh(std::string("zpool destroy ") + kPool + " && rm -f " + kVdev);
  }

  void SetUp() override {
    if (std::getenv("ZFSVM_GUEST") == nullptr) GTEST_SKIP() << "runs only in the ZFS guest";
    if (::access("/dev/zfs", F_OK) != 0) GTEST_SKIP() << "no /dev/zfs";
    g_pools.clear();
    g_datasets.clear();
    g_props.clear();
  }
};

TEST_F(RealShimTest, ErrorDescriptionBeforeAnyCallIsEmptyAndInitialisesNothing) {
  EXPECT_STREQ(qvd_error_description(), "");
  EXPECT_STREQ(qvd_error_description(), "");
  // The first real call initialises; from then on the library has a text.
  EXPECT_EQ(qvd_list_pools(), 0);
  EXPECT_NE(qvd_error_description(), nullptr);
}

TEST_F(RealShimTest, PoolsAsZpoolReportsThem) {
  Sh("zpool sync");
  ASSERT_EQ(qvd_list_pools(), 0);
  Table z = Get("zpool", "size,allocated,free,health", "");
  std::vector<std::string> want;
  for (const auto& [name, props] : z) want.push_back(name);
  std::vector<std::string> got;
  for (const auto& p : g_pools) {
    got.push_back(p.name);
    EXPECT_EQ(p.state, z[p.name]["health"]) << p.name;
    EXPECT_EQ(p.size, Num(z[p.name]["size"])) << p.name;
    EXPECT_EQ(p.allocated, Num(z[p.name]["allocated"])) << p.name;
    EXPECT_EQ(p.free, Num(z[p.name]["free"])) << p.name;
  }
  EXPECT_EQ(Sorted(got), want);
  EXPECT_EQ(NamesIn(g_pools, kPool), std::vector<std::string>{kPool});
}

TEST_F(RealShimTest, DatasetListingWalksDepthFirstWithSnapshotsLast) {
  ASSERT_EQ(qvd_list_datasets(), 0);
  std::vector<std::string> names = NamesIn(g_datasets, kPool);
  std::vector<std::string> want = Lines(Sh(std::string("zfs list -H -t all -o name -r ") + kPool));
  EXPECT_EQ(Sorted(names), Sorted(want));
  EXPECT_EQ(PreOrderViolation(names), "");
  // The library sorts neither children nor snapshots, so only the structure
  // is fixed; a volume's snapshots are listed like a file system's.
  EXPECT_EQ(names.front(), kPool);

  Table z = Get("zfs", "type,used,available,mountpoint", std::string("-r -t all ") + kPool);
  for (const auto& d : g_datasets) {
    if (!InPool(d.name, kPool)) continue;
    auto& props = z[d.name];
    EXPECT_EQ(d.kind, props["type"]) << d.name;
    EXPECT_EQ(d.used, Num(props["used"])) << d.name;
    if (props["type"] != "snapshot") {
      EXPECT_EQ(d.available, Num(props["available"])) << d.name;
    }
    EXPECT_EQ(d.mountpoint, props["type"] == "filesystem" ? props["mountpoint"] : "") << d.name;
  }
}

TEST_F(RealShimTest, DetailWalkReadsEveryFileSystemAndVolumeInPreOrder) {
  // Figures may move while the last transaction groups settle.
  std::string mismatch = "not compared";
  for (int attempt = 0; attempt < 3 && !mismatch.empty(); ++attempt) {
    g_props.clear();
    Sh("zpool sync " + std::string(kPool));
    int32_t err = 99;
    ASSERT_EQ(qvd_walk_pool(kPool, &err), 0);
    EXPECT_EQ(err, 0);
    std::vector<std::string> names = NamesIn(g_props, kPool);
    ASSERT_EQ(names.size(), g_props.size()) << "only the pool's own datasets";
    std::vector<std::string> want =
        Lines(Sh(std::string("zfs list -H -t filesystem,volume -o name -r ") + kPool));
    EXPECT_EQ(Sorted(names), Sorted(want));
    EXPECT_EQ(PreOrderViolation(names), "");

    Table z = Get("zfs",
                  "type,used,available,referenced,quota,mountpoint,compression,encryption,origin",
                  std::string("-r -t filesystem,volume ") + kPool);
    std::ostringstream bad;
    for (const auto& p : g_props) {
      auto& w = z[p.name];
      bool fs = w["type"] == "filesystem";
      auto check = [&](const char* what, const std::string& want, const std::string& got) {
        if (want != got) bad << p.name << " " << what << ": want " << want << ", got " << got << "\n";
      };
      check("kind", w["type"], p.kind);
      check("failed", "(none)", p.failed);
      check("used", w["used"], std::to_string(p.used));
      check("available", w["available"], std::to_string(p.available));
      check("referenced", w["referenced"], std::to_string(p.referenced));
      check("quota", fs ? w["quota"] : "0", std::to_string(p.quota));
      check("mountpoint", fs ? w["mountpoint"] : "", p.mountpoint);
      check("compression", w["compression"], p.compression);
      check("encryption", w["encryption"], p.encryption);
      check("origin", w["origin"] == "-" ? "" : w["origin"], p.origin);
    }
    mismatch = bad.str();
  }
  EXPECT_EQ(mismatch, "");
  // The fixture's own facts, so that the comparison above compared something.
  std::map<std::string, PropsSeen> by;
  for (const auto& p : g_props) by[p.name] = p;
  std::string p = kPool;
  EXPECT_EQ(by[p + "/a/b"].quota, 64u << 20);
  EXPECT_EQ(by[p + "/a/b/c"].compression, "lz4");
  EXPECT_EQ(by[p + "/a/d"].mountpoint, "/srv/shim-d");
  EXPECT_EQ(by[p + "/secret"].encryption, "aes-256-gcm");
  EXPECT_EQ(by[p + "/vol"].kind, "volume");
  EXPECT_EQ(by[p + "/clone"].origin, p + "/a/b@s1");
}

TEST_F(RealShimTest, RootsThatCannotBeWalked) {
  struct Case {
    const char* pool;
    int32_t result, err;
  } cases[] = {
      {"nosuchpool", QVD_WALK_ROOT_NOT_FOUND, kEzfsNoent},
      // the pool's name is tried as a file system even where no pool has it
      {"shimp/vol", QVD_WALK_ROOT_UNREADABLE, kEzfsBadType},
      {"shimp@r1", QVD_WALK_ROOT_UNREADABLE, kEzfsInvalidName},
      // a blank is not refused as a name: the pool is simply not there
      {"bad name", QVD_WALK_ROOT_NOT_FOUND, kEzfsNoent},
  };
  for (const auto& c : cases) {
    int32_t err = 0;
    EXPECT_EQ(qvd_walk_pool(c.pool, &err), c.result) << c.pool;
    EXPECT_EQ(err, c.err) << c.pool;
    EXPECT_STRNE(qvd_error_description(), "") << c.pool;
  }
  EXPECT_TRUE(g_props.empty());
}

TEST_F(RealShimTest, ChangesAndTheirLibraryErrors) {
  const std::string p = kPool;
  auto s = [&](const std::string& tail) { return p + tail; };
  EXPECT_EQ(qvd_create_fs(s("/new").c_str()), 0);
  EXPECT_EQ(Sh("zfs get -H -o value type " + s("/new")), "filesystem\n");
  EXPECT_EQ(qvd_create_fs(s("/new").c_str()), EEXIST);
  EXPECT_EQ(qvd_create_fs(s("/missing/child").c_str()), ENOENT);
  EXPECT_EQ(qvd_create_fs("nosuchpool/x"), ENOENT);

  // libzfs_core mounts nothing: the commands do.
  Sh("zfs mount " + s("/new") + " && echo one > /" + p + "/new/f");
  EXPECT_EQ(qvd_snap(s("/new@s1").c_str()), 0);
  EXPECT_EQ(qvd_snap(s("/new@s1").c_str()), EEXIST);
  EXPECT_EQ(qvd_snap(s("/missing@s1").c_str()), ENOENT);
  EXPECT_EQ(qvd_snap(s("/new@").c_str()), EINVAL);

  EXPECT_EQ(qvd_clone(s("/newclone").c_str(), s("/new@s1").c_str()), 0);
  EXPECT_EQ(Sh("zfs get -H -o value origin " + s("/newclone")), s("/new@s1\n"));
  Sh("zfs mount " + s("/newclone"));
  EXPECT_EQ(qvd_clone(s("/newclone").c_str(), s("/new@s1").c_str()), EEXIST);
  EXPECT_EQ(qvd_clone(s("/other").c_str(), s("/new@nosuch").c_str()), ENOENT);

  EXPECT_EQ(qvd_promote(s("/newclone").c_str()), 0);
  EXPECT_EQ(Sh("zfs get -H -o value origin " + s("/new") + " " + s("/newclone")),
            s("/newclone@s1\n-\n"));
  EXPECT_EQ(qvd_promote(s("/a").c_str()), EINVAL);  // not a clone
  EXPECT_EQ(qvd_promote(s("/nosuch").c_str()), ENOENT);

  // Rollback to the latest snapshot restores the data; an older one is refused.
  const std::string dir = "/" + p + "/newclone";
  Sh("echo two > " + dir + "/f && zfs snapshot " + s("/newclone@s2"));
  std::string at_s2 = Md5(dir + "/f");
  Sh("echo three > " + dir + "/f && echo extra > " + dir + "/g");
  EXPECT_EQ(qvd_rollback_to(s("/newclone").c_str(), s("/newclone@s2").c_str()), 0);
  EXPECT_EQ(Md5(dir + "/f"), at_s2);
  EXPECT_NE(::access((dir + "/g").c_str(), F_OK), 0);
  EXPECT_EQ(qvd_rollback_to(s("/newclone").c_str(), s("/newclone@s1").c_str()), EEXIST);
  EXPECT_EQ(qvd_rollback_to(s("/newclone").c_str(), s("/newclone@nosuch").c_str()), ESRCH);

  // Streams: full (base absent or empty), incremental, and a received copy.
  const std::string full = "/var/tmp/shim-full.zstream", full2 = "/var/tmp/shim-full2.zstream",
                    incr = "/var/tmp/shim-incr.zstream";
  auto send = [](const std::string& snap, const char* base, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int32_t r = qvd_send(snap.c_str(), base, fd);
    ::close(fd);
    return r;
  };
  auto receive = [](const std::string& snap, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int32_t r = qvd_receive(snap.c_str(), fd);
    ::close(fd);
    return r;
  };
  auto size = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_size;
  };
  EXPECT_EQ(send(s("/newclone@s1"), nullptr, full), 0);
  EXPECT_EQ(send(s("/newclone@s1"), "", full2), 0);
  EXPECT_EQ(Md5(full), Md5(full2));
  EXPECT_EQ(send(s("/newclone@s2"), s("/newclone@s1").c_str(), incr), 0);
  EXPECT_GT(size(full), 0);
  EXPECT_GT(size(incr), 0);
  EXPECT_LT(size(incr), size(full));
  EXPECT_EQ(send(s("/newclone@nosuch"), nullptr, "/var/tmp/shim-none.zstream"), ENOENT);
  // What the send asks before it empties its destination.
  EXPECT_EQ(qvd_exists(s("/newclone@s1").c_str()), 0);
  EXPECT_EQ(qvd_exists(s("/newclone@nosuch").c_str()), ENOENT);
  EXPECT_EQ(qvd_exists("nosuchpool/x@s1"), ENOENT);
  // a base newer than the snapshot
  EXPECT_EQ(send(s("/newclone@s1"), s("/newclone@s2").c_str(), "/var/tmp/shim-bad.zstream"),
            EXDEV);

  EXPECT_EQ(receive(s("/recv@s1"), full), 0);
  EXPECT_EQ(receive(s("/recv@s2"), incr), 0);
  EXPECT_EQ(Sh("zfs list -H -t snapshot -o name -r " + s("/recv") + " | sort"),
            s("/recv@s1\n") + s("/recv@s2\n"));
  Sh("zfs mount " + s("/recv"));
  EXPECT_EQ(Md5("/" + p + "/recv/f"), at_s2);
  EXPECT_EQ(receive(s("/recv@s2"), incr), EEXIST);   // the snapshot is there
  EXPECT_EQ(receive(s("/recv2@s1"), incr), ENOENT);  // incremental without its base
  Sh("head -c 64k /dev/urandom > /var/tmp/shim-junk.zstream");
  EXPECT_EQ(receive(s("/recv3@s1"), "/var/tmp/shim-junk.zstream"), EINVAL);

  // Destroy: a snapshot, then what the libraries refuse.
  EXPECT_EQ(qvd_destroy(s("/recv@s2").c_str()), 0);
  EXPECT_EQ(Sh("zfs list -H -t snapshot -o name -r " + s("/recv")), s("/recv@s1\n"));
  EXPECT_EQ(qvd_destroy(s("/nosuch").c_str()), ENOENT);
  EXPECT_EQ(qvd_destroy(s("/newclone@s1").c_str()), EEXIST);  // /new is its clone now
  EXPECT_EQ(qvd_destroy(s("/a/b").c_str()), EBUSY);           // mounted, has children
  Sh("zfs unmount " + s("/recv"));
  EXPECT_EQ(qvd_destroy(s("/recv").c_str()), EBUSY);  // it still has a snapshot
  EXPECT_EQ(qvd_destroy(s("/recv@s1").c_str()), 0);
  EXPECT_EQ(qvd_destroy(s("/recv").c_str()), 0);
  EXPECT_EQ(Sh("zfs list -H -o name " + s("/recv") + " 2>/dev/null; true"), "");
}

// Last, as it leaves a pool that needs clearing: a file vdev on a small
// tmpfs that fills up fails the pool's writes, and with failmode=wait the
// pool suspends. The walk must not open anything of it.
TEST_F(RealShimTest, SuspendedPoolIsNeverOpened) {
  const std::string small = kSmallFs, vdev = small + "/vdev.img", p = kSuspPool;
  Sh("mkdir -p " + small + " && mount -t tmpfs -o size=80M tmpfs " + small);
  Sh("truncate -s 256M " + vdev + " && zpool create -o failmode=wait -O compression=off " + p +
     " " + vdev + " && zpool sync " + p);
  Sh("head -c 100M /dev/zero > " + small + "/fill 2>/dev/null; true");
  // Blocks with the pool; released by the clear below.
  Sh("( dd if=/dev/urandom of=/" + p + "/b bs=64k count=16 status=none; zpool sync " + p +
     ") > /dev/null 2>&1 &");
  std::string state;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       state != "SUSPENDED" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_pools.clear();
    ASSERT_EQ(qvd_list_pools(), 0);
    for (const auto& x : g_pools) {
      if (x.name == p) state = x.state;
    }
  }
  ASSERT_EQ(state, "SUSPENDED");

  g_props.clear();
  int32_t err = 99;
  EXPECT_EQ(qvd_walk_pool(p.c_str(), &err), QVD_WALK_SUSPENDED);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(g_props.empty());
  // The other pool is still walked as before.
  EXPECT_EQ(qvd_walk_pool(kPool, &err), 0);
  // The dataset listing does not wait for the suspended pool either.
  g_datasets.clear();
  EXPECT_EQ(qvd_list_datasets(), 0);
  EXPECT_FALSE(NamesIn(g_datasets, kPool).empty());

  Sh("rm -f " + small + "/fill && zpool clear " + p + " && zpool sync " + p);
  EXPECT_EQ(Sh("zpool list -H -o health " + p), "ONLINE\n");
  Sh("zpool destroy " + p + " && umount " + small);
}

}  // namespace
