/*
 * Tests host id detection against a fake Platform whose jail probe, kernel uuid probe, host id
 * file and host name each test sets, so results depend on the machine only where the system's host
 * name or the real probes are used on purpose. The HostIDTest fixture reserves a unique temporary
 * path, deletes the file so it starts absent, and points platform_.host_id_file at it. Each row of
 * the table tests rewrites or removes that file before calling DetectHostID. Further tests cover
 * UsableHostId, the exact-"1" jail test, the jail hash with its warning, and RunForOutput run
 * against /bin/sh.
 */
#include "agent/hostid.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testutil.h"

namespace agent {
namespace {

// Output wraps text as a successful probe answer. Failure stands for a probe whose command failed,
// such as sysctl exiting non-zero, which the code under test must treat as no answer.
base::Result<std::string> Output(std::string s) { return s; }
base::Result<std::string> Failure() { return base::Error("exit status 1"); }

// A platform of fakes: no jail, no kernel uuid, a host id file in a
// temporary place (absent until a test writes it) and the system's host name.
class HostIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp is used only to get a unique name. The file is closed and removed at once, so every
    // test begins in the "no host id file" state.
    char tmpl[] = "/tmp/hostidXXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    file_ = tmpl;
    std::remove(file_.c_str());
    // The fake keeps the real host name look-up, so the empty-hostname tests can compare against
    // gethostname.
    platform_.hostname = SystemPlatform().hostname;
    platform_.host_id_file = file_;
    // By default the jail probe answers "0" and the uuid probe fails, so outside the jail tests
    // only the file and the host name decide the result.
    platform_.read_jailed = [] { return Output("0\n"); };
    platform_.read_host_uuid = Failure;
  }
  void TearDown() override {
    std::remove(file_.c_str());
  }
  // Binary mode writes NUL and high bytes exactly as given, which the binary-file rows rely on.
  void WriteHostIDFile(const std::string& content) {
    std::ofstream(file_, std::ios::binary) << content;
  }

  Platform platform_;
  std::string file_;
  // Lines() and Take() on this member are how the tests check what DetectHostID logged.
  base::testing::LogCapture log_;
};

// The last 28 characters are checked against "-ffff-ffff-ffff-ffffffffffff" as a rule, whatever
// comes before them, so a 27-character value is accepted. Surrounding whitespace is ignored before
// the comparison. Control bytes, an embedded NUL and UTF-8 "é" each make a value unusable.
TEST(UsableHostIDTest, RejectsBlanksPlaceholdersAndBinary) {
  struct Case {
    std::string candidate;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"", false},
      {" \t\n", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"4C4C4544-0000-2010-8020-80C04F202020", false},  // compared in lower case
      {" 01010101-0101-0101-0101-010101010101\n", false},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {"12345678-ffff-ffff-ffff-ffffffffffff", false},  // rule, not list
      {"-ffff-ffff-ffff-ffffffffffff", false},         // exactly 28 characters
      {"ffff-ffff-ffff-ffffffffffff", true},           // 27: too short for the rule
      {"4c4c4544-0000-2010-8020-80c04f202021", true},
      {"my-host-id", true},
      {std::string("\x12\x34\xab\xcd", 4), false},     // sethostid's binary file
      {std::string("abc\0def", 7), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsableHostId(c.candidate), c.usable) << base::Quote(c.candidate);
  }
}

// The rows walk the fallback order: file, then kernel uuid, then host name hash. A value is taken
// trimmed with its letter case kept, while blank, placeholder or binary values fall through to the
// next source.
TEST_F(HostIDTest, OutsideJailSourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> uuid;  // nullopt: sysctl fails
    std::string want;
  };
  // This is the host-name hash for "myhost"; every row that reaches the last fallback must give
  // exactly this.
  const std::string hash = "host-a85e18b216295f00";  // quarvel-host:myhost
  const std::vector<Case> cases = {
      {"upper-case all-f file falls through to the kernel uuid",
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n", "Kernel-UUID-1", "Kernel-UUID-1"},
      {"file trimmed, letter case kept", "  ABCDEF12-3456-7890-ABCD-EF1234567890  \n",
       "Kernel-UUID-1", "ABCDEF12-3456-7890-ABCD-EF1234567890"},
      {"placeholder kernel uuid in upper case, no file", std::nullopt,
       "4C4C4544-0000-2010-8020-80C04F202020\n", hash},
      {"binary file is not an id", std::string("\x5b\x0a\x00\xc0", 4), " uuid-2 \n", "uuid-2"},
      {"binary file and no uuid", std::string("\x7f\x00\x01\x7f", 4), std::nullopt, hash},
      {"all-zero kernel uuid reads as none", "\n", "00000000-0000-0000-0000-000000000000", hash},
      {"nothing at all", std::nullopt, std::nullopt, hash},
  };
  for (const auto& c : cases) {
    // The file is removed first so that a file written for an earlier row cannot leak into a row
    // that expects none.
    std::remove(file_.c_str());
    if (c.file) WriteHostIDFile(*c.file);
    if (c.uuid) {
      std::string u = *c.uuid;
      // The lambda stays in platform_ after this iteration ends, so it captures a copy of the text
      // rather than the loop reference.
      platform_.read_host_uuid = [u] { return Output(u); };
    } else {
      platform_.read_host_uuid = Failure;
    }
    EXPECT_EQ(DetectHostID(platform_, "myhost"), c.want) << c.name;
  }
  EXPECT_TRUE(log_.Lines().empty()) << "outside a jail nothing is logged";
}

// An empty host name is hashed as the platform's name, here the system's. The result is 21
// characters: the 5-character "host-" prefix plus 16.
TEST_F(HostIDTest, HostHashWithoutHostnameUsesSystemName) {
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(DetectHostID(platform_, ""), DetectHostID(platform_, buf));
  EXPECT_EQ(DetectHostID(platform_, "").size(), 21u);
}

// Here the platform's hostname function, not gethostname, supplies the name. This holds both
// outside and inside a jail.
TEST_F(HostIDTest, HostHashWithoutHostnameUsesPlatformsName) {
  platform_.hostname = [] { return std::string("myhost"); };
  EXPECT_EQ(DetectHostID(platform_, ""), "host-a85e18b216295f00");  // quarvel-host:myhost
  platform_.read_jailed = [] { return Output("1"); };
  EXPECT_EQ(DetectHostID(platform_, ""), DetectHostID(platform_, "myhost"));
}

// Inside a jail the usable file is ignored and the trimmed parent uuid is hashed with the host
// name. An all-zero uuid counts as unset: it logs one warning that quotes it as "", yet different
// host names still give different ids.
TEST_F(HostIDTest, JailHashesParentUUIDAndHostname) {
  platform_.read_jailed = [] { return Output(" 1\n"); };
  WriteHostIDFile("usable-file-id\n");  // never consulted in a jail

  platform_.read_host_uuid = [] { return Output("abcd-1234\n"); };
  EXPECT_EQ(DetectHostID(platform_, "web02"), "jail-7ad4a74531eb0b34");
  EXPECT_TRUE(log_.Lines().empty());

  platform_.read_host_uuid = [] { return Output("00000000-0000-0000-0000-000000000000"); };
  EXPECT_EQ(DetectHostID(platform_, "web01"), "jail-27143cbd8efd7a05");  // quarvel-jail::web01
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0],
            "agent: WARNING parent kern.hostuuid \"\" is unset or a known-duplicate value, so "
            "this jail's systemId may not be distinct per host. Jails with the same name on "
            "different hosts can collide. Set hostId in the agent config. (hostname=\"web01\")");
  EXPECT_NE(DetectHostID(platform_, "web01"), DetectHostID(platform_, "web03"));

  // An empty host name is hashed as the system's, but the warning shows "".
  log_.Take();
  // Taken with an empty name, the id is still the 21-character "jail-" form, hashed from the
  // system's name.
  const std::string id = DetectHostID(platform_, "");
  EXPECT_EQ(id.substr(0, 5), "jail-");
  EXPECT_EQ(id.size(), 21u);
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_NE(log_.Lines()[0].find("(hostname=\"\")"), std::string::npos);
}

// The probe output is trimmed and must be exactly "1". "11", empty output and a failed probe all
// mean not jailed.
TEST_F(HostIDTest, JailTestNeedsExactlyOne) {
  struct Case {
    std::optional<std::string> out;
    bool jailed;
  };
  const std::vector<Case> cases = {
      {"1\n", true}, {"\t1 ", true}, {"0\n", false}, {"", false}, {"11", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.out) {
      std::string o = *c.out;
      platform_.read_jailed = [o] { return Output(o); };
    } else {
      platform_.read_jailed = Failure;
    }
    EXPECT_EQ(InJail(platform_), c.jailed) << (c.out ? *c.out : "failure");
  }
}

// Off FreeBSD the real probes return errors, which read as not jailed and as no uuid. On FreeBSD
// the body is empty because the answers depend on the machine.
TEST(HostIDProbeTest, RealProbesReportNoJailAndNoUUIDOffFreeBSD) {
#ifndef __FreeBSD__
  EXPECT_FALSE(InJail(SystemPlatform()));
  EXPECT_EQ(DetectPlatformHostId(SystemPlatform()), "");
#endif
}

// The script writes to both streams and then runs cat. Getting back only "out\n" shows that
// standard input is at end of file and standard error is not collected. A non-zero exit discards
// the partial output, a missing program fails, and a bare "sh" fails because PATH is never
// searched.
TEST(RunForOutputTest, CollectsStandardOutputOnly) {
  auto out = RunForOutput("/bin/sh", {"-c", "echo out; echo err >&2; cat"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "out\n");  // stdin is empty, stderr is not part of it
  EXPECT_FALSE(RunForOutput("/bin/sh", {"-c", "echo partial; exit 3"}).ok());
  EXPECT_FALSE(RunForOutput("/nonexistent/sysctl", {"-n", "x"}).ok());
  EXPECT_FALSE(RunForOutput("sh", {"-c", "true"}).ok()) << "no PATH search";
}

}  // namespace
}  // namespace agent
