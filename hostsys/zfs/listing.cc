#include "hostsys/zfs/listing.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/format.h"
#include "hostsys/zfs/internal.h"
#include "hostsys/zfs/shim.h"

namespace zfs {
namespace {

constexpr char kSuspendedDetail[] =
    "the pool is suspended, so its I/O is blocked and reading it would wait with it";

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// libzfs reads its pool filters once per process, so one present at start
// keeps hiding pools even after it is unset.
const base::Status kPoolFilterErr = PoolFilterSet(ProcessEnv);

// The listing lock. The shim's callbacks deliver into the collectors below,
// and the shim's own static property record and library handle are shared
// by every listing, so two listings must never overlap.
std::mutex libzfs_mu;
// Guarded by libzfs_mu.
std::vector<Pool> pool_collector;
std::vector<domain::Volume> volume_collector;
std::vector<Dataset> detail_collector;
std::optional<base::Error> first_prop_err;

void AddPool(const char* name, const char* state, uint64_t size, uint64_t allocated,
             uint64_t free) {
  Pool p;
  p.name = name;
  p.health = PoolHealth(state);
  p.size = size;
  p.alloc = allocated;
  p.free = free;
  p.state = state;
  pool_collector.push_back(std::move(p));
}

void AddDataset(const char* name, const char* mountpoint, uint64_t used, uint64_t available,
                const char* kind) {
  domain::Volume v;
  v.id = name;
  v.name = name;
  v.type = std::string_view(kind) == "volume" ? "zvol" : "zfs-dataset";
  uint64_t size = used + available;
  v.size_bytes = static_cast<int64_t>(size);
  v.used_bytes = static_cast<int64_t>(used);
  // Divide first: used 1 of 3 is 33.33333333333333, not ...336.
  v.usage_percent = size > 0 ? static_cast<double>(used) / static_cast<double>(size) * 100 : 0;
  v.mountpoint = mountpoint;
  v.health = "healthy";
  v.pool = v.name.substr(0, v.name.find('/'));
  volume_collector.push_back(std::move(v));
}

Dataset NewDataset(const qvd_props& p) {
  Dataset d;
  d.name = p.name;
  d.used_bytes = p.used;
  d.available_bytes = p.available;
  d.referenced_bytes = p.referenced;
  d.compression = p.compression;
  d.encryption = p.encryption;
  d.origin = p.origin;
  std::string_view kind = p.kind;
  if (kind == "filesystem") {
    d.kind = "filesystem";
    d.mountpoint = p.mountpoint;
    if (p.quota > 0) d.quota_bytes = p.quota;
  } else if (kind == "volume") {
    d.kind = "volume";
  } else {
    d.kind = "unknown";
  }
  return d;
}

void AddDatasetProps(const qvd_props& p) {
  if (p.failed != nullptr) {
    if (!first_prop_err) {
      first_prop_err = base::Errorf("zfs: libzfs could not read the %s of %s", p.failed, p.name);
    }
    return;
  }
  detail_collector.push_back(NewDataset(p));
}

// The caller holds libzfs_mu.
base::Result<std::vector<Pool>> ListPoolsLocked() {
  pool_collector.clear();
  int32_t rc = qvd_list_pools();
  if (rc != 0) return base::Errorf("zfs: list pools failed (rc=%d)", rc);
  std::vector<Pool> out = std::move(pool_collector);
  pool_collector.clear();
  return out;
}

struct WalkPlan {
  std::vector<Pool> walk;
  std::vector<UnreadPool> unread;
};

WalkPlan PlanWalk(const std::vector<Pool>& pools) {
  WalkPlan plan;
  for (const Pool& p : pools) {
    if (p.state == "SUSPENDED") {
      plan.unread.push_back(UnreadPool{p.name, p.state, kSuspendedDetail});
    } else {
      plan.walk.push_back(p);
    }
  }
  return plan;
}

// One pool's walk: an unread entry, an error, or neither.
struct WalkOutcome {
  std::optional<UnreadPool> unread;
  base::Status err;
};

WalkOutcome WalkPool(const Pool& pool) {
  int32_t err = 0;
  int32_t r = qvd_walk_pool(pool.name.c_str(), &err);
  switch (r) {
    case 0:
      return {};
    case -1:
      return {std::nullopt,
              base::Error("zfs: libzfs could not be initialised, so no dataset was read")};
    case QVD_WALK_ROOT_NOT_FOUND:
      return {UnreadPool{pool.name, pool.state,
                         "the pool's root dataset is not visible: the pool was exported after "
                         "it was listed, or this process runs in a jail the pool is not "
                         "delegated to"},
              {}};
    case QVD_WALK_ROOT_UNREADABLE:
      return {UnreadPool{pool.name, pool.state,
                         std::string("libzfs could not open the pool's root dataset: ") +
                             qvd_error_description()},
              {}};
    case QVD_WALK_SUSPENDED:
      return {UnreadPool{pool.name, "SUSPENDED", kSuspendedDetail}, {}};
    default:
      return {std::nullopt,
              base::Errorf("zfs: listing pool %s failed partway (rc=%d), so no partial list "
                           "is returned",
                           pool.name, err)};
  }
}

DatasetListing NewListing(std::vector<Dataset> datasets, std::vector<UnreadPool> unread) {
  DatasetListing l;
  l.datasets = std::move(datasets);
  l.unread = std::move(unread);
  l.complete = l.unread.empty();
  return l;
}

// Empties the detail collector and the first property error on every return
// of a detail walk.
struct DetailScope {
  DetailScope() { clear(); }
  ~DetailScope() { clear(); }
  static void clear() {
    detail_collector.clear();
    first_prop_err.reset();
  }
};

}  // namespace

domain::HealthStatus PoolHealth(std::string_view state) {
  std::string up(state);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "ACTIVE" || up == "ONLINE") return "healthy";
  if (up == "DEGRADED") return "degraded";
  if (up == "FAULTED" || up == "REMOVED" || up == "UNAVAIL") return "faulted";
  return "watch";
}

base::Status PoolFilterSet(const EnvLookup& lookup) {
  for (const char* name : {"__ZFS_POOL_EXCLUDE", "__ZFS_POOL_RESTRICT"}) {
    if (lookup(name)) {
      return base::Errorf(
          "zfs: %s is set in the agent's environment, so libzfs hides pools from the listing; "
          "unset it and restart the agent (libzfs reads it once per process)",
          name);
    }
  }
  return {};
}

base::Result<std::vector<Pool>> ListPools() {
  std::lock_guard<std::mutex> lock(libzfs_mu);
  return ListPoolsLocked();
}

base::Result<std::vector<domain::Volume>> ListDatasets(const std::string& root) {
  std::lock_guard<std::mutex> lock(libzfs_mu);
  volume_collector.clear();
  int32_t rc = qvd_list_datasets();
  if (rc != 0) return base::Errorf("zfs: list datasets failed (rc=%d)", rc);
  std::vector<domain::Volume> out;
  for (const domain::Volume& v : volume_collector) {
    const std::string& n = v.name;
    if (root.empty() || n == root ||
        (n.size() > root.size() && n.compare(0, root.size(), root) == 0 &&
         (n[root.size()] == '/' || n[root.size()] == '@'))) {
      out.push_back(v);
    }
  }
  return out;
}

base::Result<std::optional<std::vector<Snapshot>>> ListSnapshots(const std::string& dataset) {
  auto all = ListDatasets("");
  if (!all.ok()) return all.error();
  std::optional<std::vector<Snapshot>> out;
  const std::string prefix = dataset + "@";
  for (const domain::Volume& v : *all) {
    if (v.name.find('@') == std::string::npos) continue;
    if (!dataset.empty() && v.name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!out) out.emplace();
    out->push_back(Snapshot{v.name});
  }
  return out;
}

base::Result<DatasetListing> ListDatasetDetails() {
  if (!kPoolFilterErr.ok()) return kPoolFilterErr.error();
  if (base::Status s = PoolFilterSet(ProcessEnv); !s.ok()) return s.error();

  std::lock_guard<std::mutex> lock(libzfs_mu);
  auto pools = ListPoolsLocked();
  if (!pools.ok()) return pools.error();
  WalkPlan plan = PlanWalk(*pools);

  DetailScope scope;
  std::vector<UnreadPool> unread = std::move(plan.unread);
  for (const Pool& p : plan.walk) {
    WalkOutcome w = WalkPool(p);
    if (!w.err.ok()) return w.err.error();
    if (w.unread) unread.push_back(std::move(*w.unread));
  }
  if (first_prop_err) return *first_prop_err;
  return NewListing(detail_collector, std::move(unread));
}

}  // namespace zfs

extern "C" {

void qvdAddPool(const char* name, const char* state, uint64_t size, uint64_t allocated,
                uint64_t free) {
  zfs::AddPool(name, state, size, allocated, free);
}

void qvdAddDataset(const char* name, const char* mountpoint, uint64_t used, uint64_t available,
                   const char* kind) {
  zfs::AddDataset(name, mountpoint, used, available, kind);
}

void qvdAddDatasetProps(const qvd_props* props) { zfs::AddDatasetProps(*props); }

}  // extern "C"
