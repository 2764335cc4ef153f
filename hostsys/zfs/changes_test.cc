/*
 * Exercises the ZFS change operations against the recording library in fake::. The fixture resets
 * it, loads a pool tank holding tank, tank/a and the snapshot tank/a@s1, opens the mutation gate
 * and makes a per-process temporary directory. Tests read back the recorded calls (operation,
 * arguments and, for send and receive, descriptor flags) and the init attempt count to show what
 * did or did not reach the library. Sends and receives that could block on a FIFO run under
 * WithinASecond, so a hang shows up as a failed assertion instead of a stuck test.
 */
#include "hostsys/zfs/changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostsys/zfs/internal.h"
#include "hostsys/zfs/shim_fake.h"

namespace zfs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact message each gated call must return while the gate is closed.
const char kDisabled[] =
    "hostsys/zfs: mutations disabled (set QUARVEL_ZFS_ALLOW_MUTATIONS=1 only in a disposable VM)";

// Reads the whole file in binary mode, so comparisons see the exact bytes a send wrote.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set with chmod after writing, so it does not depend on the umask.
void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// Only the permission bits (07777), so the file-type bits do not spoil comparisons with values
// such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Maps success to an empty string, so a single EXPECT_EQ checks both success and the exact error
// text.
std::string Msg(const base::Status& s) { return s.ok() ? "" : s.message(); }

// op's result when it comes within a second. Otherwise unblock() must let
// the stuck call end, and nothing comes back.
std::optional<base::Status> WithinASecond(std::function<base::Status()> op,
                                          const std::function<void()>& unblock) {
  // std::launch::async puts op on its own thread, so a call stuck in open cannot stall this
  // waiting side.
  std::future<base::Status> f = std::async(std::launch::async, std::move(op));
  if (f.wait_for(std::chrono::seconds(1)) == std::future_status::ready) return f.get();
  // Unblocking must come before f.get(): both get and the destructor of an async future wait for
  // the call to finish, which a stuck call never would.
  unblock();
  f.get();
  return std::nullopt;
}

// Opens a reader of the FIFO without waiting, so that a writer stuck in
// opening it goes on; the caller closes it once the writer is done.
std::function<void()> OpenReader(const std::string& fifo, int* fd) {
  // A read-only, nonblocking open of a FIFO succeeds at once even without a writer. A reader being
  // present then lets a writer blocked in opening go on. fifo is captured by value, so the lambda
  // outlives the argument.
  return [=] { *fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); };
}

// Opens and closes a writer of the FIFO, so that a reader stuck in opening
// it goes on and then reads the end of the stream.
std::function<void()> PassWriter(const std::string& fifo) {
  return [=] {
    // A nonblocking write open fails when no reader has the FIFO open. When a reader is waiting,
    // the open succeeds and wakes it, and the close then gives that reader end of file.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  };
}

// Keeps only the operation and arguments of each recorded call, so whole call lists can be matched
// with ElementsAre.
std::vector<std::pair<std::string, std::vector<std::string>>> Calls() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const fake::Call& c : fake::Calls()) out.emplace_back(c.op, c.args);
  return out;
}

using Call = std::pair<std::string, std::vector<std::string>>;

// Fixture shared by the gated tests; each test starts with the gate open and a fresh model and
// directory.
class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    // tank/a@s1 is the only snapshot, which is why sends of tank/a@s1 succeed and a send naming
    // tank/a@nosuch fails its existence check.
    fake::SetModel({.pools = {{.name = "tank",
                               .datasets = {{.name = "tank"},
                                            {.name = "tank/a"},
                                            {.name = "tank/a@s1", .kind = "snapshot"}}}}});
    ::setenv("QUARVEL_ZFS_ALLOW_MUTATIONS", "1", 1);
    // The process id in the name keeps test processes that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("zfs_changes_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("QUARVEL_ZFS_ALLOW_MUTATIONS");
    // Removed recursively, FIFOs and links included, so no test sees another's files.
    std::filesystem::remove_all(dir_);
    fake::Reset();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// Every gated operation, called with arguments that would break its rule.
std::vector<std::pair<std::string, std::function<base::Status()>>> GatedWithBadArgs(
    const std::string& src) {
  // Every entry but the last breaks its rule, yet the gate must answer first. The last uses a
  // valid name and a real file, so the gate is its only reason to refuse.
  return {
      {"create", [] { return CreateDataset(""); }},
      {"destroy", [] { return DestroyDataset(""); }},
      {"destroy snapshot", [] { return DestroySnapshot("", ""); }},
      {"snapshot", [] { return CreateSnapshot("", ""); }},
      {"clone", [] { return CloneDataset("bad", "x@y"); }},
      {"promote", [] { return PromoteDataset("a@b"); }},
      {"rollback", [] { return RollbackDataset("a@b", ""); }},
      {"receive bad name", [] { return ReceiveSnapshot("bad", "/nonexistent/file"); }},
      {"receive", [src] { return ReceiveSnapshot("tank/a@r", src); }},
  };
}

// While the gate is shut, each gated call returns the disabled error of kind kMutationsDisabled,
// and only the ungated send reaches the library.
TEST_F(ChangesTest, GateRefusesEverythingButOne) {
  const std::string src = path("stream");
  WriteFile(src, "bytes", 0600);
  // Only the exact string "1" opens the gate. An unset variable, other true-sounding words, a
  // leading zero, padding, an empty value and "11" are all refused.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "true", "yes", "01", " 1", "1 ", "", "11"};
  for (const auto& value : refused) {
    if (value) {
      ::setenv("QUARVEL_ZFS_ALLOW_MUTATIONS", value->c_str(), 1);
    } else {
      ::unsetenv("QUARVEL_ZFS_ALLOW_MUTATIONS");
    }
    EXPECT_FALSE(MutationsAllowed()) << value.value_or("(unset)");
    // Each gated operation is tried under each refused value, and the message and the error kind
    // must both match.
    for (const auto& [name, op] : GatedWithBadArgs(src)) {
      base::Status s = op();
      ASSERT_FALSE(s.ok()) << name;
      EXPECT_EQ(s.message(), kDisabled) << name << " with " << value.value_or("(unset)");
      EXPECT_TRUE(s.error().Is(kMutationsDisabled)) << name;
    }
    // The send changes no pool and runs anyway.
    const std::string dest = path("out");
    // SendSnapshot is not gated, so it succeeds under every refused value and writes the full
    // stream.
    EXPECT_EQ(Msg(SendSnapshot("tank/a@s1", "", dest)), "");
    EXPECT_EQ(ReadFile(dest), "full stream of tank/a@s1\n");
  }
  // Every recorded call is a send: none of the gated operations passed the gate, bad arguments or
  // not.
  EXPECT_THAT(Calls(), ::testing::Each(::testing::Field(&Call::first, "send")));
  // Eight sends but one attempt: once initialisation has succeeded it is not tried again, and no
  // gated call caused one.
  EXPECT_EQ(fake::InitAttempts(), 1);  // only the sends reached the library

  // Read at every call: switching it on takes effect at once.
  ::setenv("QUARVEL_ZFS_ALLOW_MUTATIONS", "1", 1);
  EXPECT_TRUE(MutationsAllowed());
  // In the same process, with the variable now "1", create is allowed straight away.
  EXPECT_EQ(Msg(CreateDataset("tank/new")), "");
}

TEST_F(ChangesTest, ArgumentRules) {
  // Each case names the first rule its arguments break. Where both arguments break one, as in
  // CloneDataset("tank@", ""), the origin's message wins because the origin is checked first.
  const std::vector<std::pair<std::function<base::Status()>, std::string>> cases = {
      {[] { return CreateDataset(""); }, "zfs: invalid dataset name"},
      {[] { return CreateDataset("tank@x"); }, "zfs: invalid dataset name"},
      {[] { return CloneDataset("tank@a@b", "tank/c"); },
       R"(zfs: clone origin "tank@a@b" must be a snapshot (dataset@snap))"},
      {[] { return CloneDataset("@s", "tank/c"); },
       R"(zfs: clone origin "@s" must be a snapshot (dataset@snap))"},
      {[] { return CloneDataset("tank@", ""); },
       R"(zfs: clone origin "tank@" must be a snapshot (dataset@snap))"},
      {[] { return CloneDataset("tank", "tank/c"); },
       R"(zfs: clone origin "tank" must be a snapshot (dataset@snap))"},
      {[] { return CloneDataset("tank@s", ""); },
       R"(zfs: clone target "" must be a dataset name, not a snapshot)"},
      {[] { return CloneDataset("tank@s", "tank/c@x"); },
       R"(zfs: clone target "tank/c@x" must be a dataset name, not a snapshot)"},
      {[] { return PromoteDataset(""); },
       R"(zfs: promote target "" must be a dataset name, not a snapshot)"},
      {[] { return PromoteDataset("tank/c@x"); },
       R"(zfs: promote target "tank/c@x" must be a dataset name, not a snapshot)"},
      {[] { return RollbackDataset("tank/a", "s/1"); },
       R"(zfs: rollback snapshot "s/1" must be a plain snapshot name (no @ or /))"},
      {[] { return RollbackDataset("tank/a", "@s"); },
       R"(zfs: rollback snapshot "@s" must be a plain snapshot name (no @ or /))"},
      {[] { return RollbackDataset("tank/a", ""); },
       R"(zfs: rollback snapshot "" must be a plain snapshot name (no @ or /))"},
      {[] { return RollbackDataset("tank@x", ""); },
       R"(zfs: rollback dataset "tank@x" must be a plain dataset name)"},
      {[] { return RollbackDataset("", "s"); },
       R"(zfs: rollback dataset "" must be a plain dataset name)"},
      {[] { return SendSnapshot("tank/a", "", "/nonexistent/x"); },
       R"(zfs: send source "tank/a" must be a snapshot (dataset@snap))"},
      {[] { return SendSnapshot("a@b@c", "", "/nonexistent/x"); },
       R"(zfs: send source "a@b@c" must be a snapshot (dataset@snap))"},
      {[] { return SendSnapshot("tank/a@s2", "s1", "/nonexistent/x"); },
       R"(zfs: send incremental base "s1" must be a snapshot (dataset@snap))"},
      {[] { return SendSnapshot("tank/a@s2", "tank/a@", "/nonexistent/x"); },
       R"(zfs: send incremental base "tank/a@" must be a snapshot (dataset@snap))"},
      {[] { return ReceiveSnapshot("tank/a", "/nonexistent/x"); },
       R"(zfs: receive target "tank/a" must be a snapshot (dataset@snap))"},
      {[] { return ReceiveSnapshot("tank\"@", "/nonexistent/x"); },
       R"(zfs: receive target "tank\"@" must be a snapshot (dataset@snap))"},
  };
  for (const auto& [op, want] : cases) EXPECT_EQ(Msg(op()), want);
  // No rule failure reached the library, or opened a file.
  EXPECT_THAT(Calls(), IsEmpty());
  // No init attempt either: every argument rule is applied before the library is set up, and no
  // send destination was opened.
  EXPECT_EQ(fake::InitAttempts(), 0);
}

TEST(SnapshotNameTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tank@s", true},  {"tank/a@s1", true}, {"t@s", true}, {"@s", false},   {"tank@", false},
      {"@", false},      {"tank", false},     {"", false},  {"a@b@c", false}, {"a@@b", false},
  };
  // A snapshot name has exactly one @ with text on both sides. "a@@b" and "a@b@c" fail on the
  // second @; "@s", "tank@" and "@" fail on an empty side.
  for (const auto& [name, want] : cases) EXPECT_EQ(IsSnapshotName(name), want) << name;
}

TEST_F(ChangesTest, NamesReachTheLibraryUnchanged) {
  EXPECT_EQ(Msg(CreateDataset("tank/new")), "");
  EXPECT_EQ(Msg(CreateSnapshot("tank/a", "s2")), "");
  EXPECT_EQ(Msg(CloneDataset("tank/a@s1", "tank/c")), "");
  EXPECT_EQ(Msg(PromoteDataset("tank/c")), "");
  EXPECT_EQ(Msg(RollbackDataset("tank/a", "s1")), "");
  EXPECT_EQ(Msg(DestroySnapshot("tank/a", "s2")), "");
  EXPECT_EQ(Msg(DestroyDataset("tank/new")), "");
  // No rule looks at blanks or the character set.
  EXPECT_EQ(Msg(CreateDataset("tank/ sp")), "");
  // The recorded order shows how calls are passed on. Clone gives the target before the origin,
  // rollback gives the dataset and then the joined dataset@snap, and DestroySnapshot arrives as
  // destroy of the joined name.
  EXPECT_THAT(Calls(), ElementsAre(Call{"create", {"tank/new"}}, Call{"snap", {"tank/a@s2"}},
                                   Call{"clone", {"tank/c", "tank/a@s1"}},
                                   Call{"promote", {"tank/c"}},
                                   Call{"rollback", {"tank/a", "tank/a@s1"}},
                                   Call{"destroy", {"tank/a@s2"}}, Call{"destroy", {"tank/new"}},
                                   Call{"create", {"tank/ sp"}}));
}

TEST_F(ChangesTest, LibraryFailuresCarryTheNamesAndTheCode) {
  const std::vector<std::tuple<std::string, std::function<base::Status()>, std::string>> cases = {
      {"create", [] { return CreateDataset("tank/new"); },
       "zfs: lzc_create tank/new failed (rc=17)"},
      {"destroy", [] { return DestroyDataset("tank/a"); }, "zfs: destroy tank/a failed (rc=17)"},
      {"destroy", [] { return DestroySnapshot("tank/a", "s1"); },
       "zfs: destroy tank/a@s1 failed (rc=17)"},
      {"snap", [] { return CreateSnapshot("tank/a", "s2"); },
       "zfs: snapshot tank/a@s2 failed (rc=17)"},
      {"clone", [] { return CloneDataset("tank/a@s1", "tank/c"); },
       "zfs: clone tank/c from tank/a@s1 failed (rc=17)"},
      {"promote", [] { return PromoteDataset("tank/c"); }, "zfs: promote tank/c failed (rc=17)"},
      {"rollback", [] { return RollbackDataset("tank/a", "s1"); },
       "zfs: rollback tank/a to @s1 failed (rc=17)"},
  };
  // fake::FailChange makes the named operation return 17. Each message names the dataset or
  // snapshot as the library was given it and carries the code unchanged.
  for (const auto& [op, call, want] : cases) {
    fake::FailChange(op, 17);
    EXPECT_EQ(Msg(call()), want);
  }
}

TEST_F(ChangesTest, SnapshotWithEmptyShortNameGoesToTheLibrary) {
  // An empty short name breaks no rule, since CreateSnapshot only checks for a NUL, so "tank@"
  // reaches the library and its refusal comes back as rc=22.
  EXPECT_EQ(Msg(CreateSnapshot("tank", "")), "zfs: snapshot tank@ failed (rc=22)");
  EXPECT_THAT(Calls(), ElementsAre(Call{"snap", {"tank@"}}));
}

TEST_F(ChangesTest, SnapshotRequestThatCannotBeBuilt) {
  // Negative codes from building the snapshot request are reported like library failures. No snap
  // call is recorded, because the request was never made.
  for (int32_t code : {-2, -3}) {
    fake::FailSnapRequest(code);
    EXPECT_EQ(Msg(CreateSnapshot("tank/a", "s9")),
              "zfs: snapshot tank/a@s9 failed (rc=" + std::to_string(code) + ")");
  }
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(ChangesTest, LibrariesThatCannotBeInitialised) {
  // With initialisation failing at -1, each operation reports -1 in its own message.
  fake::FailInit(-1);
  const std::string dest = path("out");
  EXPECT_EQ(Msg(CreateDataset("tank/x")), "zfs: lzc_create tank/x failed (rc=-1)");
  EXPECT_EQ(Msg(DestroySnapshot("tank/a", "s1")), "zfs: destroy tank/a@s1 failed (rc=-1)");
  // The send opens, and so creates, dest before asking the library whether the snapshot exists, so
  // this failure leaves a new empty file.
  EXPECT_EQ(Msg(SendSnapshot("tank/a@s1", "", dest)), "zfs: send tank/a@s1 failed (rc=-1)");
  EXPECT_EQ(ReadFile(dest), "");  // the empty file stays
  // Three calls, three attempts: a failed initialisation is tried again on the next call.
  EXPECT_EQ(fake::InitAttempts(), 3);
}

// A NUL would end the name the library sees early: such names never get
// there, whichever operation is asked.
TEST_F(ChangesTest, NamesHoldingANulAreRefused) {
  using namespace std::string_literals;
  const std::string src = path("stream");
  WriteFile(src, "bytes", 0600);
  // The NUL sits mid-name, so a library reading only up to it would see "tank/a", a shorter name
  // than the one checked.
  const std::string nul = "tank/a\0/../b"s;
  // The expected messages show the NUL as \x00 inside the quotes, not as a raw byte.
  const std::string quoted = R"("tank/a\x00/../b")";
  // CreateDataset gives its own rule's message because its plain-name rule already rejects a NUL.
  // DestroyDataset and CreateSnapshot have no such rule and fall to the NUL check. The last two
  // cases put the NUL in a path, which fails as the system's open would.
  const std::vector<std::pair<std::function<base::Status()>, std::string>> cases = {
      {[&] { return CreateDataset(nul); }, "zfs: invalid dataset name"},
      {[&] { return DestroyDataset(nul); }, "zfs: name " + quoted + " holds a NUL character"},
      {[&] { return DestroySnapshot("tank/a", "s\0x"s); },
       R"(zfs: name "tank/a@s\x00x" holds a NUL character)"},
      {[&] { return CreateSnapshot(nul, "s"); },
       R"(zfs: name "tank/a\x00/../b@s" holds a NUL character)"},
      {[&] { return CloneDataset("tank/a@s1\0x"s, "tank/c"); },
       R"(zfs: clone origin "tank/a@s1\x00x" must be a snapshot (dataset@snap))"},
      {[&] { return CloneDataset("tank/a@s1", nul); },
       "zfs: clone target " + quoted + " must be a dataset name, not a snapshot"},
      {[&] { return PromoteDataset(nul); },
       "zfs: promote target " + quoted + " must be a dataset name, not a snapshot"},
      {[&] { return RollbackDataset(nul, "s1"); },
       "zfs: rollback dataset " + quoted + " must be a plain dataset name"},
      {[&] { return RollbackDataset("tank/a", "s1\0"s); },
       R"(zfs: rollback snapshot "s1\x00" must be a plain snapshot name (no @ or /))"},
      {[&] { return SendSnapshot("tank/a@s1\0"s, "", path("out")); },
       R"(zfs: send source "tank/a@s1\x00" must be a snapshot (dataset@snap))"},
      {[&] { return SendSnapshot("tank/a@s1", "tank/a@s0\0"s, path("out")); },
       R"(zfs: send incremental base "tank/a@s0\x00" must be a snapshot (dataset@snap))"},
      {[&] { return ReceiveSnapshot("tank/a@r\0"s, src); },
       R"(zfs: receive target "tank/a@r\x00" must be a snapshot (dataset@snap))"},
      {[&] { return SendSnapshot("tank/a@s1", "", path("out") + "\0.x"s); },
       "open " + path("out") + "\0.x"s + ": invalid argument"},
      {[&] { return ReceiveSnapshot("tank/a@r", src + "\0.x"s); },
       "open " + src + "\0.x"s + ": invalid argument"},
  };
  for (const auto& [op, want] : cases) EXPECT_EQ(Msg(op()), want);
  EXPECT_THAT(Calls(), IsEmpty());
  // No file named out exists afterwards, so no path holding a NUL was opened or created at its
  // shorter name.
  EXPECT_FALSE(std::filesystem::exists(path("out")));
}

TEST_F(ChangesTest, SendCreatesANewFileWithMode0600) {
  // With umask 022 a create mode of 0600 stays 0600 (0600 & ~022), so the check sees the mode the
  // send asked for.
  const mode_t old = ::umask(022);
  const std::string dest = path("new.zfs");
  EXPECT_EQ(Msg(SendSnapshot("tank/a@s1", "", dest)), "");
  ::umask(old);
  EXPECT_EQ(ModeOf(dest), 0600u);
  EXPECT_EQ(ReadFile(dest), "full stream of tank/a@s1\n");
  std::vector<fake::Call> c = fake::Calls();
  ASSERT_EQ(c.size(), 1u);
  // The send was recorded with an empty base for a full stream, and was handed a close-on-exec,
  // write-only descriptor.
  EXPECT_EQ(c[0].args, (std::vector<std::string>{"tank/a@s1", ""}));
  EXPECT_TRUE(c[0].close_on_exec);
  EXPECT_EQ(c[0].access_mode, O_WRONLY);
}

TEST_F(ChangesTest, SendTruncatesAnExistingFileAndKeepsItsMode) {
  const std::string dest = path("old.zfs");
  // 1000 bytes of x at mode 0644: afterwards only the shorter stream remains, so the file was
  // truncated and not just written over from the start.
  WriteFile(dest, std::string(1000, 'x'), 0644);
  // s2 is created so that the target and the incremental base tank/a@s1 both exist.
  ASSERT_EQ(Msg(CreateSnapshot("tank/a", "s2")), "");
  struct stat before;
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);
  EXPECT_EQ(Msg(SendSnapshot("tank/a@s2", "tank/a@s1", dest)), "");
  EXPECT_EQ(ReadFile(dest), "incremental stream tank/a@s1 -> tank/a@s2\n");
  EXPECT_EQ(ModeOf(dest), 0644u);
  struct stat after;
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // overwritten in place
}

TEST_F(ChangesTest, SendTakesARelativePathAsGiven) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory is restored right after the call, before any check, so later tests run
  // from the usual place.
  std::filesystem::current_path(dir_);
  base::Status s = SendSnapshot("tank/a@s1", "", "rel.zfs");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(Msg(s), "");
  EXPECT_EQ(ReadFile(path("rel.zfs")), "full stream of tank/a@s1\n");
}

// Everything a send must not write into, and the sends that fail before
// the library starts: each answers at once and leaves every file as it was.
TEST_F(ChangesTest, SendRefusesWithoutTouchingAnything) {
  // The victim must survive every refusal. The trail and its key are passed as the agent's own
  // files.
  const std::string victim = path("victim"), trail = path("audit.jsonl");
  WriteFile(victim, "precious", 0640);
  WriteFile(trail, "{\"seq\":1}\n", 0600);
  WriteFile(trail + ".key", std::string(32, 'k'), 0600);
  const std::vector<std::string> own = {trail, trail + ".key"};
  // Each path below is a different thing the destination may be: a link to the victim, a link to
  // nothing, a FIFO, a hard link to the trail and a directory.
  ASSERT_EQ(::symlink(victim.c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("ghost").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A hard link shares the trail's device and inode, so it is caught although its name differs;
  // the "dir/../" spelling below is caught the same way.
  ASSERT_EQ(::link(trail.c_str(), path("trail-link").c_str()), 0);
  std::filesystem::create_directory(path("dir"));

  struct Case {
    std::string name, snapshot, from, dest, want;
  };
  const std::string q = "zfs: send destination \"";
  // The last two cases open the victim but fail the existence check with rc=2, which comes before
  // truncation, so the victim keeps its bytes.
  const std::vector<Case> cases = {
      {"symlink", "tank/a@s1", "", path("link"),
       q + path("link") + "\" is a symbolic link (not followed)"},
      {"dangling symlink", "tank/a@s1", "", path("dangling"),
       q + path("dangling") + "\" is a symbolic link (not followed)"},
      {"fifo without reader", "tank/a@s1", "", path("fifo"),
       q + path("fifo") + "\" is not a regular file (a FIFO)"},
      {"device", "tank/a@s1", "", "/dev/null",
       q + "/dev/null\" is not a regular file (a character device)"},
      {"directory", "tank/a@s1", "", path("dir"),
       q + path("dir") + "\" is not a regular file (a directory)"},
      {"audit trail", "tank/a@s1", "", trail,
       q + trail + "\" is the agent's own file " + trail + "; refusing to write it"},
      {"audit trail by another name", "tank/a@s1", "", path("dir/../trail-link"),
       q + path("dir/../trail-link") + "\" is the agent's own file " + trail +
           "; refusing to write it"},
      {"key file", "tank/a@s1", "", trail + ".key",
       q + trail + ".key\" is the agent's own file " + trail + ".key; refusing to write it"},
      {"missing snapshot", "tank/a@nosuch", "", victim, "zfs: send tank/a@nosuch failed (rc=2)"},
      {"missing base", "tank/a@s1", "tank/a@nosuch", victim, "zfs: send tank/a@s1 failed (rc=2)"},
  };
  for (const Case& c : cases) {
    int reader = -1;
    // The unblocker opens a reader on the FIFO, which would free a send stuck in opening it; a
    // send that answers in time never needs it.
    std::optional<base::Status> got = WithinASecond(
        [&] { return SendSnapshot(c.snapshot, c.from, c.dest, own); },
        OpenReader(path("fifo"), &reader));
    // Closed after every case, so a reader opened by the unblocker does not carry over to the next
    // one.
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(got.has_value()) << c.name << ": still waiting after a second";
    EXPECT_EQ(Msg(*got), c.want) << c.name;
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ModeOf(victim), 0640u);
  EXPECT_EQ(ReadFile(trail), "{\"seq\":1}\n");
  EXPECT_EQ(ReadFile(trail + ".key"), std::string(32, 'k'));
  // The dangling link was refused without being followed, so its target was never created.
  EXPECT_FALSE(std::filesystem::exists(path("ghost")));
  EXPECT_THAT(Calls(), IsEmpty());

  // Without usable libraries nothing is known to exist either.
  fake::Reset();
  fake::FailInit(-1);
  // Without an initialised library the existence check cannot pass, so the existing victim is
  // neither truncated nor changed in mode.
  EXPECT_EQ(Msg(SendSnapshot("tank/a@s1", "", victim)), "zfs: send tank/a@s1 failed (rc=-1)");
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ModeOf(victim), 0640u);
}

TEST_F(ChangesTest, FailedSendLeavesTheFile) {
  const std::string dest = path("partial.zfs");
  WriteFile(dest, "old", 0600);
  // The send is made to fail with 5 after the existence checks pass, so it fails after the
  // truncation.
  fake::FailChange("send", 5);
  EXPECT_EQ(Msg(SendSnapshot("tank/a@s1", "", dest)), "zfs: send tank/a@s1 failed (rc=5)");
  EXPECT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(ReadFile(dest), "");  // truncated before the library ran
}

TEST_F(ChangesTest, SendOpenError) {
  // Open creates only the last component, not missing directories, so the system's "no such file
  // or directory" text comes back and nothing reaches the library.
  const std::string dest = path("missing/dir/out");
  EXPECT_EQ(Msg(SendSnapshot("tank/a@s1", "", dest)),
            "open " + dest + ": no such file or directory");
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(ChangesTest, Receive) {
  const std::string src = path("in.zfs");
  WriteFile(src, "stream bytes", 0600);
  EXPECT_EQ(Msg(ReceiveSnapshot("tank/b@r", src)), "");
  std::vector<fake::Call> c = fake::Calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].op, "receive");
  // The recorded call holds the bytes read through the descriptor, which shows the whole file was
  // handed over.
  EXPECT_EQ(c[0].args, (std::vector<std::string>{"tank/b@r", "stream bytes"}));
  EXPECT_TRUE(c[0].close_on_exec);
  EXPECT_EQ(c[0].access_mode, O_RDONLY);

  // After one recorded success the same receive is made to fail, and the code 22 comes back in the
  // message.
  fake::FailChange("receive", 22);
  EXPECT_EQ(Msg(ReceiveSnapshot("tank/b@r", src)), "zfs: receive tank/b@r failed (rc=22)");
}

TEST_F(ChangesTest, ReceiveOpenError) {
  const std::string src = path("missing.zfs");
  EXPECT_EQ(Msg(ReceiveSnapshot("tank/b@r", src)), "open " + src + ": no such file or directory");
  EXPECT_THAT(Calls(), IsEmpty());
  ::unsetenv("QUARVEL_ZFS_ALLOW_MUTATIONS");
  // Closing the gate changes the answer at once. The gate is checked before the source is opened,
  // so the missing file is no longer reported.
  EXPECT_EQ(Msg(ReceiveSnapshot("tank/b@r", src)), kDisabled);
}

// A stream must come from a regular file; anything else is refused at once,
// a FIFO with no writer included.
TEST_F(ChangesTest, ReceiveRefusesWhatIsNotAFile) {
  // Opening a FIFO that has no writer without O_NONBLOCK would wait; the refusal must come before
  // any such wait.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(path("dir"));
  const std::string q = "zfs: receive source \"";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {path("fifo"), q + path("fifo") + "\" is not a regular file (a FIFO)"},
      {"/dev/null", q + "/dev/null\" is not a regular file (a character device)"},
      {path("dir"), q + path("dir") + "\" is not a regular file (a directory)"},
  };
  for (const auto& [src, want] : cases) {
    // The unblocker opens and closes a writer, so a receive stuck in open would get end of file
    // and return; a refusal in time never needs it.
    std::optional<base::Status> got =
        WithinASecond([&] { return ReceiveSnapshot("tank/b@r", src); }, PassWriter(path("fifo")));
    ASSERT_TRUE(got.has_value()) << src << ": still waiting after a second";
    EXPECT_EQ(Msg(*got), want);
  }
  // No refused source reached the library.
  EXPECT_THAT(Calls(), IsEmpty());
}

}  // namespace
}  // namespace zfs
