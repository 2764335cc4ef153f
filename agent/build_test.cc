/*
 * Tests identity building against a fake Platform. The resolver file, name table, interface
 * addresses and host id file are all controlled by the fixture, and every lookup is recorded with
 * its name and deadline. Table tests cover AdvertiseHostPort, SwapPathSuffix and search-domain
 * parsing. Fixture tests check FQDN guessing order, address matching, endpoint derivation,
 * warnings, and labels. A final test uses the real resolver, checking localhost and deadline
 * handling.
 */
#include "agent/build.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace agent {
namespace {

// Wraps a plain list in a successful Result so that the interface_addrs lambdas have a single
// return type.
base::Result<std::vector<std::string>> Addrs(std::vector<std::string> a) { return a; }

// A platform of fakes: a resolver configuration in a temporary file, a
// scripted name table, fixed interface addresses, a fixed host name, no jail,
// no kernel uuid and no host id file.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp creates a unique, empty resolver file per test; the descriptor is closed at once
    // because WriteResolvConf reopens the file by path.
    char tmpl[] = "/tmp/resolvXXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    resolv_ = tmpl;
    platform_.resolv_conf_file = resolv_;
    // Records every name and deadline in call order, so tests can assert which candidates were
    // tried and that they shared one deadline.
    platform_.lookup_host = [this](Deadline d, const std::string& name)
        -> base::Result<std::vector<std::string>> {
      looked_up_.push_back(name);
      deadlines_.push_back(d);
      auto it = names_.find(name);
      // Unknown names fail with the kErrHostNotFound tag, which ClassifyFqdn maps to
      // kUnresolvable.
      if (it == names_.end()) return base::Error("lookup " + name + ": no such host", &kErrHostNotFound);
      // An empty entry fails without the tag, standing for a time-out that ClassifyFqdn rates
      // kUnverified.
      if (it->second.empty()) return base::Error("lookup " + name + ": i/o timeout");
      return it->second;
    };
    platform_.interface_addrs = [] {
      return Addrs({"127.0.0.1", "::1", "192.0.2.10", "2001:db8::10"});
    };
    platform_.hostname = [] { return std::string("platform-host"); };
    // A failing read_jailed makes InJail false, so DetectHostID takes the host-file path.
    platform_.read_jailed = [] { return base::Result<std::string>(base::Error("no jails")); };
    platform_.read_host_uuid = [] { return base::Result<std::string>(base::Error("no uuid")); };
    // Derived from the unique resolver path, so it is per test; it exists only when a test writes
    // it.
    platform_.host_id_file = resolv_ + ".hostid";
  }
  // Both files are removed, even though the host id file usually was never created.
  void TearDown() override {
    std::remove(resolv_.c_str());
    std::remove(platform_.host_id_file.c_str());
  }
  void WriteResolvConf(const std::string& content) { std::ofstream(resolv_) << content; }

  // Fixes host id and instance id so that no host id probe runs and agent ids are predictable. The
  // FQDN is left blank, so GuessFqdn still runs against the fake resolver.
  IdentityInput Input() {
    IdentityInput in;
    in.service = "zfs";
    in.version = "1.2.3";
    in.host_id = "hid";
    in.hostname = "myhost";
    in.instance_id = "inst";
    in.platform = &platform_;
    return in;
  }

  Platform platform_;
  std::string resolv_;
  // name -> addresses; an empty list stands for a time-out.
  std::map<std::string, std::vector<std::string>> names_;
  std::vector<std::string> looked_up_;
  std::vector<Deadline> deadlines_;
  base::testing::LogCapture log_;
};

TEST(AdvertiseTest, EveryShapeOfListenAddress) {
  struct Case {
    std::string listen, fqdn;
    FQDNConfidence conf;
    std::string host_port, source;
  };
  const std::vector<Case> cases = {
      {":9744", "h.example", kVerified, "h.example:9744", "fqdn"},
      {"0.0.0.0:9744", "h.example", kVerified, "h.example:9744", "fqdn"},
      {"[::]:9744", "h.example", kUnverified, "h.example:9744", "fqdn-unverified"},
      {":9744", "h.example", kUnresolvable, "127.0.0.1:9744", "loopback"},
      {":9744", "myhost", kVerified, "127.0.0.1:9744", "loopback"},          // no dot
      {":9744", "db.localhost", kVerified, "127.0.0.1:9744", "loopback"},    // loopback name
      {":9744", "2001:db8::1.x", kVerified, "[2001:db8::1.x]:9744", "fqdn"},  // colon: bracketed
      {"127.0.0.1:9744", "h.example", kVerified, "127.0.0.1:9744", "loopback"},
      {"localhost:9744", "", kUnresolvable, "localhost:9744", "loopback"},
      {"[::1]:9744", "", kUnresolvable, "[::1]:9744", "loopback"},
      {"192.0.2.10:9744", "h.example", kVerified, "192.0.2.10:9744", "listen"},
      {"h.example:9744", "", kUnresolvable, "h.example:9744", "listen"},
      {"192.0.2.10", "h.example", kVerified, "192.0.2.10", "listen"},  // no port
      {"h.example", "", kUnresolvable, "h.example", "listen"},         // does not split
      {":", "h.example", kVerified, "", ""},
      {"0.0.0.0:", "h.example", kVerified, "", ""},
  };
  for (const auto& c : cases) {
    const Advertised a = AdvertiseHostPort(c.listen, c.fqdn, c.conf);
    EXPECT_EQ(a.host_port, c.host_port) << c.listen << " " << c.fqdn;
    EXPECT_EQ(a.source, c.source) << c.listen << " " << c.fqdn;
  }
}

TEST(SwapPathSuffixTest, Table) {
  struct Case {
    std::string endpoint, want;
  };
  const std::vector<Case> cases = {
      {"http://h.example:9744/mcp/sse", "http://h.example:9744/mcp"},
      {"https://h.example/agent/mcp/sse", "https://h.example/agent/mcp"},
      {"https://h.example", "https://h.example/mcp"},
      {"https://h.example/", "https://h.example/mcp"},
      {"https://h.example/api", ""},
      {"h.example:9744/mcp/sse", "http://h.example:9744/mcp"},
      {"10.0.0.1:9744/mcp/sse", "http://10.0.0.1:9744/mcp"},
      {"https://h.example/mcp/sse?x=1#frag", "https://h.example/mcp"},
      {"https://user:pw@h.example/mcp/sse", "https://user:pw@h.example/mcp"},
      {"https://[2001:db8::1]:443/mcp/sse", "https://[2001:db8::1]:443/mcp"},
      {"h.example:port/mcp/sse", ""},
      {"", ""},
      {"/mcp/sse", ""},
  };
  for (const auto& c : cases) {
    // Every case swaps the default SSE path for the default stream path, matching what
    // BuildIdentity passes with default paths.
    EXPECT_EQ(SwapPathSuffix(c.endpoint, "/mcp/sse", "/mcp"), c.want) << c.endpoint;
  }
  EXPECT_EQ(SwapPathSuffix("https://h.example/mcp/sse", "/mcp/sse", ""), "");  // nothing left
}

TEST_F(BuildTest, SearchDomainsLastLineWins) {
  struct Case {
    std::string conf;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"nameserver 192.0.2.1\n", {}},
      {"search a.example. b.example\n", {"myhost.a.example", "myhost.b.example"}},
      {"search a.example. b.example\ndomain c.example\n", {"myhost.c.example"}},
      {"search a.example b.example\ndomain c.example\nsearch\n", {}},
      {"domain\nsearch a.example\n", {"myhost.a.example"}},             // bare domain ignored
      {"search a.example\ndomain .\n", {}},                            // empty after the dot
      {"# search x.example\nsearch a.example # b.example\n", {"myhost.a.example"}},
      {"search a.example ; b.example\n", {"myhost.a.example"}},
      {"Search a.example\nDOMAIN b.example\n", {}},                     // keywords are exact
      {"search\t. a.example\r\n", {"myhost.a.example"}},
  };
  for (const auto& c : cases) {
    WriteResolvConf(c.conf);
    // The padded host name checks that FqdnCandidates trims before appending domains.
    EXPECT_EQ(FqdnCandidates(platform_, " myhost "), c.candidates) << c.conf;
  }
  WriteResolvConf("search a.example\n");
  // A dotted name ignores the search line and loses only its trailing dot.
  EXPECT_EQ(FqdnCandidates(platform_, "myhost.b.example."),
            std::vector<std::string>{"myhost.b.example"});
  EXPECT_TRUE(FqdnCandidates(platform_, "  ").empty());
  std::remove(resolv_.c_str());
  // Once the file is deleted, the read fails and yields no domains.
  EXPECT_TRUE(ResolvSearchDomains(platform_).empty());
}

TEST_F(BuildTest, GuessTakesFirstVerifiedUnderOneDeadline) {
  WriteResolvConf("search a.example b.example c.example d.example\n");
  names_["myhost.b.example"] = {"198.51.100.7"};          // elsewhere: 1
  names_["myhost.c.example"] = {"::ffff:192.0.2.10"};     // this host, other form: 2
  names_["myhost.d.example"] = {"192.0.2.10"};
  auto [fqdn, conf] = GuessFqdn(platform_, "myhost");
  EXPECT_EQ(fqdn, "myhost.c.example");
  EXPECT_EQ(conf, kVerified);
  // d is never looked up: the first verified candidate ends the loop.
  EXPECT_EQ(looked_up_, (std::vector<std::string>{"myhost.a.example", "myhost.b.example",
                                                   "myhost.c.example"}));
  ASSERT_EQ(deadlines_.size(), 3u);
  EXPECT_EQ(deadlines_[0], deadlines_[2]) << "one deadline for all candidates";
}

TEST_F(BuildTest, GuessPrefersEarliestUnverifiedAndCountsTimeOuts) {
  WriteResolvConf("search a.example b.example c.example\n");
  // b times out and c resolves elsewhere; both rate kUnverified, and the earlier b wins the tie.
  names_["myhost.b.example"] = {};  // time-out: 1
  names_["myhost.c.example"] = {"198.51.100.7"};
  EXPECT_EQ(GuessFqdn(platform_, "myhost"),
            std::make_pair(std::string("myhost.b.example"), kUnverified));

  names_.clear();
  // Every candidate is unknown, so the initial best, the first candidate at kUnresolvable, is
  // returned.
  EXPECT_EQ(GuessFqdn(platform_, "myhost"),
            std::make_pair(std::string("myhost.a.example"), kUnresolvable));

  WriteResolvConf("");
  looked_up_.clear();
  // An empty resolver file yields no candidates, so the bare host name is returned and nothing is
  // looked up.
  EXPECT_EQ(GuessFqdn(platform_, "myhost"), std::make_pair(std::string("myhost"), kUnresolvable));
  EXPECT_TRUE(looked_up_.empty()) << "no candidates, no lookup";
}

TEST_F(BuildTest, LocalAddressComparisonIsByAddress) {
  EXPECT_TRUE(AddrsIncludeLocal(platform_, {"2001:db8:0:0:0:0:0:10"}));
  EXPECT_TRUE(AddrsIncludeLocal(platform_, {"fe80::1%eth0", "not an ip", "::ffff:192.0.2.10"}));
  EXPECT_FALSE(AddrsIncludeLocal(platform_, {"192.0.2.11", "2001:db8::11"}));
  platform_.interface_addrs = [] {
    return base::Result<std::vector<std::string>>(base::Error("no interfaces"));
  };
  // Without an interface list even a loopback address is not treated as local.
  EXPECT_FALSE(AddrsIncludeLocal(platform_, {"127.0.0.1"}));
}

TEST_F(BuildTest, DefaultLoopbackListen) {
  IdentityInput in = Input();
  in.listen = "127.0.0.1:9744";
  // A concrete loopback bind is advertised as is and triggers the first of the two loopback
  // warnings.
  const Identity id = BuildIdentity(in);
  EXPECT_EQ(id.endpoint, "http://127.0.0.1:9744/mcp/sse");
  EXPECT_EQ(id.advertise_source, "loopback");
  EXPECT_EQ(id.mcp_path, "/mcp/sse");
  EXPECT_EQ(id.mcp_stream_path, "/mcp");
  EXPECT_EQ(id.stream_endpoint, "http://127.0.0.1:9744/mcp");
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0],
            "agent: mcp.listen \"127.0.0.1:9744\" accepts connections only from this host, so the "
            "advertised endpoint \"http://127.0.0.1:9744/mcp/sse\" is unreachable from anywhere "
            "else. That is correct for a same-host control plane; if yours is remote, bind a "
            "routable address in mcp.listen (setting mcp.endpoint alone will not help -- the "
            "socket would still be loopback-only).");
}

TEST_F(BuildTest, WildcardWithBareHostnameFallsBackToLoopback) {
  // No search line means no candidates, so the FQDN stays the bare "myhost" and the wildcard falls
  // back to loopback.
  WriteResolvConf("nameserver 192.0.2.1\n");
  IdentityInput in = Input();
  in.listen = ":9744";
  const Identity id = BuildIdentity(in);
  EXPECT_EQ(id.fqdn, "myhost");
  EXPECT_EQ(id.endpoint, "http://127.0.0.1:9744/mcp/sse");
  EXPECT_EQ(id.stream_endpoint, "http://127.0.0.1:9744/mcp");
  EXPECT_EQ(id.advertise_source, "loopback");
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0],
            "agent: advertising \"http://127.0.0.1:9744/mcp/sse\" (from mcp.listen \":9744\"): the "
            "bind is not itself an address and no qualified hostname could be established, so "
            "this falls back to loopback and is reachable only from this host. If the control "
            "plane is remote, set mcp.endpoint to an address it can dial.");
}

TEST_F(BuildTest, WildcardAdvertisesGuessedOrConfiguredFQDN) {
  WriteResolvConf("search a.example\n");
  // The name resolves, but not to a local address, so it is advertised as "fqdn-unverified".
  names_["myhost.a.example"] = {"198.51.100.7"};
  IdentityInput in = Input();
  in.listen = "0.0.0.0:9744";
  Identity id = BuildIdentity(in);
  EXPECT_EQ(id.endpoint, "http://myhost.a.example:9744/mcp/sse");
  EXPECT_EQ(id.advertise_source, "fqdn-unverified");
  EXPECT_EQ(id.stream_endpoint, "http://myhost.a.example:9744/mcp");

  looked_up_.clear();
  // The surrounding spaces check that a configured FQDN is trimmed; it is rated kVerified, so the
  // source becomes "fqdn".
  in.fqdn = " box.example.net ";
  id = BuildIdentity(in);
  EXPECT_TRUE(looked_up_.empty()) << "a configured FQDN is not looked up";
  EXPECT_EQ(id.fqdn, "box.example.net");
  EXPECT_EQ(id.endpoint, "http://box.example.net:9744/mcp/sse");
  EXPECT_EQ(id.advertise_source, "fqdn");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(BuildTest, ConfiguredEndpoints) {
  struct Case {
    std::string endpoint, stream_path, stream_endpoint;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"box.example:9744/mcp/sse", "/mcp", "http://box.example:9744/mcp", false},
      {"https://box.example/mcp/sse?a=1#top", "/mcp", "https://box.example/mcp", false},
      {"https://box.example/mcp", "/mcp", "https://box.example/mcp", false},
      {"https://box.example/api", "", "", true},
  };
  for (const auto& c : cases) {
    log_.Take();
    IdentityInput in = Input();
    // The loopback listen is ignored when an endpoint is configured: the source is "configured",
    // so no loopback warning appears.
    in.listen = "127.0.0.1:9744";
    in.endpoint = c.endpoint;
    const Identity id = BuildIdentity(in);
    EXPECT_EQ(id.endpoint, c.endpoint);
    EXPECT_EQ(id.advertise_source, "configured");
    EXPECT_EQ(id.mcp_stream_path, c.stream_path) << c.endpoint;
    EXPECT_EQ(id.stream_endpoint, c.stream_endpoint) << c.endpoint;
    if (c.warns) {
      ASSERT_EQ(log_.Lines().size(), 1u);
      EXPECT_EQ(log_.Lines()[0],
                "agent: mcp.endpoint \"https://box.example/api\" does not end in mcp.path "
                "\"/mcp/sse\", so the Streamable HTTP endpoint cannot be derived. It is served but "
                "will not be advertised; set mcp.endpoint to the /mcp/sse URL or point it directly "
                "at \"/mcp\".");
    } else {
      const auto lines = log_.Lines();
      EXPECT_TRUE(lines.empty()) << c.endpoint << ": " << (lines.empty() ? "" : lines[0]);
    }
  }
}

TEST_F(BuildTest, StreamPathDerivation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/mcp"}, {"/sse", "/mcp"}, {"/x/sse", "/x"}, {"/rpc", "/mcp"}, {"/mcp/sse", "/mcp"},
  };
  for (const auto& [path, want] : cases) {
    IdentityInput in = Input();
    in.mcp_path = path;
    EXPECT_EQ(BuildIdentity(in).mcp_stream_path, want) << path;
  }
  IdentityInput in = Input();
  in.stream_path = "/stream";
  // An explicit stream path is used as given, without derivation.
  EXPECT_EQ(BuildIdentity(in).mcp_stream_path, "/stream");
}

TEST_F(BuildTest, IdentityFieldsAndLabels) {
  std::map<std::string, std::string> labels = {{"systemId", "other"}, {"rack", "r1"}};
  IdentityInput in = Input();
  in.host_id = "  hid  ";
  // A blank instance id makes BuildIdentity generate one; only its length is checked here, along
  // with its place in the agent id.
  in.instance_id = "";
  in.labels = &labels;
  in.capabilities = {"volume.list", "volume.get"};
  in.resource_kinds = {"volume", "snapshot", "pool"};
  const Identity id = BuildIdentity(in);
  EXPECT_EQ(id.host_id, "hid");
  EXPECT_EQ(id.system_id, "hid");
  EXPECT_EQ(id.instance_id.size(), 28u);
  EXPECT_EQ(id.agent_id, "hid/zfs/" + id.instance_id);
  EXPECT_EQ(id.pid, getpid());
  EXPECT_GT(id.started_at_epoch_ms, 0);
  // The three agent.* capabilities come first, followed by the configured ones in order.
  EXPECT_EQ(*id.capabilities, (std::vector<std::string>{"agent.ping", "agent.health",
                                                         "agent.heartbeat", "volume.list",
                                                         "volume.get"}));
  EXPECT_EQ(*id.resource_kinds, (std::vector<std::string>{"volume", "snapshot", "pool"}));
  const std::map<std::string, std::string> want = {
      {"systemId", "hid"}, {"hostId", "hid"}, {"rack", "r1"}};
  EXPECT_EQ(*id.labels, want);
  // The pointer in IdentityInput is written through, so the caller's map also gains both ids and
  // loses its old systemId.
  EXPECT_EQ(labels, want) << "the configuration's own map gains the entries";
  EXPECT_TRUE(id.endpoint.empty());
  EXPECT_TRUE(id.advertise_source.empty());
  EXPECT_TRUE(id.stream_endpoint.empty());

  in.labels = nullptr;
  EXPECT_EQ(*BuildIdentity(in).labels,
            (std::map<std::string, std::string>{{"systemId", "hid"}, {"hostId", "hid"}}));

  // A service without resource kinds leaves them absent, not empty.
  in.resource_kinds.clear();
  in.capabilities.clear();
  const Identity bare = BuildIdentity(in);
  EXPECT_FALSE(bare.resource_kinds.has_value());
  // With no configured capabilities, only the three default ones remain.
  EXPECT_EQ(bare.capabilities->size(), 3u);
}

TEST_F(BuildTest, BlankHostnameAndHostIDComeFromThePlatform) {
  // A host id file is written and jails are off, so DetectHostID reads the trimmed file content.
  std::ofstream(platform_.host_id_file) << "file-id\n";
  WriteResolvConf("search a.example\n");
  IdentityInput in = Input();
  in.hostname = " ";
  in.host_id = "";
  const Identity id = BuildIdentity(in);
  EXPECT_EQ(id.hostname, "platform-host");
  EXPECT_EQ(id.host_id, "file-id");
  // The guess uses the platform's host name, proving that the blank input was replaced before
  // candidates were built.
  EXPECT_EQ(looked_up_, std::vector<std::string>{"platform-host.a.example"});
}

TEST(AgentIDTest, BlankIdsStandIn) {
  EXPECT_EQ(BuildAgentID(" h ", "zfs", " i "), "h/zfs/i");
  EXPECT_EQ(BuildAgentID("", "zfs", "\t"), "unknown-system/zfs/unknown-instance");
}

TEST(RealLookupTest, HostsFileAndDeadline) {
  auto far = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto local = RealLookupHost(far, "localhost");
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_TRUE(std::any_of(local->begin(), local->end(),
                          [](const std::string& a) { return a == "127.0.0.1" || a == "::1"; }));

  // A deadline already passed must fail as a time-out, not as "not found", so it rates kUnverified
  // rather than kUnresolvable.
  auto past = RealLookupHost(std::chrono::steady_clock::now(), "example.invalid");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "lookup example.invalid: i/o timeout");
  EXPECT_FALSE(past.error().Is(kErrHostNotFound));

  const auto start = std::chrono::steady_clock::now();
  auto r = RealLookupHost(start + std::chrono::milliseconds(300), "nothing-here.invalid");
  EXPECT_FALSE(r.ok());
  // The 300 ms deadline must cut the lookup short; the bound is loose enough to tolerate a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace agent
