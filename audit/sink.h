// The open audit trail: an append-only file of JSON lines, one per record,
// each chained to the record before it (see entry.h).
//
// While a Sink is open the process holds an exclusive advisory lock on the
// trail, so a second agent with the same trail fails at start-up instead of
// interleaving records. Every record is appended with one write and flushed
// to stable storage before Write returns. A write that lands only in part is
// undone, the trail cut back to its length before it, so that no torn line
// keeps the trail from opening again. After a failed write or flush the sink
// is poisoned: every later write fails with the same error.
//
// Beside the trail lies a key file (the trail's path followed by ".key") with
// 32 random bytes, made on the first open and never replaced, that keys the
// digests of tool arguments.
//
// Thread-safe: Write and Close serialise on one mutex; Digest reads only the
// key, which never changes after Open, and takes no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audit/entry.h"
#include "base/error.h"

namespace audit {

// The longest line the trail holds, its line feed included.
inline constexpr size_t kMaxLineBytes = 1048576;

// The calls through which an open sink appends and flushes. Tests replace
// them to make a write or a flush fail; they behave as write(2) and fsync(2)
// (-1 with errno set on failure).
struct FileOps {
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
};

class Sink {
 public:
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Releases the file and its lock if Close was not called.
  ~Sink();

  // Sets the record's hash fields, chained to the last record, and appends
  // it. A record whose line would exceed kMaxLineBytes is refused without
  // poisoning the sink; the next record chains past it.
  base::Status Write(Entry& e);

  // HMAC-SHA-256 of data under the trail's key, in lower-case hex.
  std::string Digest(std::string_view data) const;

  // Closes the file, which releases the lock. Later writes fail with
  // "audit: trail is closed"; a second Close succeeds and does nothing.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Sink>> Open(const std::string& path, FileOps ops);
  Sink(std::string path, int fd, std::string prev, bool unterminated, std::string key,
       FileOps ops);

  // Cuts the trail back to length (or fails with the reason it is unknown)
  // and flushes the cut. Called with mu_ held.
  base::Status RestoreLength(const base::Result<off_t>& length);

  const std::string path_;
  const std::string key_;  // 32 bytes, set at open
  const FileOps ops_;

  std::mutex mu_;
  // Guarded by mu_:
  int fd_;            // the trail, write-only, appending; -1 once closed
  std::string prev_;  // "entryHash" of the last record; empty for an empty trail
  // The trail ends in a verified record without its line feed (a crash cut
  // the line just before it); the next append ends that line first.
  bool unterminated_;
  std::optional<base::Error> poisoned_;
  bool closed_ = false;
};

// Opens the trail at path: creates its directory (mode 0700) and the file
// (mode 0600) when absent, takes the lock, verifies the last record against
// its own hash, and loads the key or makes it on the first open.
base::Result<std::unique_ptr<Sink>> Open(const std::string& path);
// The same, appending and flushing through ops.
base::Result<std::unique_ptr<Sink>> Open(const std::string& path, FileOps ops);

}  // namespace audit
