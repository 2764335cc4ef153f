#include "hostsys/zfs/changes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "hostsys/zfs/internal.h"
#include "hostsys/zfs/shim.h"

namespace zfs {

const base::ErrorKind kMutationsDisabled{"mutations disabled"};

namespace {

const base::Error errMutationsDisabled(
    "hostsys/zfs: mutations disabled (set QUARVEL_ZFS_ALLOW_MUTATIONS=1 only in a disposable VM)",
    &kMutationsDisabled);

base::Status requireMutations() {
  if (MutationsAllowed()) return {};
  return errMutationsDisabled;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool isPlainName(std::string_view s) {
  return !s.empty() && s.find('@') == std::string_view::npos && !hasNul(s);
}

// For the operations without an argument rule: the library must never act
// on a shorter name than the caller gave.
base::Status checkNoNul(std::string_view name) {
  if (hasNul(name)) return base::Errorf("zfs: name %q holds a NUL character", name);
  return {};
}

std::string join(std::string_view dataset, std::string_view snap) {
  std::string s(dataset);
  s += '@';
  s += snap;
  return s;
}

// Opens path the way the system does, failing with its error text ("open
// PATH: REASON"). A path holding a NUL would name a different file.
base::Result<int> openFile(std::string_view path, int flags, mode_t mode) {
  std::string p(path);
  if (hasNul(path)) return base::Error("open " + p + ": " + base::ErrnoText(EINVAL));
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error("open " + p + ": " + base::ErrnoText(errno));
  return fd;
}

// Closes the descriptor on every return; a close error is of no interest once
// the library has finished with the file.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

bool MutationsAllowed() {
  const char* v = std::getenv("QUARVEL_ZFS_ALLOW_MUTATIONS");
  return v != nullptr && std::string_view(v) == "1";
}

bool isSnapshotName(std::string_view s) {
  size_t at = s.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < s.size() &&
         s.find('@', at + 1) == std::string_view::npos;
}

base::Status validateCloneArgs(std::string_view origin, std::string_view target) {
  if (!isSnapshotName(origin) || hasNul(origin)) {
    return base::Errorf("zfs: clone origin %q must be a snapshot (dataset@snap)", origin);
  }
  if (!isPlainName(target)) {
    return base::Errorf("zfs: clone target %q must be a dataset name, not a snapshot", target);
  }
  return {};
}

base::Status validatePromoteArg(std::string_view name) {
  if (!isPlainName(name)) {
    return base::Errorf("zfs: promote target %q must be a dataset name, not a snapshot", name);
  }
  return {};
}

base::Status validateRollbackArgs(std::string_view dataset, std::string_view snap) {
  if (!isPlainName(dataset)) {
    return base::Errorf("zfs: rollback dataset %q must be a plain dataset name", dataset);
  }
  if (!isPlainName(snap) || snap.find('/') != std::string_view::npos) {
    return base::Errorf("zfs: rollback snapshot %q must be a plain snapshot name (no @ or /)",
                        snap);
  }
  return {};
}

base::Status validateSendArgs(std::string_view snapshot, std::string_view from) {
  if (!isSnapshotName(snapshot) || hasNul(snapshot)) {
    return base::Errorf("zfs: send source %q must be a snapshot (dataset@snap)", snapshot);
  }
  if (!from.empty() && (!isSnapshotName(from) || hasNul(from))) {
    return base::Errorf("zfs: send incremental base %q must be a snapshot (dataset@snap)", from);
  }
  return {};
}

base::Status validateReceiveArg(std::string_view snapshot) {
  if (!isSnapshotName(snapshot) || hasNul(snapshot)) {
    return base::Errorf("zfs: receive target %q must be a snapshot (dataset@snap)", snapshot);
  }
  return {};
}

base::Status CreateDataset(std::string_view name) {
  if (base::Status s = requireMutations(); !s.ok()) return s;
  if (!isPlainName(name)) return base::Error("zfs: invalid dataset name");
  const std::string n(name);
  if (int32_t rc = qvd_create_fs(n.c_str())) {
    return base::Errorf("zfs: lzc_create %s failed (rc=%d)", n, rc);
  }
  return {};
}

base::Status DestroyDataset(std::string_view name) {
  if (base::Status s = requireMutations(); !s.ok()) return s;
  if (base::Status s = checkNoNul(name); !s.ok()) return s;
  const std::string n(name);
  if (int32_t rc = qvd_destroy(n.c_str())) {
    return base::Errorf("zfs: destroy %s failed (rc=%d)", n, rc);
  }
  return {};
}

base::Status DestroySnapshot(std::string_view dataset, std::string_view snap) {
  return DestroyDataset(join(dataset, snap));
}

base::Status CreateSnapshot(std::string_view dataset, std::string_view snap) {
  if (base::Status s = requireMutations(); !s.ok()) return s;
  const std::string full = join(dataset, snap);
  if (base::Status s = checkNoNul(full); !s.ok()) return s;
  if (int32_t rc = qvd_snap(full.c_str())) {
    return base::Errorf("zfs: snapshot %s failed (rc=%d)", full, rc);
  }
  return {};
}

base::Status CloneDataset(std::string_view origin, std::string_view target) {
  if (base::Status s = requireMutations(); !s.ok()) return s;
  if (base::Status s = validateCloneArgs(origin, target); !s.ok()) return s;
  const std::string o(origin), t(target);
  if (int32_t rc = qvd_clone(t.c_str(), o.c_str())) {
    return base::Errorf("zfs: clone %s from %s failed (rc=%d)", t, o, rc);
  }
  return {};
}

base::Status PromoteDataset(std::string_view name) {
  if (base::Status s = requireMutations(); !s.ok()) return s;
  if (base::Status s = validatePromoteArg(name); !s.ok()) return s;
  const std::string n(name);
  if (int32_t rc = qvd_promote(n.c_str())) {
    return base::Errorf("zfs: promote %s failed (rc=%d)", n, rc);
  }
  return {};
}

base::Status RollbackDataset(std::string_view dataset, std::string_view snap) {
  if (base::Status s = requireMutations(); !s.ok()) return s;
  if (base::Status s = validateRollbackArgs(dataset, snap); !s.ok()) return s;
  const std::string d(dataset), full = join(dataset, snap);
  if (int32_t rc = qvd_rollback_to(d.c_str(), full.c_str())) {
    return base::Errorf("zfs: rollback %s to @%s failed (rc=%d)", d, snap, rc);
  }
  return {};
}

base::Status SendSnapshot(std::string_view snapshot, std::string_view from, std::string_view dest) {
  if (base::Status s = validateSendArgs(snapshot, from); !s.ok()) return s;
  auto fd = openFile(dest, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.ok()) return fd.error();
  FileCloser closer{*fd};
  const std::string snap(snapshot), incremental(from);
  if (int32_t rc = qvd_send(snap.c_str(), incremental.c_str(), *fd)) {
    return base::Errorf("zfs: send %s failed (rc=%d)", snap, rc);
  }
  return {};
}

base::Status ReceiveSnapshot(std::string_view snapshot, std::string_view src) {
  if (base::Status s = requireMutations(); !s.ok()) return s;
  if (base::Status s = validateReceiveArg(snapshot); !s.ok()) return s;
  auto fd = openFile(src, O_RDONLY, 0);
  if (!fd.ok()) return fd.error();
  FileCloser closer{*fd};
  const std::string snap(snapshot);
  if (int32_t rc = qvd_receive(snap.c_str(), *fd)) {
    return base::Errorf("zfs: receive %s failed (rc=%d)", snap, rc);
  }
  return {};
}

}  // namespace zfs
