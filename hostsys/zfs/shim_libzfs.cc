// The shim over the real OpenZFS libraries. This is the only translation unit
// that includes the ZFS headers; it includes nothing else but the standard
// library and hostsys/zfs/shim.h (standard types only).
//
// Nothing here logs, retries, checks a name or builds a list: each change is
// one library call whose result is returned unchanged, and each listing hands
// every item to the listing code's callbacks during the library's iteration.

#include <cerrno>
#include <cstring>
#include <mutex>

#include <libzfs.h>
#include <libzfs_core.h>
#include <libnvpair.h>

#include "hostsys/zfs/shim.h"

namespace {

// The one libzfs handle of the process, never released. Guarded by init_mu;
// libzfs_core is initialised in the same critical section.
std::mutex init_mu;
libzfs_handle_t* g_handle = nullptr;

// The property record of the detail walk. Only touched under the caller's
// listing lock.
qvd_props g_props;

// Initialises both libraries once; a failure leaves the handle absent so the
// next call tries again. Returns the handle, or nullptr on failure.
libzfs_handle_t* qvd_ensure_init() {
  std::lock_guard<std::mutex> lock(init_mu);
  if (g_handle != nullptr) return g_handle;
  if (libzfs_core_init() != 0) return nullptr;
  g_handle = libzfs_init();
  return g_handle;
}

int qvd_list_pools_cb(zpool_handle_t* zhp, void*) {
  const char* name = zpool_get_name(zhp);
  uint64_t size = zpool_get_prop_int(zhp, ZPOOL_PROP_SIZE, nullptr);
  uint64_t allocated = zpool_get_prop_int(zhp, ZPOOL_PROP_ALLOCATED, nullptr);
  uint64_t free = zpool_get_prop_int(zhp, ZPOOL_PROP_FREE, nullptr);
  const char* state = zpool_get_state_str(zhp);
  if (state == nullptr) state = "UNKNOWN";
  qvdAddPool(name, state, size, allocated, free);
  zpool_close(zhp);
  return 0;
}

int qvd_list_datasets_cb(zfs_handle_t* zhp, void*) {
  const char* name = zfs_get_name(zhp);
  uint64_t used = zfs_prop_get_int(zhp, ZFS_PROP_USED);
  uint64_t available = zfs_prop_get_int(zhp, ZFS_PROP_AVAILABLE);
  // Per call, not static: the callback recurses through the iterations.
  char mountpoint[QVD_PROP_BUFSIZE];
  if (zfs_prop_get(zhp, ZFS_PROP_MOUNTPOINT, mountpoint, sizeof mountpoint,
                   nullptr, nullptr, 0, B_FALSE) != 0) {
    mountpoint[0] = '\0';
  }
  zfs_type_t type = zfs_get_type(zhp);
  const char* kind = "filesystem";
  if (type & ZFS_TYPE_VOLUME) {
    kind = "volume";
  } else if (type & ZFS_TYPE_SNAPSHOT) {
    kind = "snapshot";
  }
  qvdAddDataset(name, mountpoint, used, available, kind);
  // Failures of the child and snapshot iterations are ignored: the listing
  // simply lacks what could not be iterated.
  if (type & ZFS_TYPE_FILESYSTEM) {
    (void)zfs_iter_filesystems(zhp, qvd_list_datasets_cb, nullptr);
  }
  if (!(type & ZFS_TYPE_SNAPSHOT)) {
    (void)zfs_iter_snapshots(zhp, B_FALSE, qvd_list_datasets_cb, nullptr, 0, 0);
  }
  zfs_close(zhp);
  return 0;
}

void qvd_note_failure(qvd_props* p, const char* label) {
  if (p->failed == nullptr) p->failed = label;
}

// Reads one text property into buf (emptied on failure). Returns true when it
// was read.
bool qvd_prop_string(zfs_handle_t* zhp, zfs_prop_t prop, char* buf,
                     size_t len) {
  buf[0] = '\0';
  if (zfs_prop_get(zhp, prop, buf, len, nullptr, nullptr, 0, B_TRUE) != 0) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

void qvd_emit_props(zfs_handle_t* zhp) {
  qvd_props* p = &g_props;
  zfs_type_t type = zfs_get_type(zhp);
  bool fs = (type & ZFS_TYPE_FILESYSTEM) != 0;
  p->name = zfs_get_name(zhp);
  p->failed = nullptr;
  p->kind = fs ? "filesystem" : (type & ZFS_TYPE_VOLUME) ? "volume" : "unknown";
  p->used = p->available = p->referenced = p->quota = 0;

  if (zfs_prop_get_numeric(zhp, ZFS_PROP_USED, &p->used, nullptr, nullptr, 0) != 0) {
    qvd_note_failure(p, "used");
  }
  if (zfs_prop_get_numeric(zhp, ZFS_PROP_AVAILABLE, &p->available, nullptr, nullptr, 0) != 0) {
    qvd_note_failure(p, "available");
  }
  if (zfs_prop_get_numeric(zhp, ZFS_PROP_REFERENCED, &p->referenced, nullptr, nullptr, 0) != 0) {
    qvd_note_failure(p, "referenced");
  }
  if (fs && zfs_prop_get_numeric(zhp, ZFS_PROP_QUOTA, &p->quota, nullptr, nullptr, 0) != 0) {
    qvd_note_failure(p, "quota");
  }

  p->mountpoint[0] = '\0';
  if (fs && !qvd_prop_string(zhp, ZFS_PROP_MOUNTPOINT, p->mountpoint, sizeof p->mountpoint)) {
    qvd_note_failure(p, "mountpoint");
  }
  if (!qvd_prop_string(zhp, ZFS_PROP_COMPRESSION, p->compression, sizeof p->compression)) {
    qvd_note_failure(p, "compression");
  }
  if (!qvd_prop_string(zhp, ZFS_PROP_ENCRYPTION, p->encryption, sizeof p->encryption)) {
    qvd_note_failure(p, "encryption");
  }
  // An unreadable origin is simply empty: most datasets are not clones.
  (void)qvd_prop_string(zhp, ZFS_PROP_ORIGIN, p->origin, sizeof p->origin);

  qvdAddDatasetProps(p);
}

// Pre-order over file systems and volumes; the first nonzero result of a
// child's walk stops the iteration and is passed up.
int qvd_walk_cb(zfs_handle_t* zhp, void*) {
  qvd_emit_props(zhp);
  int r = 0;
  if (zfs_get_type(zhp) & ZFS_TYPE_FILESYSTEM) {
    r = zfs_iter_filesystems(zhp, qvd_walk_cb, nullptr);
  }
  zfs_close(zhp);
  return r;
}

}  // namespace

extern "C" {

int32_t qvd_create_fs(const char* name) {
  if (qvd_ensure_init() == nullptr) return -1;
  return lzc_create(name, LZC_DATSET_TYPE_ZFS, nullptr, nullptr, 0);
}

int32_t qvd_destroy(const char* name) {
  if (qvd_ensure_init() == nullptr) return -1;
  return lzc_destroy(name);
}

int32_t qvd_snap(const char* snapshot) {
  if (qvd_ensure_init() == nullptr) return -1;
  nvlist_t* snaps = nullptr;
  if (nvlist_alloc(&snaps, NV_UNIQUE_NAME, 0) != 0) return -2;
  if (nvlist_add_boolean(snaps, snapshot) != 0) {
    nvlist_free(snaps);
    return -3;
  }
  nvlist_t* errors = nullptr;
  int r = lzc_snapshot(snaps, nullptr, &errors);
  nvlist_free(snaps);
  if (errors != nullptr) nvlist_free(errors);
  return r;
}

int32_t qvd_clone(const char* target, const char* origin) {
  if (qvd_ensure_init() == nullptr) return -1;
  return lzc_clone(target, origin, nullptr);
}

int32_t qvd_promote(const char* name) {
  if (qvd_ensure_init() == nullptr) return -1;
  char conflict[256];
  conflict[0] = '\0';
  return lzc_promote(name, conflict, sizeof conflict);
}

int32_t qvd_rollback_to(const char* dataset, const char* snapshot) {
  if (qvd_ensure_init() == nullptr) return -1;
  return lzc_rollback_to(dataset, snapshot);
}

int32_t qvd_send(const char* snapshot, const char* base, int fd) {
  if (qvd_ensure_init() == nullptr) return -1;
  if (base != nullptr && base[0] == '\0') base = nullptr;
  return lzc_send(snapshot, base, fd, static_cast<lzc_send_flags>(0));
}

int32_t qvd_receive(const char* snapshot, int fd) {
  if (qvd_ensure_init() == nullptr) return -1;
  return lzc_receive(snapshot, nullptr, nullptr, B_FALSE, B_FALSE, fd);
}

int32_t qvd_exists(const char* name) {
  if (qvd_ensure_init() == nullptr) return -1;
  return lzc_exists(name) ? 0 : ENOENT;
}

int32_t qvd_list_pools(void) {
  libzfs_handle_t* h = qvd_ensure_init();
  if (h == nullptr) return -1;
  return zpool_iter(h, qvd_list_pools_cb, nullptr);
}

int32_t qvd_list_datasets(void) {
  libzfs_handle_t* h = qvd_ensure_init();
  if (h == nullptr) return -1;
  return zfs_iter_root(h, qvd_list_datasets_cb, nullptr);
}

int32_t qvd_walk_pool(const char* pool, int32_t* err) {
  *err = 0;
  libzfs_handle_t* h = qvd_ensure_init();
  if (h == nullptr) return -1;

  // Checked again here although the listing already skips suspended pools:
  // opening a suspended pool's datasets would block with its I/O.
  zpool_handle_t* zhp = zpool_open_canfail(h, pool);
  if (zhp != nullptr) {
    const char* state = zpool_get_state_str(zhp);
    bool suspended = state != nullptr && std::strcmp(state, "SUSPENDED") == 0;
    zpool_close(zhp);
    if (suspended) return QVD_WALK_SUSPENDED;
  }

  zfs_handle_t* root = zfs_open(h, pool, ZFS_TYPE_FILESYSTEM);
  if (root == nullptr) {
    *err = libzfs_errno(h);
    return *err == EZFS_NOENT ? QVD_WALK_ROOT_NOT_FOUND : QVD_WALK_ROOT_UNREADABLE;
  }
  int r = qvd_walk_cb(root, nullptr);
  if (r == 0) return 0;
  *err = r;
  return QVD_WALK_PARTWAY;
}

const char* qvd_error_description(void) {
  libzfs_handle_t* h;
  {
    std::lock_guard<std::mutex> lock(init_mu);
    h = g_handle;
  }
  if (h == nullptr) return "";
  return libzfs_error_description(h);
}

}  // extern "C"
