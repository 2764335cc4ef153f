#include "audit/sink.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "json/json.h"

namespace audit {

namespace {

const base::ErrorKind kTrailClosedKind{"trail closed"};
const base::Error kErrTrailClosed("audit: trail is closed", &kTrailClosedKind);

constexpr size_t kKeyBytes = 32;
constexpr size_t kReadChunk = 65536;

// "op path: cause", the way system failures are reported.
base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::Error(base::Format("%s %s: %s", op, path, base::ErrnoText(err)));
}

// The directory part of a path: "." for a bare name, "/" for the root.
std::string DirName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;  // "a/b/" names b
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  size_t d = slash;
  while (d > 0 && path[d - 1] == '/') d--;
  return d == 0 ? "/" : path.substr(0, d);
}

// Creates path and any missing parents with mode 0700; an existing directory
// is fine, an existing file in the way is "not a directory".
base::Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status::OK();
    return PathError("mkdir", path, ENOTDIR);
  }
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (base::Status s = MkdirAll(parent); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Status::OK();
    return PathError("mkdir", path, err);
  }
  return base::Status::OK();
}

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int OpenRetry(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct Tail {
  std::string hash;           // the last record's "entryHash"; empty for an empty trail
  bool unterminated = false;  // the file does not end in a line feed
};

// Finds the chain's last hash: reads the trail line by line, keeps the last
// line that is not empty, and checks that record against its own hash. A line
// may be at most kMaxLineBytes long with its line feed, so memory stays
// bounded whatever the trail's size.
base::Result<Tail> LastHash(const std::string& path) {
  FD fd(OpenRetry(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Tail{};
    return PathError("open", path, errno);
  }

  std::string last;  // the last non-empty line
  std::string cur;   // the line being read, without its line feed
  bool saw_any = false;
  char last_byte = '\n';
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    saw_any = true;
    last_byte = chunk[static_cast<size_t>(n) - 1];
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (cur.size() + part.size() >= kMaxLineBytes) {
        return base::Errorf("read %s: line too long", path);
      }
      cur.append(part);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      if (!cur.empty()) std::swap(last, cur);
      cur.clear();
    }
  }
  if (!cur.empty()) std::swap(last, cur);  // a last line without a line feed
  Tail tail;
  tail.unterminated = saw_any && last_byte != '\n';
  if (last.empty()) return tail;

  base::Result<json::Value> v = json::Parse(last);
  base::Result<Entry> e = v.ok() ? Entry::FromJSON(*v) : base::Result<Entry>(v.error());
  if (!e.ok()) {
    return base::Errorf("audit: last entry in %s is unreadable: %w", path, e.error());
  }
  const std::string noted = e->entry_hash;
  if (base::Status s = e->ComputeHash(e->prev_entry_hash); !s.ok()) return s.error();
  if (e->entry_hash != noted) {
    return base::Errorf(
        "audit: last entry in %s (%s) does not match its own hash; the trail was modified",
        path, e->id);
  }
  tail.hash = noted;
  return tail;
}

base::Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::OK();
}

// Writes a new key so that the key file is either absent or whole, even if
// the process or the machine stops half way: the key goes to a temporary file
// in the same directory, which is flushed, renamed into place, and the
// directory flushed so the rename itself survives. A short key file would
// otherwise make every later start refuse the trail.
base::Status WriteKeyFile(const std::string& key_path, const std::string& key) {
  const std::string tmp = key_path + ".tmp";
  // A leftover from an interrupted first open holds no key anyone used.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return PathError("remove", tmp, errno);
  FD fd(OpenRetry(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return PathError("open", tmp, errno);
  base::Status st = WriteAll(fd.get(), tmp, key);
  if (st.ok() && ::fsync(fd.get()) != 0) st = PathError("sync", tmp, errno);
  if (st.ok() && ::close(fd.release()) != 0) st = PathError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), key_path.c_str()) != 0) {
    st = base::Error(base::Format("rename %s %s: %s", tmp, key_path, base::ErrnoText(errno)));
  }
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  const std::string dir = DirName(key_path);
  FD d(OpenRetry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return PathError("open", dir, errno);
  // EINVAL: a file system that cannot flush directories; the rename is as
  // durable there as it can be made.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return PathError("sync", dir, errno);
  return base::Status::OK();
}

// Loads the trail's key, or makes it when the key file does not exist. A key
// file of any other size than 32 bytes is refused, never replaced: digests
// already in the trail were made with the key it once held.
base::Result<std::string> DigestKey(const std::string& key_path) {
  base::Result<std::string> data = base::ReadFile(key_path);
  if (data.ok()) {
    if (data->size() != kKeyBytes) {
      return base::Errorf("audit: %s is %d bytes, expected 32; refusing to rekey the trail",
                          key_path, data->size());
    }
    return std::move(data).value();
  }
  if (!data.error().Is(base::kNotExist)) return data.error();
  std::string key = crypto::RandomString(kKeyBytes);
  if (base::Status st = WriteKeyFile(key_path, key); !st.ok()) return st.error();
  return key;
}

FileOps SystemOps() {
  return FileOps{
      [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); },
      [](int fd) { return ::fsync(fd); },
  };
}

}  // namespace

base::Result<std::unique_ptr<Sink>> Open(const std::string& path) {
  return Open(path, SystemOps());
}

base::Result<std::unique_ptr<Sink>> Open(const std::string& path, FileOps ops) {
  if (base::Status st = MkdirAll(DirName(path)); !st.ok()) return st.error();

  FD fd(OpenRetry(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return PathError("open", path, errno);

  // Non-blocking: a second agent on the same trail must fail at start-up,
  // not wait for the first to end.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return base::Errorf("audit: %s is already open by another process: %s", path,
                        base::ErrnoText(errno));
  }

  base::Result<Tail> tail = LastHash(path);
  if (!tail.ok()) return tail.error();

  base::Result<std::string> key = DigestKey(path + ".key");
  if (!key.ok()) return key.error();

  if (!ops.write || !ops.fsync) {
    FileOps sys = SystemOps();
    if (!ops.write) ops.write = std::move(sys.write);
    if (!ops.fsync) ops.fsync = std::move(sys.fsync);
  }
  return std::unique_ptr<Sink>(new Sink(path, fd.release(), std::move(tail->hash),
                                        tail->unterminated, std::move(key).value(),
                                        std::move(ops)));
}

Sink::Sink(std::string path, int fd, std::string prev, bool unterminated, std::string key,
           FileOps ops)
    : path_(std::move(path)),
      key_(std::move(key)),
      ops_(std::move(ops)),
      fd_(fd),
      prev_(std::move(prev)),
      unterminated_(unterminated) {}

Sink::~Sink() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status Sink::Write(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (poisoned_) return *poisoned_;

  // Text that is not valid UTF-8 is written as \ufffd escapes but read back
  // as U+FFFD characters, which encode differently: hashed as given, the
  // record would not verify at the next open. Hash and store it as it will
  // be read.
  if (base::Result<Entry> clean = Entry::FromJSON(json::WithValidUTF8(e.ToJSON())); clean.ok()) {
    e = std::move(*clean);
  }
  if (base::Status st = e.ComputeHash(prev_); !st.ok()) return st;
  base::Result<std::string> enc = json::Encode(e.ToJSON());
  if (!enc.ok()) return enc.error();
  if (enc->size() + 1 > kMaxLineBytes) {
    return base::Errorf("audit: entry %s is %d bytes, over the %d limit", e.id, enc->size(),
                        kMaxLineBytes);
  }

  std::string line;
  line.reserve(enc->size() + 2);
  if (unterminated_) line += '\n';
  line += *enc;
  line += '\n';

  // The trail's length before this line, to undo a write that lands only in
  // part (a full disk): a trail ending in a torn line is refused at the next
  // open, which would keep the agent from starting. Without it the write
  // goes ahead all the same; it can only fail to be undone.
  struct stat st;
  const base::Result<off_t> before =
      ::fstat(fd_, &st) == 0 ? base::Result<off_t>(st.st_size)
                             : base::Result<off_t>(PathError("stat", path_, errno));

  // One write of the whole line: with O_APPEND it lands after every earlier
  // record, and a failure leaves at most this one line partial.
  ssize_t n;
  do {
    n = ops_.write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    base::Error cause = n < 0 ? PathError("write", path_, errno)
                              : base::Error("write " + path_ + ": short write");
    if (base::Status undo = RestoreLength(before); !undo.ok()) {
      cause = base::Errorf("%w; %w", cause, undo);
    }
    // Poisoned even when the line was undone: the cause (a full disk, a
    // failing device) is likely to fail the next record too, and the rule
    // that a failed write ends recording for the life of the process stays
    // simple to reason about.
    poisoned_ = base::Errorf("audit: trail may be truncated after a failed write: %w", cause);
    return *poisoned_;
  }
  unterminated_ = false;

  int rc;
  do {
    rc = ops_.fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    poisoned_ =
        base::Errorf("audit: entry written but not durable: %w", PathError("sync", path_, errno));
    return *poisoned_;
  }

  prev_ = e.entry_hash;
  return base::Status::OK();
}

base::Status Sink::RestoreLength(const base::Result<off_t>& length) {
  if (!length.ok()) return length.error();
  int rc;
  do {
    rc = ::ftruncate(fd_, *length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return PathError("truncate", path_, errno);
  // The cut must outlive a crash as the record would have.
  do {
    rc = ops_.fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return PathError("sync", path_, errno);
  return base::Status::OK();
}

std::string Sink::Digest(std::string_view data) const {
  return crypto::Hex(crypto::HmacSha256(key_, data));
}

base::Status Sink::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return base::Status::OK();
  closed_ = true;
  poisoned_ = kErrTrailClosed;
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  if (rc != 0) return PathError("close", path_, err);
  return base::Status::OK();
}

}  // namespace audit
