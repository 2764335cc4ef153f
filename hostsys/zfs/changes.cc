#include "hostsys/zfs/changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "hostsys/zfs/internal.h"
#include "hostsys/zfs/shim.h"

namespace zfs {

const base::ErrorKind kMutationsDisabled{"mutations disabled"};

namespace {

const base::Error kErrMutationsDisabled(
    "hostsys/zfs: mutations disabled (set QUARVEL_ZFS_ALLOW_MUTATIONS=1 only in a disposable VM)",
    &kMutationsDisabled);

base::Status RequireMutations() {
  if (MutationsAllowed()) return {};
  return kErrMutationsDisabled;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsPlainName(std::string_view s) {
  return !s.empty() && s.find('@') == std::string_view::npos && !HasNul(s);
}

// For the operations without an argument rule: the library must never act
// on a shorter name than the caller gave.
base::Status CheckNoNul(std::string_view name) {
  if (HasNul(name)) return base::Errorf("zfs: name %q holds a NUL character", name);
  return {};
}

std::string Join(std::string_view dataset, std::string_view snap) {
  std::string s(dataset);
  s += '@';
  s += snap;
  return s;
}

std::string OpenError(const std::string& path, int err) {
  return "open " + path + ": " + base::ErrnoText(err);
}

// What a stream file may be: only a regular file. Anything else either
// blocks a worker (a FIFO), reaches beyond the file system (a device, which
// may be a pool's own disk) or cannot hold a stream at all.
const char* NotRegular(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// One of the agent's own files (its audit trail or the trail's key), by
// device and inode, so that a hard link or another spelling of the path is
// recognised too. A file that cannot be looked at is not in the way.
const std::string* OwnFileOf(const struct stat& st, const std::vector<std::string>& own_files) {
  for (const std::string& own : own_files) {
    struct stat o;
    if (::stat(own.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) {
      return &own;
    }
  }
  return nullptr;
}

// The descriptor is closed on every return unless released; a close error
// there is of no interest (the work failed already, or only read).
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a stream file that must be a regular file. role names it in
// refusals ("send destination", "receive source"). The file is looked at
// before it is opened, so that nothing else is ever opened and refusals say
// what is there; the open itself never blocks (O_NONBLOCK, cleared again
// once the descriptor is known to be a regular file) and the descriptor is
// checked again, in case the path changed in between. For writing, a
// symbolic link as the last component is refused, not followed, and so is
// any of own_files; nothing is truncated here. A path holding a NUL would
// name a different file.
base::Result<int> OpenRegular(std::string_view role, std::string_view path, bool for_writing,
                              const std::vector<std::string>& own_files) {
  const std::string p(path);
  if (HasNul(path)) return base::Error(OpenError(p, EINVAL));
  auto refuse = [&](const struct stat& st) -> base::Status {
    if (S_ISLNK(st.st_mode)) {
      return base::Errorf("zfs: %s %q is a symbolic link (not followed)", role, path);
    }
    if (const char* kind = NotRegular(st.st_mode)) {
      return base::Errorf("zfs: %s %q is not a regular file (%s)", role, path, kind);
    }
    if (const std::string* own = OwnFileOf(st, own_files)) {
      return base::Errorf("zfs: %s %q is the agent's own file %s; refusing to write it", role,
                          path, *own);
    }
    return {};
  };

  struct stat st;
  const int looked = for_writing ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st);
  // A path that cannot be looked at is left to the open, which creates the
  // file or reports why it cannot.
  if (looked == 0) {
    if (base::Status s = refuse(st); !s.ok()) return s.error();
  }

  const int flags = for_writing ? O_WRONLY | O_CREAT | O_NOFOLLOW : O_RDONLY;
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error(OpenError(p, errno));
  FileCloser closer(fd);
  if (::fstat(fd, &st) != 0) return base::Error("stat " + p + ": " + base::ErrnoText(errno));
  if (base::Status s = refuse(st); !s.ok()) return s.error();
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    return base::Error("fcntl " + p + ": " + base::ErrnoText(errno));
  }
  return closer.release();
}

}  // namespace

bool MutationsAllowed() {
  const char* v = std::getenv("QUARVEL_ZFS_ALLOW_MUTATIONS");
  return v != nullptr && std::string_view(v) == "1";
}

bool IsSnapshotName(std::string_view s) {
  size_t at = s.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < s.size() &&
         s.find('@', at + 1) == std::string_view::npos;
}

base::Status ValidateCloneArgs(std::string_view origin, std::string_view target) {
  if (!IsSnapshotName(origin) || HasNul(origin)) {
    return base::Errorf("zfs: clone origin %q must be a snapshot (dataset@snap)", origin);
  }
  if (!IsPlainName(target)) {
    return base::Errorf("zfs: clone target %q must be a dataset name, not a snapshot", target);
  }
  return {};
}

base::Status ValidatePromoteArg(std::string_view name) {
  if (!IsPlainName(name)) {
    return base::Errorf("zfs: promote target %q must be a dataset name, not a snapshot", name);
  }
  return {};
}

base::Status ValidateRollbackArgs(std::string_view dataset, std::string_view snap) {
  if (!IsPlainName(dataset)) {
    return base::Errorf("zfs: rollback dataset %q must be a plain dataset name", dataset);
  }
  if (!IsPlainName(snap) || snap.find('/') != std::string_view::npos) {
    return base::Errorf("zfs: rollback snapshot %q must be a plain snapshot name (no @ or /)",
                        snap);
  }
  return {};
}

base::Status ValidateSendArgs(std::string_view snapshot, std::string_view from) {
  if (!IsSnapshotName(snapshot) || HasNul(snapshot)) {
    return base::Errorf("zfs: send source %q must be a snapshot (dataset@snap)", snapshot);
  }
  if (!from.empty() && (!IsSnapshotName(from) || HasNul(from))) {
    return base::Errorf("zfs: send incremental base %q must be a snapshot (dataset@snap)", from);
  }
  return {};
}

base::Status ValidateReceiveArg(std::string_view snapshot) {
  if (!IsSnapshotName(snapshot) || HasNul(snapshot)) {
    return base::Errorf("zfs: receive target %q must be a snapshot (dataset@snap)", snapshot);
  }
  return {};
}

base::Status CreateDataset(std::string_view name) {
  if (base::Status s = RequireMutations(); !s.ok()) return s;
  if (!IsPlainName(name)) return base::Error("zfs: invalid dataset name");
  const std::string n(name);
  if (int32_t rc = qvd_create_fs(n.c_str())) {
    return base::Errorf("zfs: lzc_create %s failed (rc=%d)", n, rc);
  }
  return {};
}

base::Status DestroyDataset(std::string_view name) {
  if (base::Status s = RequireMutations(); !s.ok()) return s;
  if (base::Status s = CheckNoNul(name); !s.ok()) return s;
  const std::string n(name);
  if (int32_t rc = qvd_destroy(n.c_str())) {
    return base::Errorf("zfs: destroy %s failed (rc=%d)", n, rc);
  }
  return {};
}

base::Status DestroySnapshot(std::string_view dataset, std::string_view snap) {
  return DestroyDataset(Join(dataset, snap));
}

base::Status CreateSnapshot(std::string_view dataset, std::string_view snap) {
  if (base::Status s = RequireMutations(); !s.ok()) return s;
  const std::string full = Join(dataset, snap);
  if (base::Status s = CheckNoNul(full); !s.ok()) return s;
  if (int32_t rc = qvd_snap(full.c_str())) {
    return base::Errorf("zfs: snapshot %s failed (rc=%d)", full, rc);
  }
  return {};
}

base::Status CloneDataset(std::string_view origin, std::string_view target) {
  if (base::Status s = RequireMutations(); !s.ok()) return s;
  if (base::Status s = ValidateCloneArgs(origin, target); !s.ok()) return s;
  const std::string o(origin), t(target);
  if (int32_t rc = qvd_clone(t.c_str(), o.c_str())) {
    return base::Errorf("zfs: clone %s from %s failed (rc=%d)", t, o, rc);
  }
  return {};
}

base::Status PromoteDataset(std::string_view name) {
  if (base::Status s = RequireMutations(); !s.ok()) return s;
  if (base::Status s = ValidatePromoteArg(name); !s.ok()) return s;
  const std::string n(name);
  if (int32_t rc = qvd_promote(n.c_str())) {
    return base::Errorf("zfs: promote %s failed (rc=%d)", n, rc);
  }
  return {};
}

base::Status RollbackDataset(std::string_view dataset, std::string_view snap) {
  if (base::Status s = RequireMutations(); !s.ok()) return s;
  if (base::Status s = ValidateRollbackArgs(dataset, snap); !s.ok()) return s;
  const std::string d(dataset), full = Join(dataset, snap);
  if (int32_t rc = qvd_rollback_to(d.c_str(), full.c_str())) {
    return base::Errorf("zfs: rollback %s to @%s failed (rc=%d)", d, snap, rc);
  }
  return {};
}

base::Status SendSnapshot(std::string_view snapshot, std::string_view from, std::string_view dest,
                          const std::vector<std::string>& own_files) {
  if (base::Status s = ValidateSendArgs(snapshot, from); !s.ok()) return s;
  auto fd = OpenRegular("send destination", dest, /*forWriting=*/true, own_files);
  if (!fd.ok()) return fd.error();
  FileCloser closer(*fd);
  const std::string snap(snapshot), incremental(from), path(dest);
  // Emptied only for a stream the library can start: a missing snapshot or
  // base, or libraries that cannot be used, leave an existing file as it
  // was. Such a failure reads as the library's own would.
  for (const std::string* name : {&snap, &incremental}) {
    if (name->empty()) continue;
    if (int32_t rc = qvd_exists(name->c_str())) {
      return base::Errorf("zfs: send %s failed (rc=%d)", snap, rc);
    }
  }
  if (::ftruncate(*fd, 0) != 0) {
    return base::Error("truncate " + path + ": " + base::ErrnoText(errno));
  }
  if (int32_t rc = qvd_send(snap.c_str(), incremental.c_str(), *fd)) {
    return base::Errorf("zfs: send %s failed (rc=%d)", snap, rc);
  }
  // The caller is told the stream is written only once it is on disk.
  if (::fsync(*fd) != 0) return base::Error("fsync " + path + ": " + base::ErrnoText(errno));
  if (::close(closer.release()) != 0) {
    return base::Error("close " + path + ": " + base::ErrnoText(errno));
  }
  return {};
}

base::Status ReceiveSnapshot(std::string_view snapshot, std::string_view src) {
  if (base::Status s = RequireMutations(); !s.ok()) return s;
  if (base::Status s = ValidateReceiveArg(snapshot); !s.ok()) return s;
  auto fd = OpenRegular("receive source", src, /*forWriting=*/false, {});
  if (!fd.ok()) return fd.error();
  FileCloser closer(*fd);
  const std::string snap(snapshot);
  if (int32_t rc = qvd_receive(snap.c_str(), *fd)) {
    return base::Errorf("zfs: receive %s failed (rc=%d)", snap, rc);
  }
  return {};
}

}  // namespace zfs
