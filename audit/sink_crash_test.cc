// Crash consistency of the trail and its key file: child processes append
// records, or open new trails, and are killed with SIGKILL at random moments.
//
// The run lasts about 12 seconds. For a longer run set QV_AUDIT_CRASH_SECONDS
// to the total number of seconds, e.g.
//   QV_AUDIT_CRASH_SECONDS=600 ./build/audit/audit_crash_test
// QV_AUDIT_CRASH_SEED repeats a run with the seed it printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit/sink.h"
#include "audit/testutil.h"
#include "json/json.h"

namespace audit {
namespace {

using testing::CheckChain;
using testing::Lines;
using testing::ReadAll;
using testing::ScratchDir;

double TotalSeconds() {
  const char* v = std::getenv("QV_AUDIT_CRASH_SECONDS");
  const double s = v ? std::atof(v) : 0;
  return s > 0 ? s : 12;
}

std::mt19937_64& Rng() {
  static std::mt19937_64 r = [] {
    const char* v = std::getenv("QV_AUDIT_CRASH_SEED");
    const uint64_t seed = v ? std::strtoull(v, nullptr, 10) : std::random_device{}();
    std::printf("QV_AUDIT_CRASH_SEED=%llu\n", static_cast<unsigned long long>(seed));
    return std::mt19937_64(seed);
  }();
  return r;
}

std::chrono::microseconds RandomDelay(int max_micros) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_micros)(Rng()));
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The child: opens the trail and appends records numbered from first on,
// reporting each number on fd once Write has returned. Every fourth record is
// large, so that a kill can land inside its write.
[[noreturn]] void AppendForever(const std::string& trail, int64_t first, int fd) {
  base::Result<std::unique_ptr<Sink>> s = Open(trail);
  if (!s.ok()) ::_exit(3);
  for (int64_t seq = first;; seq++) {
    Entry e = New("volume.list", {"tool", "volume.list"}, kSuccess);
    e.why = std::to_string(seq);
    if (seq % 4 == 1) e.after["pad"] = std::string(256 * 1024, 'p');
    if (!(*s)->Write(e).ok()) ::_exit(4);
    if (::write(fd, &seq, sizeof seq) != sizeof seq) ::_exit(5);
  }
}

int64_t SeqOf(const std::string& line) {
  return std::stoll(Entry::FromJSON(*json::Parse(line))->why);
}

TEST(CrashConsistency, KilledAppendsNeverLoseOrChangeARecord) {
  ScratchDir disk;
  // On a memory file system an append costs little more than its copy, so
  // far more kills land inside a write and cut a line; every other trail
  // lives there when the machine has one.
  struct stat shm {};
  const bool have_shm = ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) &&
                       ::access("/dev/shm", W_OK) == 0;
  ScratchDir memory(have_shm ? "/dev/shm" : ::testing::TempDir());
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(TotalSeconds() * 2 / 3);
  int rounds = 0, cut = 0, cut_before_line_feed = 0, acked = 0;
  std::string trail;
  std::string committed;  // what the trail held when the last child started
  while (std::chrono::steady_clock::now() < end || rounds < 20) {
    // A new trail now and then keeps each open's full read short.
    const bool in_memory = (rounds / 4) % 2 == 1;
    if (rounds % 4 == 0) {
      const ScratchDir& dir = in_memory ? memory : disk;
      trail = dir / ("trail-" + std::to_string(rounds) + "/audit.jsonl");
      committed.clear();
    }
    rounds++;
    const int64_t first = static_cast<int64_t>(Lines(committed).size());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      AppendForever(trail, first, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(RandomDelay(in_memory ? 4000 : 40000));
    KillAndReap(pid);

    std::set<int64_t> acks;
    int64_t seq;
    while (::read(fds[0], &seq, sizeof seq) == sizeof seq) acks.insert(seq);
    ::close(fds[0]);
    acked += static_cast<int>(acks.size());

    const std::string text = ReadAll(trail);
    // Complete records stay as they were.
    ASSERT_EQ(text.compare(0, committed.size(), committed), 0) << "round " << rounds;

    const size_t last_nl = text.rfind('\n');
    const std::string whole = last_nl == std::string::npos ? "" : text.substr(0, last_nl + 1);
    const std::string tail = text.substr(whole.size());
    std::vector<std::string> lines = Lines(whole);
    bool tail_is_record = false;
    if (!tail.empty()) {
      std::vector<std::string> with_tail = lines;
      with_tail.push_back(tail);
      tail_is_record = CheckChain(with_tail).empty();
      if (tail_is_record) lines = with_tail;
    }
    ASSERT_EQ(CheckChain(lines), "") << "round " << rounds;
    for (size_t i = 0; i < lines.size(); i++) {
      ASSERT_EQ(SeqOf(lines[i]), static_cast<int64_t>(i)) << "round " << rounds;
    }
    for (int64_t a : acks) {
      ASSERT_LT(a, static_cast<int64_t>(lines.size())) << "acknowledged record lost";
    }

    base::Result<std::unique_ptr<Sink>> s = Open(trail);
    if (tail.empty() || tail_is_record) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      cut_before_line_feed += tail_is_record ? 1 : 0;
      committed = text;
    } else {
      // A line cut short: refused exactly as unreadable; the operator's
      // repair (here: dropping the partial line) lets the chain go on.
      cut++;
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), "audit: last entry in " + trail +
                                         " is unreadable: " + json::Parse(tail).error().message());
      ASSERT_EQ(::truncate(trail.c_str(), static_cast<off_t>(whole.size())), 0);
      committed = whole;
    }
  }
  std::printf("rounds=%d records acknowledged=%d lines cut=%d cut before line feed=%d\n", rounds,
              acked, cut, cut_before_line_feed);
  EXPECT_GT(acked, 0);
}

// The child: opens one new trail after another, each a first open that makes
// a key file.
[[noreturn]] void FirstOpensForever(const std::string& dir) {
  for (int i = 0;; i++) {
    base::Result<std::unique_ptr<Sink>> s = Open(dir + "/" + std::to_string(i) + "/audit.jsonl");
    if (!s.ok()) ::_exit(3);
  }
}

TEST(CrashConsistency, KeyFileIsAbsentOrWholeAcrossKills) {
  ScratchDir scratch;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(TotalSeconds() / 3);
  int rounds = 0, trails = 0, interrupted = 0;
  while (std::chrono::steady_clock::now() < end || rounds < 20) {
    const std::string dir = scratch / std::to_string(rounds++);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) FirstOpensForever(dir);
    std::this_thread::sleep_for(RandomDelay(20000));
    KillAndReap(pid);

    std::error_code ec;
    for (const auto& sub : std::filesystem::directory_iterator(dir, ec)) {
      const std::string trail = sub.path().string() + "/audit.jsonl";
      struct stat st {};
      if (::stat(trail.c_str(), &st) != 0) continue;  // killed before the trail was made
      trails++;
      const std::string key = trail + ".key";
      if (::stat(key.c_str(), &st) != 0) {
        // Killed during the first open: the next open makes the key.
        interrupted++;
        base::Result<std::unique_ptr<Sink>> s = Open(trail);
        ASSERT_TRUE(s.ok()) << s.error().message();
        ASSERT_EQ(ReadAll(key).size(), 32u);
        continue;
      }
      ASSERT_EQ(st.st_size, 32) << key;
    }
  }
  std::printf("rounds=%d trails=%d opens interrupted before the key was in place=%d\n", rounds,
              trails, interrupted);
  EXPECT_GT(trails, 0);
}

}  // namespace
}  // namespace audit
