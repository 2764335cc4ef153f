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
  std::shared_ptr<const Model> model = std::make_shared<Model>();
  bool initialised = false;
  int failInit = 0;
  int initAttempts = 0;
  std::map<std::string, int32_t> changeFailures;
  int32_t snapRequestFailure = 0;
  bool failWalkInit = false;
  std::vector<Call> calls;
};

std::mutex mu;
State& state() {
  static State s;
  return s;
}

// Touched only by the listing functions, which their caller serialises (as
// with the real library's handle and the shim's static property record).
std::string lastError;
qvd_props props;

bool ensureInit() {
  std::lock_guard<std::mutex> lock(mu);
  State& s = state();
  if (s.initialised) return true;
  ++s.initAttempts;
  if (s.failInit != 0) {
    if (s.failInit > 0) --s.failInit;
    return false;
  }
  s.initialised = true;
  return true;
}

std::shared_ptr<const Model> currentModel() {
  std::lock_guard<std::mutex> lock(mu);
  return state().model;
}

bool isSnapshot(const Dataset& d) { return d.kind == "snapshot"; }
bool isFilesystem(const Dataset& d) { return d.kind == "filesystem"; }

std::string parentOf(const std::string& name) {
  size_t at = name.find('@');
  if (at != std::string::npos) return name.substr(0, at);
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::string poolOf(const std::string& name) {
  return name.substr(0, name.find_first_of("/@"));
}

// Children that zfs_iter_filesystems visits: file systems, volumes and any
// other non-snapshot type directly below.
std::vector<const Dataset*> childrenOf(const Pool& p, const Dataset& d) {
  std::vector<const Dataset*> out;
  for (const Dataset& c : p.datasets) {
    if (!isSnapshot(c) && c.name != d.name && parentOf(c.name) == d.name) out.push_back(&c);
  }
  return out;
}

std::vector<const Dataset*> snapshotsOf(const Pool& p, const Dataset& d) {
  std::vector<const Dataset*> out;
  for (const Dataset& c : p.datasets) {
    if (isSnapshot(c) && parentOf(c.name) == d.name) out.push_back(&c);
  }
  return out;
}

const Dataset* rootOf(const Pool& p) {
  for (const Dataset& d : p.datasets) {
    if (d.name == p.name && !isSnapshot(d)) return &d;
  }
  return nullptr;
}

void listDataset(const Pool& p, const Dataset& d) {
  std::string mountpoint = isFilesystem(d) ? d.mountpoint : "";
  if (d.unreadable.count("mountpoint")) mountpoint.clear();
  const char* kind = d.kind == "volume" ? "volume" : isSnapshot(d) ? "snapshot" : "filesystem";
  qvdAddDataset(d.name.c_str(), mountpoint.c_str(), d.used, d.available, kind);
  if (isFilesystem(d)) {
    for (const Dataset* c : childrenOf(p, d)) listDataset(p, *c);
  }
  if (!isSnapshot(d)) {
    for (const Dataset* s : snapshotsOf(p, d)) listDataset(p, *s);
  }
}

void copyText(char* buf, const std::string& s) {
  size_t n = std::min(s.size(), size_t{QVD_PROP_BUFSIZE - 1});
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
}

void emitProps(const Dataset& d) {
  qvd_props* r = &props;
  bool fs = isFilesystem(d);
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
    copyText(buf, value);
  };
  r->mountpoint[0] = '\0';
  if (fs) text("mountpoint", d.mountpoint, r->mountpoint, true);
  text("compression", d.compression, r->compression, true);
  text("encryption", d.encryption, r->encryption, true);
  text("origin", d.origin, r->origin, false);
  qvdAddDatasetProps(r);
}

int walk(const Pool& p, const Dataset& d) {
  emitProps(d);
  if (!isFilesystem(d)) return 0;
  int visited = 0;
  for (const Dataset* c : childrenOf(p, d)) {
    if (d.childIterFailure != 0 && visited == d.childIterFailAfter) return d.childIterFailure;
    ++visited;
    int r = walk(p, *c);
    if (r != 0) return r;
  }
  if (d.childIterFailure != 0) return d.childIterFailure;
  return 0;
}

// Records the call and returns the failure set for op, if any.
int32_t beginChange(const std::string& op, std::vector<std::string> args, int fd = -1) {
  Call call{op, std::move(args)};
  if (fd >= 0) {
    call.closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    call.accessMode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  }
  int delayMs = 0;
  int32_t rc = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    State& s = state();
    s.calls.push_back(std::move(call));
    delayMs = s.model->changeDelayMs;
    auto it = s.changeFailures.find(op);
    if (it != s.changeFailures.end()) rc = it->second;
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  return rc;
}

// Edits the model under the lock; edit returns the library's result.
template <typename F>
int32_t editModel(F edit) {
  std::lock_guard<std::mutex> lock(mu);
  auto next = std::make_shared<Model>(*state().model);
  int32_t rc = edit(*next);
  if (rc == 0) state().model = std::move(next);
  return rc;
}

Pool* findPool(Model& m, const std::string& name) {
  for (Pool& p : m.pools) {
    if (p.name == poolOf(name)) return &p;
  }
  return nullptr;
}

Dataset* findDataset(Model& m, const std::string& name) {
  Pool* p = findPool(m, name);
  if (p == nullptr) return nullptr;
  for (Dataset& d : p->datasets) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

int32_t addDataset(Model& m, Dataset d) {
  if (findDataset(m, d.name) != nullptr) return EEXIST;
  Dataset* parent = findDataset(m, parentOf(d.name));
  if (parent == nullptr || isSnapshot(*parent)) return ENOENT;
  findPool(m, d.name)->datasets.push_back(std::move(d));
  return 0;
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lock(mu);
  state() = State();
  lastError.clear();
}

void SetModel(Model m) {
  std::lock_guard<std::mutex> lock(mu);
  state().model = std::make_shared<Model>(std::move(m));
}

Model GetModel() { return *currentModel(); }

void FailInit(int times) {
  std::lock_guard<std::mutex> lock(mu);
  state().failInit = times;
}

int InitAttempts() {
  std::lock_guard<std::mutex> lock(mu);
  return state().initAttempts;
}

bool Initialised() {
  std::lock_guard<std::mutex> lock(mu);
  return state().initialised;
}

void FailWalkInit(bool fail) {
  std::lock_guard<std::mutex> lock(mu);
  state().failWalkInit = fail;
}

void FailChange(const std::string& op, int32_t rc) {
  std::lock_guard<std::mutex> lock(mu);
  state().changeFailures[op] = rc;
}

void FailSnapRequest(int32_t code) {
  std::lock_guard<std::mutex> lock(mu);
  state().snapRequestFailure = code;
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(mu);
  return state().calls;
}

}  // namespace zfs::fake

using namespace zfs::fake;

extern "C" {

int32_t qvd_create_fs(const char* name) {
  if (!ensureInit()) return -1;
  if (int32_t rc = beginChange("create", {name})) return rc;
  return editModel([&](Model& m) {
    Dataset d;
    d.name = name;
    d.mountpoint = "/" + d.name;
    return addDataset(m, std::move(d));
  });
}

int32_t qvd_destroy(const char* name) {
  if (!ensureInit()) return -1;
  if (int32_t rc = beginChange("destroy", {name})) return rc;
  return editModel([&](Model& m) -> int32_t {
    Pool* p = findPool(m, name);
    if (findDataset(m, name) == nullptr) return ENOENT;
    for (const Dataset& d : p->datasets) {
      if (d.name != name && parentOf(d.name) == name) return EBUSY;
    }
    std::erase_if(p->datasets, [&](const Dataset& d) { return d.name == name; });
    return 0;
  });
}

int32_t qvd_snap(const char* snapshot) {
  if (!ensureInit()) return -1;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (int32_t code = state().snapRequestFailure) return code;
  }
  if (int32_t rc = beginChange("snap", {snapshot})) return rc;
  return editModel([&](Model& m) {
    Dataset d;
    d.name = snapshot;
    d.kind = "snapshot";
    const char* at = std::strchr(snapshot, '@');
    if (at == nullptr || at[1] == '\0') return int32_t{EINVAL};
    return addDataset(m, std::move(d));
  });
}

int32_t qvd_clone(const char* target, const char* origin) {
  if (!ensureInit()) return -1;
  if (int32_t rc = beginChange("clone", {target, origin})) return rc;
  return editModel([&](Model& m) -> int32_t {
    Dataset* o = findDataset(m, origin);
    if (o == nullptr || !isSnapshot(*o)) return ENOENT;
    Dataset d;
    d.name = target;
    d.origin = origin;
    d.mountpoint = "/" + d.name;
    return addDataset(m, std::move(d));
  });
}

int32_t qvd_promote(const char* name) {
  if (!ensureInit()) return -1;
  return beginChange("promote", {name});
}

int32_t qvd_rollback_to(const char* dataset, const char* snapshot) {
  if (!ensureInit()) return -1;
  return beginChange("rollback", {dataset, snapshot});
}

int32_t qvd_send(const char* snapshot, const char* base, int fd) {
  if (!ensureInit()) return -1;
  std::string from = base == nullptr ? "" : base;
  if (int32_t rc = beginChange("send", {snapshot, from}, fd)) return rc;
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

int32_t qvd_receive(const char* snapshot, int fd) {
  if (!ensureInit()) return -1;
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return beginChange("receive", {snapshot, bytes}, fd);
}

int32_t qvd_exists(const char* name) {
  if (!ensureInit()) return -1;
  std::shared_ptr<const Model> m = currentModel();
  for (const Pool& p : m->pools) {
    for (const Dataset& d : p.datasets) {
      if (d.name == name) return 0;
    }
  }
  return ENOENT;
}

int32_t qvd_list_pools(void) {
  if (!ensureInit()) return -1;
  std::shared_ptr<const Model> m = currentModel();
  for (const Pool& p : m->pools) {
    std::string state = p.state.value_or("UNKNOWN");
    qvdAddPool(p.name.c_str(), state.c_str(), p.size, p.allocated, p.free);
  }
  return m->poolIterFailure;
}

int32_t qvd_list_datasets(void) {
  if (!ensureInit()) return -1;
  std::shared_ptr<const Model> m = currentModel();
  for (const Pool& p : m->pools) {
    if (const Dataset* root = rootOf(p)) listDataset(p, *root);
  }
  return m->datasetIterFailure;
}

int32_t qvd_walk_pool(const char* pool, int32_t* err) {
  *err = 0;
  if (!ensureInit()) return -1;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (state().failWalkInit) return -1;
  }
  std::shared_ptr<const Model> m = currentModel();
  const Pool* p = nullptr;
  for (const Pool& candidate : m->pools) {
    if (candidate.name == pool) p = &candidate;
  }
  if (p == nullptr) {
    // Neither the pool nor its root file system exists.
    lastError = "no such pool";
    *err = kEzfsNoent;
    return QVD_WALK_ROOT_NOT_FOUND;
  }
  if (p->stateAtWalk.value_or(p->state.value_or("")) == "SUSPENDED") return QVD_WALK_SUSPENDED;
  const Dataset* root = rootOf(*p);
  if (p->rootOpenErrno != 0 || root == nullptr) {
    *err = p->rootOpenErrno != 0 ? p->rootOpenErrno : kEzfsNoent;
    lastError = p->rootErrorDescription;
    return *err == kEzfsNoent ? QVD_WALK_ROOT_NOT_FOUND : QVD_WALK_ROOT_UNREADABLE;
  }
  int r = walk(*p, *root);
  if (r == 0) return 0;
  *err = r;
  return QVD_WALK_PARTWAY;
}

const char* qvd_error_description(void) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!state().initialised) return "";
  }
  return lastError.c_str();
}

}  // extern "C"
