// The in-memory shim used by the tests; see shim_fake.h.

#include "hostsys/zfs/shim_fake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "hostsys/zfs/shim.h"

namespace zfs::fake {
namespace {

// mu guards everything in State; listings copy the model pointer under it
// and iterate without it, the way the real library works without our lock.
struct State {
  // Held as a pointer to a const model so listings can keep iterating their own copy while
  // EditModel swaps in a new one under mu.
  std::shared_ptr<const Model> model = std::make_shared<Model>();
  bool initialised = false;
  // Number of init attempts still to fail. A negative value is never decremented, so every attempt
  // fails until Reset.
  int fail_init = 0;
  int init_attempts = 0;
  // Result injected per operation name ("create", "snap", ...). It stays in force for every later
  // call of that operation until Reset.
  std::map<std::string, int32_t> change_failures;
  int32_t snap_request_failure = 0;
  bool fail_walk_init = false;
  std::vector<Call> calls;
};

std::mutex mu;
State& FakeState() {
  static State s;
  return s;
}

// Touched only by the listing functions, which their caller serialises (as
// with the real library's handle and the shim's static property record).
std::string last_error;
// Mirrors the shim's single static record: EmitProps rewrites it for each dataset before handing
// it to the callback.
qvd_props props;

// Counts every attempt that gets past the initialised check. For example, FailInit(2) makes the
// first two calls fail and the third succeed, leaving InitAttempts() at 3; later calls return
// early without counting.
bool EnsureInit() {
  std::lock_guard<std::mutex> lock(mu);
  State& s = FakeState();
  if (s.initialised) return true;
  ++s.init_attempts;
  if (s.fail_init != 0) {
    if (s.fail_init > 0) --s.fail_init;
    return false;
  }
  s.initialised = true;
  return true;
}

std::shared_ptr<const Model> CurrentModel() {
  std::lock_guard<std::mutex> lock(mu);
  return FakeState().model;
}

bool IsSnapshot(const Dataset& d) { return d.kind == "snapshot"; }
bool IsFilesystem(const Dataset& d) { return d.kind == "filesystem"; }

// "tank/a@s" gives "tank/a", "tank/a/b" gives "tank/a", and a pool name such as "tank" gives "".
std::string ParentOf(const std::string& name) {
  size_t at = name.find('@');
  if (at != std::string::npos) return name.substr(0, at);
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// Everything before the first '/' or '@': "tank/a@s" and "tank/a/b" both give "tank", and "tank"
// gives itself.
std::string PoolOf(const std::string& name) {
  return name.substr(0, name.find_first_of("/@"));
}

// Children that zfs_iter_filesystems visits: file systems, volumes and any
// other non-snapshot type directly below.
std::vector<const Dataset*> ChildrenOf(const Pool& p, const Dataset& d) {
  std::vector<const Dataset*> out;
  for (const Dataset& c : p.datasets) {
    if (!IsSnapshot(c) && c.name != d.name && ParentOf(c.name) == d.name) out.push_back(&c);
  }
  return out;
}

std::vector<const Dataset*> SnapshotsOf(const Pool& p, const Dataset& d) {
  std::vector<const Dataset*> out;
  for (const Dataset& c : p.datasets) {
    if (IsSnapshot(c) && ParentOf(c.name) == d.name) out.push_back(&c);
  }
  return out;
}

// A pool without a root is skipped by qvd_list_datasets and reported by qvd_walk_pool as root not
// found.
const Dataset* RootOf(const Pool& p) {
  for (const Dataset& d : p.datasets) {
    if (d.name == p.name && !IsSnapshot(d)) return &d;
  }
  return nullptr;
}

// Depth first, each dataset reported before what lies below it. File systems report their children
// and then their snapshots, volumes only their snapshots, and snapshots nothing further. Any kind
// other than volume or snapshot is reported as "filesystem", but only real file systems descend.
void ListDataset(const Pool& p, const Dataset& d) {
  std::string mountpoint = IsFilesystem(d) ? d.mountpoint : "";
  if (d.unreadable.count("mountpoint")) mountpoint.clear();
  const char* kind = d.kind == "volume" ? "volume" : IsSnapshot(d) ? "snapshot" : "filesystem";
  qvdAddDataset(d.name.c_str(), mountpoint.c_str(), d.used, d.available, kind);
  if (IsFilesystem(d)) {
    for (const Dataset* c : ChildrenOf(p, d)) ListDataset(p, *c);
  }
  if (!IsSnapshot(d)) {
    for (const Dataset* s : SnapshotsOf(p, d)) ListDataset(p, *s);
  }
}

// Truncates to leave room for the terminator: a 10000-byte value becomes 8191 bytes followed by
// NUL.
void CopyText(char* buf, const std::string& s) {
  size_t n = std::min(s.size(), size_t{QVD_PROP_BUFSIZE - 1});
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
}

// Numbers are zeroed first, so an unreadable one stays 0. failed keeps the first unreadable label
// in the order used, available, referenced, quota, mountpoint, compression, encryption. An
// unreadable origin is left as "" without being noted. name points into the model, which the
// walking caller keeps alive.
void EmitProps(const Dataset& d) {
  qvd_props* r = &props;
  bool fs = IsFilesystem(d);
  r->name = d.name.c_str();
  r->failed = nullptr;
  r->kind = fs ? "filesystem" : d.kind == "volume" ? "volume" : "unknown";
  r->used = r->available = r->referenced = r->quota = 0;
  auto numeric = [&](const char* label, uint64_t value, uint64_t* field) {
    if (d.unreadable.count(label)) {
      if (r->failed == nullptr) r->failed = label;
      return;
    }
    *field = value;
  };
  numeric("used", d.used, &r->used);
  numeric("available", d.available, &r->available);
  numeric("referenced", d.referenced, &r->referenced);
  if (fs) numeric("quota", d.quota, &r->quota);
  auto text = [&](const char* label, const std::string& value, char* buf, bool note) {
    buf[0] = '\0';
    if (d.unreadable.count(label)) {
      if (note && r->failed == nullptr) r->failed = label;
      return;
    }
    CopyText(buf, value);
  };
  // Cleared here because text() fills mountpoint only for file systems; otherwise a volume would
  // carry the previous dataset's text.
  r->mountpoint[0] = '\0';
  if (fs) text("mountpoint", d.mountpoint, r->mountpoint, true);
  text("compression", d.compression, r->compression, true);
  text("encryption", d.encryption, r->encryption, true);
  text("origin", d.origin, r->origin, false);
  qvdAddDatasetProps(r);
}

// The first nonzero result from any subtree stops the whole walk. An injected child failure fires
// before child number child_iter_fail_after. For example, with three children, fail_after 1 and
// failure 5: d, then child 0's subtree, then 5 is returned. If fail_after is at least the child
// count, the failure comes after all children.
int Walk(const Pool& p, const Dataset& d) {
  EmitProps(d);
  if (!IsFilesystem(d)) return 0;
  int visited = 0;
  for (const Dataset* c : ChildrenOf(p, d)) {
    if (d.child_iter_failure != 0 && visited == d.child_iter_fail_after) return d.child_iter_failure;
    ++visited;
    int r = Walk(p, *c);
    if (r != 0) return r;
  }
  if (d.child_iter_failure != 0) return d.child_iter_failure;
  return 0;
}

// Records the call and returns the failure set for op, if any.
int32_t BeginChange(const std::string& op, std::vector<std::string> args, int fd = -1) {
  Call call{op, std::move(args)};
  if (fd >= 0) {
    call.close_on_exec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    call.access_mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  }
  int delay_ms = 0;
  int32_t rc = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    State& s = FakeState();
    s.calls.push_back(std::move(call));
    delay_ms = s.model->change_delay_ms;
    auto it = s.change_failures.find(op);
    if (it != s.change_failures.end()) rc = it->second;
  }
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return rc;
}

// Edits the model under the lock; edit returns the library's result.
template <typename F>
int32_t EditModel(F edit) {
  std::lock_guard<std::mutex> lock(mu);
  auto next = std::make_shared<Model>(*FakeState().model);
  int32_t rc = edit(*next);
  if (rc == 0) FakeState().model = std::move(next);
  return rc;
}

Pool* FindPool(Model& m, const std::string& name) {
  for (Pool& p : m.pools) {
    if (p.name == PoolOf(name)) return &p;
  }
  return nullptr;
}

Dataset* FindDataset(Model& m, const std::string& name) {
  Pool* p = FindPool(m, name);
  if (p == nullptr) return nullptr;
  for (Dataset& d : p->datasets) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// EEXIST for a duplicate name; ENOENT when the parent is missing or is a snapshot. A pool root's
// parent is "", so roots cannot be added this way.
int32_t AddDataset(Model& m, Dataset d) {
  if (FindDataset(m, d.name) != nullptr) return EEXIST;
  Dataset* parent = FindDataset(m, ParentOf(d.name));
  if (parent == nullptr || IsSnapshot(*parent)) return ENOENT;
  FindPool(m, d.name)->datasets.push_back(std::move(d));
  return 0;
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lock(mu);
  // Restores an empty model and clears the initialised flag, init counters, injected failures and
  // call log.
  FakeState() = State();
  last_error.clear();
}

void SetModel(Model m) {
  std::lock_guard<std::mutex> lock(mu);
  FakeState().model = std::make_shared<Model>(std::move(m));
}

Model GetModel() { return *CurrentModel(); }

void FailInit(int times) {
  std::lock_guard<std::mutex> lock(mu);
  FakeState().fail_init = times;
}

int InitAttempts() {
  std::lock_guard<std::mutex> lock(mu);
  return FakeState().init_attempts;
}

bool Initialised() {
  std::lock_guard<std::mutex> lock(mu);
  return FakeState().initialised;
}

void FailWalkInit(bool fail) {
  std::lock_guard<std::mutex> lock(mu);
  FakeState().fail_walk_init = fail;
}

void FailChange(const std::string& op, int32_t rc) {
  std::lock_guard<std::mutex> lock(mu);
  FakeState().change_failures[op] = rc;
}

void FailSnapRequest(int32_t code) {
  std::lock_guard<std::mutex> lock(mu);
  FakeState().snap_request_failure = code;
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(mu);
  return FakeState().calls;
}

}  // namespace zfs::fake

using namespace zfs::fake;

extern "C" {

int32_t qvd_create_fs(const char* name) {
  if (!EnsureInit()) return -1;
  // An injected failure returns before the model is edited, so the dataset is not created.
  if (int32_t rc = BeginChange("create", {name})) return rc;
  return EditModel([&](Model& m) {
    Dataset d;
    d.name = name;
    // "tank/a" gets mountpoint "/tank/a".
    d.mountpoint = "/" + d.name;
    return AddDataset(m, std::move(d));
  });
}

// Fails with EBUSY while anything, child or snapshot, lies directly below the name. p cannot be
// null once FindDataset has succeeded.
int32_t qvd_destroy(const char* name) {
  if (!EnsureInit()) return -1;
  if (int32_t rc = BeginChange("destroy", {name})) return rc;
  return EditModel([&](Model& m) -> int32_t {
    Pool* p = FindPool(m, name);
    if (FindDataset(m, name) == nullptr) return ENOENT;
    for (const Dataset& d : p->datasets) {
      if (d.name != name && ParentOf(d.name) == name) return EBUSY;
    }
    std::erase_if(p->datasets, [&](const Dataset& d) { return d.name == name; });
    return 0;
  });
}

// The request-list failure returns before the call is logged, so it never appears in Calls().
int32_t qvd_snap(const char* snapshot) {
  if (!EnsureInit()) return -1;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (int32_t code = FakeState().snap_request_failure) return code;
  }
  if (int32_t rc = BeginChange("snap", {snapshot})) return rc;
  return EditModel([&](Model& m) {
    Dataset d;
    d.name = snapshot;
    d.kind = "snapshot";
    const char* at = std::strchr(snapshot, '@');
    // "tank@" and "tank" give EINVAL; "tank/a@s" is added below "tank/a".
    if (at == nullptr || at[1] == '\0') return int32_t{EINVAL};
    return AddDataset(m, std::move(d));
  });
}

// The origin must exist and be a snapshot, otherwise ENOENT. The new file system records it as its
// origin.
int32_t qvd_clone(const char* target, const char* origin) {
  if (!EnsureInit()) return -1;
  if (int32_t rc = BeginChange("clone", {target, origin})) return rc;
  return EditModel([&](Model& m) -> int32_t {
    Dataset* o = FindDataset(m, origin);
    if (o == nullptr || !IsSnapshot(*o)) return ENOENT;
    Dataset d;
    d.name = target;
    d.origin = origin;
    d.mountpoint = "/" + d.name;
    return AddDataset(m, std::move(d));
  });
}

// Promote and rollback are only logged and may fail by injection; the model is not changed.
int32_t qvd_promote(const char* name) {
  if (!EnsureInit()) return -1;
  return BeginChange("promote", {name});
}

int32_t qvd_rollback_to(const char* dataset, const char* snapshot) {
  if (!EnsureInit()) return -1;
  return BeginChange("rollback", {dataset, snapshot});
}

int32_t qvd_send(const char* snapshot, const char* base, int fd) {
  if (!EnsureInit()) return -1;
  std::string from = base == nullptr ? "" : base;
  if (int32_t rc = BeginChange("send", {snapshot, from}, fd)) return rc;
  // A text marker stands for the stream. The loop resumes after partial writes and returns errno
  // on the first write error.
  std::string stream = from.empty() ? "full stream of " + std::string(snapshot) + "\n"
                                    : "incremental stream " + from + " -> " + snapshot + "\n";
  size_t done = 0;
  while (done < stream.size()) {
    ssize_t n = ::write(fd, stream.data() + done, stream.size() - done);
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Reads to end of file before logging, so the received bytes become the call's second argument. A
// read error returns errno without logging the call.
int32_t qvd_receive(const char* snapshot, int fd) {
  if (!EnsureInit()) return -1;
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return BeginChange("receive", {snapshot, bytes}, fd);
}

int32_t qvd_exists(const char* name) {
  if (!EnsureInit()) return -1;
  std::shared_ptr<const Model> m = CurrentModel();
  for (const Pool& p : m->pools) {
    for (const Dataset& d : p.datasets) {
      if (d.name == name) return 0;
    }
  }
  return ENOENT;
}

// Every pool is reported before the injected iteration failure is returned, so callers see a
// listing together with an error.
int32_t qvd_list_pools(void) {
  if (!EnsureInit()) return -1;
  std::shared_ptr<const Model> m = CurrentModel();
  for (const Pool& p : m->pools) {
    std::string state = p.state.value_or("UNKNOWN");
    qvdAddPool(p.name.c_str(), state.c_str(), p.size, p.allocated, p.free);
  }
  return m->pool_iter_failure;
}

// Pools without a root file system contribute nothing.
int32_t qvd_list_datasets(void) {
  if (!EnsureInit()) return -1;
  std::shared_ptr<const Model> m = CurrentModel();
  for (const Pool& p : m->pools) {
    if (const Dataset* root = RootOf(p)) ListDataset(p, *root);
  }
  return m->dataset_iter_failure;
}

// *err is cleared first, so init failures leave it 0. With several pools of the same name, the
// last one is used. A SUSPENDED state returns before the root checks and leaves last_error
// unchanged. An injected root errno wins over a missing root, and only kEzfsNoent maps to not
// found.
int32_t qvd_walk_pool(const char* pool, int32_t* err) {
  *err = 0;
  if (!EnsureInit()) return -1;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (FakeState().fail_walk_init) return -1;
  }
  std::shared_ptr<const Model> m = CurrentModel();
  const Pool* p = nullptr;
  for (const Pool& candidate : m->pools) {
    if (candidate.name == pool) p = &candidate;
  }
  if (p == nullptr) {
    // Neither the pool nor its root file system exists.
    last_error = "no such pool";
    *err = kEzfsNoent;
    return QVD_WALK_ROOT_NOT_FOUND;
  }
  if (p->state_at_walk.value_or(p->state.value_or("")) == "SUSPENDED") return QVD_WALK_SUSPENDED;
  const Dataset* root = RootOf(*p);
  if (p->root_open_errno != 0 || root == nullptr) {
    *err = p->root_open_errno != 0 ? p->root_open_errno : kEzfsNoent;
    last_error = p->root_error_description;
    return *err == kEzfsNoent ? QVD_WALK_ROOT_NOT_FOUND : QVD_WALK_ROOT_UNREADABLE;
  }
  int r = Walk(*p, *root);
  if (r == 0) return 0;
  *err = r;
  return QVD_WALK_PARTWAY;
}

// Returns "" before initialisation even if last_error holds text from an earlier walk.
const char* qvd_error_description(void) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!FakeState().initialised) return "";
  }
  return last_error.c_str();
}

}  // extern "C"
