/*
 * Tests Main's start-up steps and refusals and ResolveAuditTrail's reading of its setting. Each
 * MainTest gets a fresh directory and a cleared token and TLS environment, and checks both Main's
 * status and the captured log. Tests that need a clean return block SIGINT and SIGTERM and post a
 * SIGTERM first, for the agent's watcher to take.
 */
#include "agentsvc/main.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testutil.h"

namespace agentsvc {
namespace {

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("agentsvc-main-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Main reads these with getenv, so a value left by the shell or an earlier test could supply a
    // token or TLS files.
    for (const char* v : {"QUARVEL_AGENT_TOKEN", "QUARVEL_TLS_CERT", "QUARVEL_TLS_KEY"}) unsetenv(v);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }

  std::string WriteConfig(const std::string& text) {
    const std::string p = (dir_ / "agent.json").string();
    std::ofstream(p) << text;
    return p;
  }

  Options Opts(const std::string& config) {
    Options o;
    o.service = "zfs";
    o.version = "test";
    o.config_path = config;
    o.allow_missing_config = true;
    return o;
  }

  bool Logged(std::string_view needle) const {
    for (const auto& l : log_.Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  base::testing::LogCapture log_;
};

// An empty setting becomes the service's default path; blanks are trimmed and the off words match
// in any case; "off.log" is neither an off word nor absolute.
TEST(ResolveAuditTrailTest, Table) {
  struct Case {
    std::string in;
    bool off;
    std::string path, err;
  } cases[] = {
      {"", false, "/var/log/quarvel/zfs/audit.jsonl", ""},
      {"  OFF  ", true, "", ""},
      {"Disabled", true, "", ""},
      {"none", true, "", ""},
      {"false", true, "", ""},
      {" /tmp/a.jsonl ", false, "/tmp/a.jsonl", ""},
      {"off.log", false, "", "mcp.auditTrail \"off.log\" is neither an absolute path nor a way of saying off"},
      {" audit.jsonl ", false, "", "mcp.auditTrail \"audit.jsonl\" is neither an absolute path nor a way of saying off"},
  };
  for (const auto& c : cases) {
    auto r = ResolveAuditTrail(c.in, "zfs");
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->off, c.off) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
  }
}

// Each case must fail; an empty want checks the failure alone. The TLS case gives only the key
// variable and is refused even though the file names both files.
TEST_F(MainTest, StartUpRefusals) {
  struct Case {
    std::string config, dev_token, agent_env, cert_env, key_env, want;
  } cases[] = {
      {R"({})", "", "", "", "", "auth.token / auth.tokenFile / QUARVEL_AGENT_TOKEN required"},
      // An empty variable counts as unset.
      {R"({})", "", "", "", "", "auth.token / auth.tokenFile / QUARVEL_AGENT_TOKEN required"},
      // A token file of blanks is set: the development token is not consulted.
      {R"({"auth":{"tokenFile":"   "}})", "dev", "env", "", "", "auth: empty token"},
      {R"({"auth":{"token":"  "}})", "dev", "", "", "", "auth: empty token"},
      {R"({"auth":{"token":"t"},"mcp":{"tlsCert":"/c","tlsKey":"/k"}})", "", "", "", "/key",
       "QUARVEL_TLS_CERT and QUARVEL_TLS_KEY must be set together; only one was given, and half a "
       "TLS configuration is not TLS"},
      {R"({"auth":{"token":"t"},"mcp":{"auditTrail":"audit.jsonl"}})", "", "", "", "",
       "mcp.auditTrail \"audit.jsonl\" is neither an absolute path nor a way of saying off"},
      {R"({"listenPort":"80"})", "", "", "", "", ""},  // the reader's own error
  };
  for (const auto& c : cases) {
    Options o = Opts(WriteConfig(c.config));
    o.dev_token = c.dev_token;
    // Overwritten for every case so no value carries over; an empty value is set yet read by Main
    // as unset.
    setenv("QUARVEL_AGENT_TOKEN", c.agent_env.c_str(), 1);
    setenv("QUARVEL_TLS_CERT", c.cert_env.c_str(), 1);
    setenv("QUARVEL_TLS_KEY", c.key_env.c_str(), 1);
    base::Status st = Main(o);
    ASSERT_FALSE(st.ok()) << c.config;
    if (!c.want.empty()) {
      EXPECT_EQ(st.message(), c.want) << c.config;
    }
  }
}

TEST_F(MainTest, ProfileSuppliesTheDefaultPort) {
  // Refused at the TLS step, after the identity has logged its address and
  // before anything listens.
  setenv("QUARVEL_TLS_KEY", "/key", 1);
  struct Case {
    std::string port, listen;
  } cases[] = {{"9751", "127.0.0.1:9751"}, {"", "127.0.0.1:9740"}};
  for (const auto& c : cases) {
    // Drops earlier lines so the previous case's log cannot satisfy the check.
    log_.Take();
    Options o = Opts(WriteConfig(R"({"auth":{"token":"t"}})"));
    o.profile.default_port = c.port;
    ASSERT_FALSE(Main(o).ok());
    EXPECT_TRUE(Logged("agent: mcp.listen \"" + c.listen + "\" accepts connections only")) << c.port;
  }
}

TEST_F(MainTest, AuditTrailOpenFailure) {
  // A path under a regular file cannot be made a directory.
  const std::string file = (dir_ / "plain").string();
  std::ofstream(file) << "x";
  Options o = Opts(WriteConfig(R"({"auth":{"token":"t"},"mcp":{"auditTrail":")" + file +
                               R"(/sub/audit.jsonl"}})"));
  base::Status st = Main(o);
  ASSERT_FALSE(st.ok());
  // rfind at position 0 tests a prefix: the message must start with the path and ": ".
  EXPECT_EQ(st.message().rfind("audit trail " + file + "/sub/audit.jsonl: ", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("(set mcp.auditTrail to \"off\" to run without one)"), std::string::npos);
}

TEST_F(MainTest, ServerErrorEndsTheWait) {
  // The address cannot be parsed: the server's own refusal comes back.
  Options o = Opts(WriteConfig(R"({"auth":{"token":"t"},"mcp":{"listen":"0.0.0.0","auditTrail":"off"}})"));
  // The file's token wins, so the development token is ignored and "using DevToken" must not
  // appear.
  o.dev_token = "ignored";
  base::Status st = Main(o);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Logged("agentsvc: WARNING auditing is DISABLED by configuration"));
  EXPECT_FALSE(Logged("using DevToken"));
  // The identity line is logged only just before the server starts, so its presence shows the
  // error came from serving.
  EXPECT_TRUE(Logged("agentsvc: systemId="));
}

// With the soft limit lowered to 64, Main must raise it to the hard limit before its token
// refusal; a hard limit of 64 or less is skipped, since no raise would show.
TEST_F(MainTest, StartUpRaisesTheOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Refused for want of a token, after the limit was raised.
  base::Status st = Main(Opts(WriteConfig("{}")));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_FALSE(Logged("open-file limit"));
}

// sigwaitinfo in Main's watcher takes the SIGTERM already pending, so the main wait ends with no
// error; the escalation count of two is not reached.
TEST_F(MainTest, SignalDuringStartUpShutsDownInOrder) {
  // Block the signals first so the pending SIGTERM waits for the agent's
  // watcher instead of killing the test.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  kill(getpid(), SIGTERM);

  const std::string trail = (dir_ / "audit.jsonl").string();
  // No token in the file, so the development token is used; port 0 lets the system pick a free
  // port.
  Options o = Opts(WriteConfig(R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":")" + trail + R"("}})"));
  o.dev_token = "dev-token";
  base::Status st = Main(o);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(Logged("agentsvc: using DevToken (not for production)"));
  EXPECT_TRUE(Logged("agentsvc: audit trail " + trail + " (full arguments for [])"));
  EXPECT_TRUE(Logged("agentsvc: signal, shutting down agentId="));
  // The trail was closed on return: a second open of it succeeds at once.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  kill(getpid(), SIGTERM);
  // A second Main builds its own watcher and escalation, so this new SIGTERM counts as its first
  // signal, not the second.
  EXPECT_TRUE(Main(o).ok());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace agentsvc
