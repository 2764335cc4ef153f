/*
 * Tests for loading the configuration. The ConfigTest fixture gives each test a fresh temporary
 * directory holding a single agent.json that Write overwrites. Fixed host-name readers make host
 * names predictable. Cases check either a record's whole serialised form against an expected
 * string, or one field read through a getter.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace config {
namespace {

// A fixed name, so the expected JSON does not depend on the machine.
std::optional<std::string> FakeHostname() { return "test-host"; }
// Stands for a host name that cannot be read.
std::optional<std::string> BrokenHostname() { return std::nullopt; }

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/config_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes only agent.json, so rmdir succeeds only while the tests create no other file in the
  // directory.
  void TearDown() override {
    unlink(Path().c_str());
    rmdir(dir_.c_str());
  }
  std::string Path() const { return dir_ + "/agent.json"; }
  // Truncates on every call, so each call replaces what the previous one wrote; returns the path
  // for use inline.
  std::string Write(const std::string& content) {
    std::ofstream f(Path(), std::ios::binary | std::ios::trunc);
    f << content;
    return Path();
  }
  std::string dir_;
};

// The service as an entry point names it.
const ServiceDefaults kZfs{"zfs", "9744"};

// The normalised defaults of the "zfs" agent, written out.
const char kZfsDefaults[] =
    R"({"hostId":"","hostname":"test-host","fqdn":"","instanceId":"","service":"zfs",)"
    R"("controlPlaneUrl":"","listenAddr":"127.0.0.1","listenPort":0,"heartbeatIntervalSec":15,)"
    R"("dataDir":"","logLevel":"info","mcp":{"listen":"127.0.0.1:9744","path":"/mcp/sse",)"
    R"("endpoint":""},"auth":{"tokenFile":"","token":""}})";

// The buffer is one byte larger than the size passed, so the name always ends in a NUL.
TEST(SystemHostnameTest, DefaultIsTheSystemsName) {
  char want[256] = {};
  ASSERT_EQ(gethostname(want, sizeof want - 1), 0);
  EXPECT_EQ(DefaultAgent().hostname, want);
  EXPECT_FALSE(DefaultAgent().hostname.empty());
}

// The empty port case covers the fallback to 9740.
TEST_F(ConfigTest, DefaultListenFor) {
  struct Case {
    std::string port, want;
  } cases[] = {
      {"9744", "127.0.0.1:9744"},
      {"", "127.0.0.1:9740"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultListenFor(c.port), c.want) << c.port;
}

// With no service set, "service" is missing from the output and the listen address is the
// fallback.
TEST_F(ConfigTest, DefaultAgent) {
  AgentConfig c = DefaultAgent(FakeHostname);
  EXPECT_EQ(json::Write(c.ToJSON()),
            R"({"hostId":"","hostname":"test-host","fqdn":"","instanceId":"",)"
            R"("controlPlaneUrl":"","listenAddr":"127.0.0.1","listenPort":0,"heartbeatIntervalSec":15,)"
            R"("dataDir":"","logLevel":"info","mcp":{"listen":"127.0.0.1:9740","path":"/mcp/sse",)"
            R"("endpoint":""},"auth":{"tokenFile":"","token":""}})");
  EXPECT_FALSE(c.labels.has_value());
  EXPECT_FALSE(c.mcp.allowed_origins.has_value());

  // An unreadable host name gives an empty string, not a failure.
  EXPECT_EQ(DefaultAgent(BrokenHostname).hostname, "");
}

TEST_F(ConfigTest, DefaultsWithoutAFile) {
  struct Case {
    const char* name;
    std::string path;
    bool missing_ok;
  } cases[] = {
      {"no path", "", false},
      {"no path, missing allowed", "", true},
      {"missing file allowed", "/nonexistent-dir/agent.json", true},
      {"null", Write("null"), false},
      {"null with blanks", Write(" \n null \n"), false},
      {"empty object", Write("{}"), false},
  };
  for (const auto& c : cases) {
    // Status is checked first so a failure is reported with the case's name rather than as a JSON
    // mismatch.
    auto [cfg, status] = LoadAgent(c.path, kZfs, c.missing_ok, FakeHostname);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.message();
    EXPECT_EQ(json::Write(cfg.ToJSON()), kZfsDefaults) << c.name;
  }
}

// The messages come straight from the file read, with the path embedded.
TEST_F(ConfigTest, ReadErrorsUnchanged) {
  auto [cfg, status] = LoadAgent(dir_ + "/missing.json", kZfs, false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "open " + dir_ + "/missing.json: no such file or directory");

  // Only a missing file is acceptable: a directory is not.
  auto [cfg2, status2] = LoadAgent(dir_, kZfs, true);
  ASSERT_FALSE(status2.ok());
  EXPECT_EQ(status2.message(), "read " + dir_ + ": is a directory");

  // A path through a file is not a missing file either.
  Write("{}");
  // A path that runs through a regular file is "not a directory", not a missing file, so
  // missing_ok does not apply.
  auto [cfg3, status3] = LoadAgent(Path() + "/x", kZfs, true);
  ASSERT_FALSE(status3.ok());
  EXPECT_EQ(status3.message(), "open " + Path() + "/x: not a directory");

  // LoadJSON must leave the record untouched when there is no path or the file is missing and
  // allowed; host_id shows that nothing was reset.
  AgentConfig untouched = DefaultAgent();
  untouched.host_id = "kept";
  EXPECT_TRUE(LoadJSON("", &untouched, false).ok());
  EXPECT_TRUE(LoadJSON(dir_ + "/missing.json", &untouched, true).ok());
  EXPECT_EQ(untouched.host_id, "kept");
}

// Each case writes its file, loads it for the given service and renders one field as a string for
// comparison.
TEST_F(ConfigTest, Values) {
  struct Case {
    const char* name;
    std::string file;
    ServiceDefaults service;
    // What to look at, and its expected value.
    std::string (*get)(const AgentConfig&);
    std::string want;
  };
  // Captureless lambdas, so they convert to the plain function pointer that Case::get expects.
  auto listen = [](const AgentConfig& c) { return c.mcp.listen; };
  auto service = [](const AgentConfig& c) { return c.service; };
  auto heartbeat = [](const AgentConfig& c) { return std::to_string(c.heartbeat_interval_sec); };
  auto log_level = [](const AgentConfig& c) { return c.log_level; };
  auto hostname = [](const AgentConfig& c) { return c.hostname; };
  auto host_id = [](const AgentConfig& c) { return c.host_id; };
  auto path = [](const AgentConfig& c) { return c.mcp.path; };
  auto listen_addr = [](const AgentConfig& c) { return c.listen_addr; };
  auto labels = [](const AgentConfig& c) {
    // "absent" distinguishes a missing labels map from an empty one, which prints as "{}".
    return c.labels ? json::Write(json::FromMap(*c.labels)) : std::string("absent");
  };
  // The "|" separator keeps leading and trailing blanks in both values visible.
  auto token = [](const AgentConfig& c) { return c.auth.token + "|" + c.auth.token_file; };
  Case cases[] = {
      {"service key has no effect", R"({"service":"jail"})", kZfs, service, "zfs"},
      {"service key keeps listen", R"({"service":"jail"})", kZfs, listen, "127.0.0.1:9744"},
      {"fallback listen becomes own", R"({"mcp":{"listen":"127.0.0.1:9740"}})", kZfs, listen,
       "127.0.0.1:9744"},
      {"empty listen becomes own", R"({"mcp":{"listen":""}})", kZfs, listen, "127.0.0.1:9744"},
      {"null listen keeps default", R"({"mcp":{"listen":null}})", kZfs, listen, "127.0.0.1:9744"},
      {"null section keeps defaults", R"({"mcp":null})", kZfs, listen, "127.0.0.1:9744"},
      {"blanks kept", R"({"mcp":{"listen":" 127.0.0.1:9740 "}})", kZfs, listen,
       " 127.0.0.1:9740 "},
      {"other address kept", R"({"mcp":{"listen":"0.0.0.0:9000"}})", kZfs, listen,
       "0.0.0.0:9000"},
      {"service without a default port", "{}", {"other", ""}, listen, "127.0.0.1:9740"},
      {"empty service", "{}", {}, listen, "127.0.0.1:9740"},
      {"heartbeat 0", R"({"heartbeatIntervalSec":0})", kZfs, heartbeat, "15"},
      {"heartbeat negative", R"({"heartbeatIntervalSec":-5})", kZfs, heartbeat, "15"},
      {"heartbeat set", R"({"heartbeatIntervalSec":60})", kZfs, heartbeat, "60"},
      {"empty log level", R"({"logLevel":""})", kZfs, log_level, "info"},
      {"blank log level kept", R"({"logLevel":" "})", kZfs, log_level, " "},
      {"empty host name", R"({"hostname":""})", kZfs, hostname, "test-host"},
      {"null host name", R"({"hostname":null})", kZfs, hostname, "test-host"},
      {"host name set", R"({"hostname":"h1"})", kZfs, hostname, "h1"},
      {"key in capitals", R"({"HOSTID":"abc"})", kZfs, host_id, "abc"},
      {"key in mixed case", R"({"hostid":"abc","Unknown":1,"extra":{"x":[1]}})", kZfs, host_id,
       "abc"},
      {"section key in capitals", R"({"MCP":{"PATH":"/p"}})", kZfs, path, "/p"},
      {"empty path", R"({"mcp":{"path":""}})", kZfs, path, "/mcp/sse"},
      {"empty listen address", R"({"listenAddr":""})", kZfs, listen_addr, "127.0.0.1"},
      {"labels", R"({"labels":{"b":"2","a":"1"}})", kZfs, labels, R"({"a":"1","b":"2"})"},
      {"empty labels", R"({"labels":{}})", kZfs, labels, "{}"},
      {"null labels", R"({"labels":null})", kZfs, labels, "absent"},
      {"auth kept as written", R"({"auth":{"token":" t ","tokenFile":"  "}})", kZfs, token,
       " t |  "},
  };
  for (const auto& c : cases) {
    // Write is called once per case, so every case loads its own file content.
    auto [cfg, status] = LoadAgent(Write(c.file), c.service, false, FakeHostname);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.message();
    EXPECT_EQ(c.get(cfg), c.want) << c.name;
  }
}

// Every key at once; "service" in the file is overridden by the service name, and maxSessions -1
// is written back because it is not zero.
TEST_F(ConfigTest, EveryKey) {
  const std::string file = R"({
    "hostId": "hid", "hostname": "h", "fqdn": "h.example.test", "instanceId": "i",
    "service": "ignored", "controlPlaneUrl": "https://cp", "listenAddr": "0.0.0.0",
    "listenPort": 8080, "heartbeatIntervalSec": 30, "dataDir": "/var/lib/q",
    "logLevel": "debug", "labels": {"rack": "r1"},
    "mcp": {"listen": "0.0.0.0:9744", "path": "/mcp", "tlsCert": "/c.pem", "tlsKey": "/k.pem",
            "endpoint": "https://h:9744/mcp", "streamPath": "/mcp/stream",
            "allowedOrigins": ["https://a"], "auditTrail": "/var/log/a.jsonl",
            "auditArgumentsFor": ["volume.create"], "sessionTtlSec": 600,
            "keepAliveSec": 20, "maxSessions": -1},
    "auth": {"tokenFile": "/etc/q/token", "token": "t"}
  })";
  // The file sets hostname, so the system host name read here does not affect the result.
  auto [cfg, status] = LoadAgent(Write(file), kZfs, false);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(json::Write(cfg.ToJSON()),
            R"({"hostId":"hid","hostname":"h","fqdn":"h.example.test","instanceId":"i",)"
            R"("service":"zfs","controlPlaneUrl":"https://cp","listenAddr":"0.0.0.0",)"
            R"("listenPort":8080,"heartbeatIntervalSec":30,"dataDir":"/var/lib/q","logLevel":"debug",)"
            R"("labels":{"rack":"r1"},"mcp":{"listen":"0.0.0.0:9744","path":"/mcp","tlsCert":"/c.pem",)"
            R"("tlsKey":"/k.pem","endpoint":"https://h:9744/mcp","streamPath":"/mcp/stream",)"
            R"("allowedOrigins":["https://a"],"auditTrail":"/var/log/a.jsonl",)"
            R"("auditArgumentsFor":["volume.create"],"sessionTtlSec":600,"keepAliveSec":20,)"
            R"("maxSessions":-1},"auth":{"tokenFile":"/etc/q/token","token":"t"}})");
}

// The file always exists, so missing_ok true cannot hide any of these errors.
TEST_F(ConfigTest, DecodingErrors) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"empty file", "", "unexpected end of JSON input"},
      {"blank file", " \n", "unexpected end of JSON input"},
      {"truncated", R"({"hostId":"a")", "unexpected end of JSON input"},
      {"not JSON", "hostId = a", "invalid character 'h' looking for beginning of value"},
      {"data after the value", "{} {}", "invalid character '{' after top-level value"},
      {"text for a number", R"({"listenPort":"80"})",
       "json: cannot unmarshal string into field listenPort of type int64"},
      {"fraction for an integer", R"({"mcp":{"maxSessions":1.5}})",
       "json: cannot unmarshal number 1.5 into field maxSessions of type int64"},
      {"number for a text", R"({"hostId":1})",
       "json: cannot unmarshal number into field hostId of type string"},
      {"text for a list", R"({"mcp":{"allowedOrigins":"https://a"}})",
       "json: cannot unmarshal string into field allowedOrigins of type []string"},
      // An element of the wrong type names the element's type.
      {"number in a map", R"({"labels":{"a":1}})",
       "json: cannot unmarshal number into field labels of type string"},
      {"text for a section", R"({"mcp":"x"})",
       "json: cannot unmarshal string into field mcp of type config.MCPConfig"},
      {"list for a section", R"({"auth":[]})",
       "json: cannot unmarshal array into field auth of type config.AuthConfig"},
      {"top-level list", "[]", "json: cannot unmarshal array into config.AgentConfig"},
      {"top-level text", R"("x")", "json: cannot unmarshal string into config.AgentConfig"},
  };
  for (const auto& c : cases) {
    // Checks the exact message, so the error text is part of the contract.
    auto [cfg, status] = LoadAgent(Write(c.file), kZfs, true);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.message(), c.want) << c.name;
  }
}

// The failure comes at listenPort, after hostId has already been decoded.
TEST_F(ConfigTest, FailedLoadReturnsRecordAsFarAsFilled) {
  auto [cfg, status] = LoadAgent(Write(R"({"hostId":"h1","listenPort":"80"})"), kZfs, false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(cfg.host_id, "h1");
  // Service and listen address were set before the file was read, so they survive the failure.
  EXPECT_EQ(cfg.service, "zfs");
  EXPECT_EQ(cfg.mcp.listen, "127.0.0.1:9744");
}

TEST_F(ConfigTest, NormalizeReadsHostNameAfresh) {
  // A default-constructed record has every field empty or zero, so Normalize fills each of its
  // defaults.
  AgentConfig c;
  c.service = "zfs";
  c.Normalize(kZfs.default_port, FakeHostname);
  EXPECT_EQ(c.hostname, "test-host");
  EXPECT_EQ(c.mcp.listen, "127.0.0.1:9744");
  // Normalize has no default for listen_port, so it stays 0.
  EXPECT_EQ(c.listen_port, 0);

  AgentConfig d;
  // An empty default port gives the fallback listen address.
  d.Normalize({}, BrokenHostname);
  EXPECT_EQ(d.hostname, "");
  EXPECT_EQ(d.mcp.listen, "127.0.0.1:9740");
  EXPECT_EQ(d.listen_addr, "127.0.0.1");
  EXPECT_EQ(d.log_level, "info");
  EXPECT_EQ(d.heartbeat_interval_sec, 15);
}

// The default reader must return the same name that gethostname gives.
TEST(SystemHostnameTest, MatchesGethostname) {
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(DefaultAgent().hostname, buf);
}

}  // namespace
}  // namespace config
