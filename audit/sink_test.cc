/*
 * Tests for Sink and Open, driven only through their public calls. Each test opens a trail in a
 * fresh scratch directory, writes records, and checks the bytes on disk with the shared helpers:
 * ReadAll, Lines, and CheckChain, which returns "" for an unbroken chain. Faults swaps in write
 * and fsync calls through FileOps to inject failures. fork gives a second process that contends
 * for the lock, or one that runs under its own file size limit. Expected errors are compared as
 * whole message strings, so any change to a message's wording in sink.cc must be made here too.
 */
#include "audit/sink.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/testutil.h"
#include "crypto/crypto.h"
#include "json/json.h"

namespace audit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CheckChain;
using testing::Lines;
using testing::ReadAll;
using testing::ScratchDir;
using testing::WriteAll;

// Fixed actor and address fields, so records in every test differ only in what New sets and what
// the test itself changes.
Entry Record(const std::string& tool = "agent.ping") {
  Entry e = New(tool, {"tool", tool}, kSuccess);
  e.actor.api_key_id = "quarvel_ops";
  e.actor.service_name = "bearer-token";
  e.where = "127.0.0.1:9744";
  return e;
}

// A record whose stored JSON (with a 64-character "entryHash", chained to
// prev) is exactly n bytes long.
Entry RecordOfSize(size_t n, const std::string& prev) {
  Entry e = Record();
  e.why = "x";
  Entry probe = e;
  probe.prev_entry_hash = prev;
  probe.entry_hash = std::string(64, '0');
  const size_t base = json::Write(probe.ToJSON()).size();
  e.why = std::string(1 + n - base, 'x');
  return e;
}

// The failure is recorded without aborting and null is returned, so every caller asserts on the
// pointer before using it.
std::unique_ptr<Sink> MustOpen(const std::string& path) {
  base::Result<std::unique_ptr<Sink>> s = Open(path);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// On success the sink is destroyed on return, which releases the lock. The "<opened>" text makes a
// comparison with an expected error fail with a readable value.
std::string OpenError(const std::string& path) {
  base::Result<std::unique_ptr<Sink>> s = Open(path);
  return s.ok() ? "<opened>" : s.error().message();
}

// Dereferences without checks, so it is only for lines already known to hold a record.
std::string EntryHashOf(const std::string& line) {
  return Entry::FromJSON(*json::Parse(line))->entry_hash;
}

// Masks away the file type bits, so results compare directly with 0700 and 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// dir_ is declared before trail_, so the directory exists by the time the path is built from it.
class SinkTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string trail_ = dir_ / "audit.jsonl";
};

TEST_F(SinkTest, FirstOpenMakesDirectoriesTrailAndKey) {
  const std::string trail = dir_ / "log/zfs/audit.jsonl";
  std::unique_ptr<Sink> s = MustOpen(trail);
  ASSERT_TRUE(s);
  EXPECT_EQ(ModeOf(dir_ / "log"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "log/zfs"), 0700u);
  EXPECT_EQ(ModeOf(trail), 0600u);
  EXPECT_EQ(ModeOf(trail + ".key"), 0600u);
  EXPECT_EQ(ReadAll(trail + ".key").size(), 32u);
  EXPECT_EQ(ReadAll(trail), "");

  Entry e = Record();
  ASSERT_TRUE(s->Write(e).ok());
  const std::string text = ReadAll(trail);
  // Write filled e's hash fields in place, so e.ToJSON() reproduces exactly the stored line plus
  // its line feed.
  EXPECT_EQ(text, json::Write(e.ToJSON()) + "\n");
  // The first record has an empty previous hash, and its encoding leaves the field out altogether.
  EXPECT_THAT(text, Not(HasSubstr("prevEntryHash")));
  EXPECT_EQ(CheckChain(Lines(text)), "");
}

TEST_F(SinkTest, ReopenContinuesTheChain) {
  std::unique_ptr<Sink> s = MustOpen(trail_);
  ASSERT_TRUE(s);
  for (int i = 0; i < 2; i++) {
    Entry e = Record();
    ASSERT_TRUE(s->Write(e).ok());
  }
  ASSERT_TRUE(s->Close().ok());
  // Taken from the file, so the reopened sink is shown to continue the chain from disk rather than
  // from memory.
  const std::string last_hash = EntryHashOf(Lines(ReadAll(trail_)).back());

  s = MustOpen(trail_);
  ASSERT_TRUE(s);
  Entry e = Record();
  ASSERT_TRUE(s->Write(e).ok());
  EXPECT_EQ(e.prev_entry_hash, last_hash);
  ASSERT_TRUE(s->Close().ok());

  const std::vector<std::string> lines = Lines(ReadAll(trail_));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(CheckChain(lines), "");
}

TEST_F(SinkTest, RecordWithInvalidUTF8StillVerifiesAtReopen) {
  std::unique_ptr<Sink> s = MustOpen(trail_);
  ASSERT_TRUE(s);
  Entry e = Record();
  e.why = std::string("cut \xe2\x82", 6);  // a character split by a byte limit
  e.after["k\xff"] = json::Value(std::string("v\xc3", 2));
  ASSERT_TRUE(s->Write(e).ok());
  // Each of the two stray bytes becomes its own U+FFFD, and Write hands the cleaned entry back
  // through e.
  EXPECT_EQ(e.why, "cut \xef\xbf\xbd\xef\xbf\xbd");
  ASSERT_TRUE(s->Close().ok());

  // The stored last line verifies, so the trail opens and the chain goes on.
  s = MustOpen(trail_);
  ASSERT_TRUE(s);
  Entry next = Record();
  ASSERT_TRUE(s->Write(next).ok());
  EXPECT_EQ(next.prev_entry_hash, e.entry_hash);
  EXPECT_EQ(CheckChain(Lines(ReadAll(trail_))), "");
}

TEST_F(SinkTest, SecondOpenFailsAtOnce) {
  std::unique_ptr<Sink> s = MustOpen(trail_);
  ASSERT_TRUE(s);
  // The errno text for a non-blocking flock that finds the lock held.
  const std::string want =
      "audit: " + trail_ + " is already open by another process: resource temporarily unavailable";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenError(trail_), want);
  // A bound on the elapsed time shows the open fails at once instead of waiting for the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // The same from another process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit skips the child's gtest teardown and destructors. The child's own open makes a new open
  // file description, so the parent's lock refuses it.
  if (pid == 0) ::_exit(OpenError(trail_) == want ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Closing releases the lock.
  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(MustOpen(trail_));
}

// What the trail holds when it is opened decides whether the open succeeds
// and where the chain goes on.
TEST_F(SinkTest, LastLineDecidesTheOpen) {
  // Two good records, as a trail holds them.
  std::string good;
  {
    std::unique_ptr<Sink> s = MustOpen(trail_);
    ASSERT_TRUE(s);
    for (int i = 0; i < 2; i++) {
      Entry e = Record();
      ASSERT_TRUE(s->Write(e).ok());
    }
    ASSERT_TRUE(s->Close().ok());
    good = ReadAll(trail_);
  }
  const std::vector<std::string> lines = Lines(good);
  const std::string last_hash = EntryHashOf(lines[1]);
  const std::string last_id = Entry::FromJSON(*json::Parse(lines[1]))->id;
  std::string edited = lines[1];
  // A same-length edit leaves valid JSON that no longer matches its stored hash.
  edited.replace(edited.find("agent.ping"), 10, "agent.pong");

  const std::string unreadable = "audit: last entry in " + trail_ + " is unreadable: ";
  const std::string modified = " does not match its own hash; the trail was modified";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" when it opens
    std::string prev;   // the chain's last hash when it opens
  };
  // Only the last non-empty line is checked, which is why a damaged earlier line still opens. "  "
  // is not empty, so it counts as the last line and fails to parse. The null case's message has an
  // empty id: null is read as a record that fails its own hash.
  const std::vector<Case> cases = {
      {"empty file", "", "", ""},
      {"only empty lines", "\n\n", "", ""},
      {"empty lines after the last record", good + "\n\n\n", "", last_hash},
      {"carriage returns before line feeds", lines[0] + "\r\n" + lines[1] + "\r\n", "", last_hash},
      {"earlier line damaged", "{\"id\":\n" + lines[1] + "\n", "", last_hash},
      {"last line blanks", good + "  \n", unreadable + "unexpected end of JSON input", ""},
      {"last line cut short", lines[0] + "\n" + lines[1].substr(0, 100),
       unreadable + "unexpected end of JSON input", ""},
      {"last line not a record", good + "[1]\n",
       unreadable + "json: cannot unmarshal array into audit.Entry", ""},
      {"last line null", good + "null\n",
       "audit: last entry in " + trail_ + " ()" + modified, ""},
      {"last line edited", lines[0] + "\n" + edited + "\n",
       "audit: last entry in " + trail_ + " (" + last_id + ")" + modified, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the trail's content while the key file stays. The previous case's sink
    // went out of scope, so the lock is free.
    WriteAll(trail_, c.content);
    base::Result<std::unique_ptr<Sink>> s = Open(trail_);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_EQ(ReadAll(trail_), c.content);  // never repaired by the sink
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    Entry e = Record();
    ASSERT_TRUE((*s)->Write(e).ok());
    EXPECT_EQ(e.prev_entry_hash, c.prev);
    // The new line goes straight after the content, including after "\r\n" endings; no extra line
    // feed is added.
    EXPECT_EQ(ReadAll(trail_), c.content + json::Write(e.ToJSON()) + "\n");
  }
}

// A crash can cut the trail just before the last record's line feed. The
// record is whole and opens; the next record must not share its line.
TEST_F(SinkTest, TrailCutBeforeItsLastLineFeedTakesMoreRecords) {
  {
    std::unique_ptr<Sink> s = MustOpen(trail_);
    ASSERT_TRUE(s);
    for (int i = 0; i < 3; i++) {
      Entry e = Record();
      ASSERT_TRUE(s->Write(e).ok());
    }
  }
  std::string text = ReadAll(trail_);
  // The sink above was destroyed without Close; its destructor closed the file. Dropping the last
  // byte leaves a whole record with no line feed.
  text.pop_back();
  WriteAll(trail_, text);

  {
    std::unique_ptr<Sink> s = MustOpen(trail_);
    ASSERT_TRUE(s);
    for (int i = 0; i < 2; i++) {
      Entry e = Record();
      ASSERT_TRUE(s->Write(e).ok());
    }
    ASSERT_TRUE(s->Close().ok());
  }
  ASSERT_TRUE(MustOpen(trail_));
  const std::vector<std::string> lines = Lines(ReadAll(trail_));
  // Five lines means the first new record did not join the cut line: Write put a line feed in
  // front of it.
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(CheckChain(lines), "");
}

TEST_F(SinkTest, LineLimitIsOneMebibyteWithTheLineFeed) {
  std::unique_ptr<Sink> s = MustOpen(trail_);
  ASSERT_TRUE(s);
  Entry first = Record();
  ASSERT_TRUE(s->Write(first).ok());

  // 1048575 bytes plus the line feed is exactly kMaxLineBytes, and Write refuses only when the
  // size plus 1 exceeds it.
  Entry largest = RecordOfSize(1048575, first.entry_hash);
  ASSERT_TRUE(s->Write(largest).ok());
  EXPECT_EQ(json::Write(largest.ToJSON()).size(), 1048575u);

  const size_t size_before = ReadAll(trail_).size();
  Entry too_large = RecordOfSize(1048576, largest.entry_hash);
  // 1048576 + 1 > 1048576, so the record is refused, and the message gives the encoded size
  // without the line feed.
  base::Status st = s->Write(too_large);
  EXPECT_EQ(st.message(),
            "audit: entry " + too_large.id + " is 1048576 bytes, over the 1048576 limit");
  // A refused record writes nothing and leaves the chain where it was.
  EXPECT_EQ(ReadAll(trail_).size(), size_before);

  Entry next = Record();
  ASSERT_TRUE(s->Write(next).ok());  // not poisoned
  EXPECT_EQ(next.prev_entry_hash, largest.entry_hash);
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(CheckChain(Lines(ReadAll(trail_))), "");

  // The largest line is also the largest that an open reads back.
  const std::string text = ReadAll(trail_);
  // The end of the second line, which is the largest record. Cutting there makes it the last line
  // that the open must read.
  const size_t largest_end = text.find('\n', text.find('\n') + 1) + 1;
  WriteAll(trail_, text.substr(0, largest_end));
  s = MustOpen(trail_);
  ASSERT_TRUE(s);
  Entry after = Record();
  ASSERT_TRUE(s->Write(after).ok());
  EXPECT_EQ(after.prev_entry_hash, largest.entry_hash);
}

TEST_F(SinkTest, OpenReadsLinesUpToTheLimit) {
  // LastHash refuses once the line's bytes reach 1048576, with or without a line feed. 1048575
  // blanks pass and fail later as JSON, one more is too long. Without a line feed: 1048571 + 4 =
  // 1048575 bytes pass, and 1048572 + 4 = 1048576 do not.
  const std::string blanks(1048575, ' ');
  const std::string too_long = "read " + trail_ + ": line too long";
  const std::string unreadable =
      "audit: last entry in " + trail_ + " is unreadable: unexpected end of JSON input";
  const std::string modified =
      "audit: last entry in " + trail_ + " () does not match its own hash; the trail was modified";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1,048,576 bytes with the line feed", blanks + "\n", unreadable},
      {"one byte more", blanks + " \n", too_long},
      {"1,048,575 bytes without a line feed", blanks.substr(4) + "null", modified},
      {"1,048,576 bytes without a line feed", blanks.substr(3) + "null", too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(trail_, c.content);
    EXPECT_EQ(OpenError(trail_), c.error);
  }
}

TEST_F(SinkTest, KeyFileOfAnotherSizeIsRefusedAndKept) {
  // A zero-byte key file is refused like any wrong size, not treated as absent.
  for (size_t size : {0, 31, 33}) {
    SCOPED_TRACE(size);
    const std::string key(size, 'k');
    WriteAll(trail_ + ".key", key);
    EXPECT_EQ(OpenError(trail_), "audit: " + trail_ + ".key is " + std::to_string(size) +
                                     " bytes, expected 32; refusing to rekey the trail");
    // The refused key file is left byte for byte as it was.
    EXPECT_EQ(ReadAll(trail_ + ".key"), key);
  }
  // Nothing stayed open: with a whole key the trail opens.
  WriteAll(trail_ + ".key", std::string(32, 'k'));
  EXPECT_TRUE(MustOpen(trail_));
}

TEST_F(SinkTest, SystemFailuresReadAsTheSystemReportsThem) {
  // A key path that is a directory fails ReadFile with an error other than not-exist, so no key is
  // made and the read error is returned.
  ASSERT_EQ(::mkdir((trail_ + ".key").c_str(), 0700), 0);
  EXPECT_EQ(OpenError(trail_), "read " + trail_ + ".key: is a directory");

  WriteAll(dir_ / "file", "x");
  // MkdirAll walks up to "file", finds a regular file there and reports ENOTDIR on that path.
  EXPECT_EQ(OpenError(dir_ / "file/sub/audit.jsonl"), "mkdir " + (dir_ / "file") + ": not a directory");

  ASSERT_EQ(::mkdir((dir_ / "trail-dir").c_str(), 0700), 0);
  // Opening a directory for writing fails with EISDIR before any lock is taken.
  EXPECT_EQ(OpenError(dir_ / "trail-dir"), "open " + (dir_ / "trail-dir") + ": is a directory");
}

TEST_F(SinkTest, DigestsFollowTheKeyFile) {
  std::unique_ptr<Sink> a = MustOpen(trail_);
  ASSERT_TRUE(a);
  const std::string key = ReadAll(trail_ + ".key");
  // HMAC-SHA-256 gives 32 bytes, which is 64 hex characters.
  EXPECT_EQ(a->Digest("{\"x\":1}"), crypto::Hex(crypto::HmacSha256(key, "{\"x\":1}")));
  EXPECT_EQ(a->Digest("{\"x\":1}").size(), 64u);
  // The exact bytes are digested, so a single space changes the result.
  EXPECT_NE(a->Digest("{\"x\":1}"), a->Digest("{\"x\": 1}"));

  const std::string before = a->Digest("null");
  ASSERT_TRUE(a->Close().ok());
  // key_ is const and Digest takes no lock, so it works after Close.
  EXPECT_EQ(a->Digest("null"), before);  // works in every state
  a = MustOpen(trail_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Digest("null"), before);      // same key file, same digest
  EXPECT_EQ(ReadAll(trail_ + ".key"), key);  // never rekeyed

  // A different trail gets its own key file with fresh random bytes, so its digests differ.
  std::unique_ptr<Sink> b = MustOpen(dir_ / "other.jsonl");
  ASSERT_TRUE(b);
  EXPECT_NE(b->Digest("null"), before);
}

TEST_F(SinkTest, LeftoverTemporaryKeyIsReplaced) {
  WriteAll(trail_ + ".key.tmp", "half");
  std::unique_ptr<Sink> s = MustOpen(trail_);
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(trail_ + ".key").size(), 32u);
  // The temporary file was removed and replaced, then renamed into place, so none remains.
  EXPECT_NE(::access((trail_ + ".key.tmp").c_str(), F_OK), 0);
}

TEST_F(SinkTest, CloseTwiceAndWriteAfterClose) {
  std::unique_ptr<Sink> s = MustOpen(trail_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  Entry e = Record();
  // Close replaced any poison with the closed error, and the trail is still empty.
  EXPECT_EQ(s->Write(e).message(), "audit: trail is closed");
  EXPECT_EQ(ReadAll(trail_), "");
  EXPECT_TRUE(MustOpen(trail_));  // the lock went with the file
}

// A seam over write and fsync: each fails with the given errno while set.
struct Faults {
  std::atomic<int> write_errno{0};
  std::atomic<int> written_before_error{0};  // bytes that land before write_errno
  std::atomic<int> short_by{0};              // bytes left unwritten, with no error
  std::atomic<int> fsync_errno{0};

  FileOps ops() {
    return FileOps{
        [this](int fd, const void* buf, size_t n) -> ssize_t {
          // Lets the first written_before_error bytes really land, then fails: a disk that fills
          // part way through a line.
          if (int err = write_errno.load()) {
            const size_t part = static_cast<size_t>(written_before_error.load());
            if (part > 0 && ::write(fd, buf, std::min(part, n)) < 0) return -1;
            errno = err;
            return -1;
          }
          // No errno: returns a count short by short_by bytes, which Write must treat as a
          // failure.
          const size_t cut = static_cast<size_t>(short_by.load());
          return ::write(fd, buf, n > cut ? n - cut : 0);
        },
        [this](int fd) {
          if (int err = fsync_errno.load()) {
            errno = err;
            return -1;
          }
          return ::fsync(fd);
        },
    };
  }
};

TEST_F(SinkTest, FailedAppendOrFlushPoisonsEveryLaterWrite) {
  struct Case {
    const char* name;
    int write_errno, short_by, fsync_errno;
    std::string error;
    bool record_in_file;
  };
  const std::string t = trail_;
  // Both write failures are undone by truncation, so their record is absent. A failed flush comes
  // after the whole line landed, so that record stays.
  const std::vector<Case> cases = {
      {"disk full", ENOSPC, 0, 0,
       "audit: trail may be truncated after a failed write: write " + t +
           ": no space left on device",
       false},
      {"short write", 0, 10, 0,
       "audit: trail may be truncated after a failed write: write " + t + ": short write", false},
      {"flush fails", 0, 0, EIO,
       "audit: entry written but not durable: sync " + t + ": input/output error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(trail_.c_str());
    Faults faults;
    base::Result<std::unique_ptr<Sink>> opened = Open(trail_, faults.ops());
    ASSERT_TRUE(opened.ok());
    Sink& s = **opened;
    Entry good = Record();
    ASSERT_TRUE(s.Write(good).ok());

    faults.write_errno = c.write_errno;
    faults.short_by = c.short_by;
    faults.fsync_errno = c.fsync_errno;
    Entry failed = Record();
    EXPECT_EQ(s.Write(failed).message(), c.error);

    // The cause has passed; the sink stays poisoned and writes nothing.
    faults.write_errno = 0;
    faults.short_by = 0;
    faults.fsync_errno = 0;
    const std::string text = ReadAll(trail_);
    for (int i = 0; i < 3; i++) {
      Entry later = Record();
      EXPECT_EQ(s.Write(later).message(), c.error);
    }
    // Poisoned writes touch the file no more.
    EXPECT_EQ(ReadAll(trail_), text);

    // Close replaces the poison.
    ASSERT_TRUE(s.Close().ok());
    Entry closed = Record();
    EXPECT_EQ(s.Write(closed).message(), "audit: trail is closed");

    // A record that reached the file before a failed flush is the chain's
    // last record at the next open.
    if (c.record_in_file) {
      std::unique_ptr<Sink> again = MustOpen(trail_);
      ASSERT_TRUE(again);
      Entry next = Record();
      ASSERT_TRUE(again->Write(next).ok());
      // The record whose flush failed is whole on disk, so the next open chains from its hash.
      EXPECT_EQ(next.prev_entry_hash, failed.entry_hash);
    }
  }
}

// A full disk can take part of a line. The trail is cut back to what it held
// before, so it opens again once the disk has room and the chain goes on from
// the last whole record; a trail that lacked its last line feed still lacks
// it, and the next record still ends that line first.
TEST_F(SinkTest, FailedAppendLeavesNoTornLine) {
  struct Case {
    const char* name;
    int write_errno, written_before_error, short_by;
    std::string cause;
  };
  const std::string t = trail_;
  // 212 bytes land before ENOSPC, a partial line that must be cut away.
  const std::vector<Case> cases = {
      {"disk full, nothing written", ENOSPC, 0, 0, "write " + t + ": no space left on device"},
      {"disk full after part of the line", ENOSPC, 212, 0,
       "write " + t + ": no space left on device"},
      {"short write", 0, 0, 10, "write " + t + ": short write"},
  };
  for (const Case& c : cases) {
    for (const bool unterminated : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (unterminated ? ", no last line feed" : ""));
      ::unlink(trail_.c_str());
      Entry last;
      {
        std::unique_ptr<Sink> s = MustOpen(trail_);
        ASSERT_TRUE(s);
        for (int i = 0; i < 2; i++) {
          last = Record();
          ASSERT_TRUE(s->Write(last).ok());
        }
      }
      if (unterminated) {
        std::string text = ReadAll(trail_);
        text.pop_back();
        WriteAll(trail_, text);
      }
      const std::string before = ReadAll(trail_);

      Faults faults;
      faults.write_errno = c.write_errno;
      faults.written_before_error = c.written_before_error;
      faults.short_by = c.short_by;
      {
        base::Result<std::unique_ptr<Sink>> opened = Open(trail_, faults.ops());
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        Entry failed = Record();
        EXPECT_EQ((*opened)->Write(failed).message(),
                  "audit: trail may be truncated after a failed write: " + c.cause);
        // The length captured by fstat came before the leading line feed, so the cut removes that
        // too, and an unterminated trail stays unterminated.
        EXPECT_EQ(ReadAll(trail_), before);
      }

      std::unique_ptr<Sink> again = MustOpen(trail_);
      ASSERT_TRUE(again);
      Entry next = Record();
      ASSERT_TRUE(again->Write(next).ok());
      EXPECT_EQ(next.prev_entry_hash, last.entry_hash);
      ASSERT_TRUE(again->Close().ok());
      const std::vector<std::string> lines = Lines(ReadAll(trail_));
      // Three lines: the retried record ends the unterminated line first, as Write does after any
      // open.
      EXPECT_EQ(lines.size(), 3u);
      EXPECT_EQ(CheckChain(lines), "");
    }
  }
}

// The same with the kernel's own short write: a file size limit lets the
// line land only up to the limit, as a full disk does.
TEST_F(SinkTest, WriteCutShortByTheSystemLeavesNoTornLine) {
  Entry last = Record();
  {
    std::unique_ptr<Sink> s = MustOpen(trail_);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(last).ok());
  }
  const std::string before = ReadAll(trail_);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // 100 bytes of room lets only part of the new record's line in. Each distinct _exit code names
    // the step that failed.
    lim.rlim_cur = before.size() + 100;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    base::Result<std::unique_ptr<Sink>> s = Open(trail_);
    if (!s.ok()) ::_exit(3);
    Entry e = Record();
    const std::string err = (*s)->Write(e).message();
    if (err != "audit: trail may be truncated after a failed write: write " + trail_ +
                   ": short write") {
      ::_exit(4);
    }
    ::_exit(ReadAll(trail_) == before ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::unique_ptr<Sink> again = MustOpen(trail_);
  ASSERT_TRUE(again);
  Entry next = Record();
  ASSERT_TRUE(again->Write(next).ok());
  EXPECT_EQ(next.prev_entry_hash, last.entry_hash);
  EXPECT_EQ(CheckChain(Lines(ReadAll(trail_))), "");
}

// 64 threads write 16 records each through one sink. The mutex must serialise them into 1024 lines
// with an unbroken chain.
TEST_F(SinkTest, SixtyFourWritersMakeOneUnbrokenChain) {
  constexpr int kThreads = 64;
  constexpr int kEach = 16;
  std::unique_ptr<Sink> s = MustOpen(trail_);
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        Entry e = Record("tool." + std::to_string(t));
        e.why = std::to_string(i);
        if (!s->Write(e).ok()) failures++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(s->Close().ok());

  const std::vector<std::string> lines = Lines(ReadAll(trail_));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(CheckChain(lines), "");
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    Entry e = *Entry::FromJSON(*json::Parse(line));
    seen.insert(e.action + "/" + e.why);
  }
  // 1024 distinct action/why pairs show each write landed exactly once, none lost or duplicated.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace audit
