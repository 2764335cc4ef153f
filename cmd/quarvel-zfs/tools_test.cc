/*
 * Tests the ZFS tools through the registry, as a client calls them, against the fake shim. Each
 * ToolsTest starts from an empty fake model and cleared environment variables, then builds a
 * runtime with a fixed identity and registers every tool into a fresh registry. Listing tests
 * shape the fake's pools and check the envelopes and items that come back. Change tests open the
 * gate with QUARVEL_ZFS_ALLOW_MUTATIONS and compare the calls the fake recorded. SendTest adds a
 * temporary directory for stream files, and the report tests call ReportResources directly.
 */
#include "cmd/quarvel-zfs/tools.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cmd/quarvel-zfs/listing_tools.h"
#include "cmd/quarvel-zfs/service.h"
#include "hostsys/zfs/listing.h"
#include "hostsys/zfs/shim_fake.h"
#include "types/types.h"

namespace zfsagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fake = zfs::fake;

// The exact text every gated tool answers while mutations are off. Tests compare it with equality,
// so any change to the wording breaks them.
const char kGate[] =
    "hostsys/zfs: mutations disabled (set QUARVEL_ZFS_ALLOW_MUTATIONS=1 only in a disposable VM)";

// Fs sets a mountpoint of "/" plus the name, so "tank/a" mounts at "/tank/a", and leaves kind at
// the fake's default. Vol and Snap set only the kind.
fake::Dataset Fs(const std::string& name) { return fake::Dataset{.name = name, .mountpoint = "/" + name}; }
fake::Dataset Vol(const std::string& name) { return fake::Dataset{.name = name, .kind = "volume"}; }
fake::Dataset Snap(const std::string& name) { return fake::Dataset{.name = name, .kind = "snapshot"}; }

// tank in the library's walk order: snapshots of a dataset follow its
// children's subtrees.
fake::Pool TankPool() {
  // The sizes 1000, 400 and 600 reappear verbatim as sizeBytes, allocBytes and freeBytes in
  // pool.list. The nine datasets give the report's volume count of 9.
  return fake::Pool{.name = "tank",
                    .size = 1000,
                    .allocated = 400,
                    .free = 600,
                    .datasets = {Fs("tank"), Snap("tank@s0"), Fs("tank/a"), Fs("tank/a/b"),
                                 Snap("tank/a@s"), Snap("tank/a/b@s"), Fs("tank/ab"), Vol("tank/v"),
                                 Snap("tank/v@s")}};
}

// Envelopes and items are checked against these values: agentId "hid/zfs/inst", hostId "hid" and
// host "box".
agent::Identity TestIdentity() {
  agent::Identity id;
  id.agent_id = "hid/zfs/inst";
  id.system_id = id.host_id = "hid";
  id.instance_id = "inst";
  id.hostname = "box";
  id.service = "zfs";
  id.version = kVersion;
  return id;
}

// Expects items to be an array of objects, each with a string name.
std::vector<std::string> ItemNames(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& item : answer["items"]) out.push_back(item["name"].get<std::string>());
  return out;
}

// Each test gets its own runtime and registry, so no tool state carries from one test to the next.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the fake and these variables keeps a model or value left by a previous test, or
    // inherited from the shell, from changing the results.
    fake::Reset();
    ::unsetenv("QUARVEL_ZFS_ALLOW_MUTATIONS");
    ::unsetenv("__ZFS_POOL_EXCLUDE");
    ::unsetenv("__ZFS_POOL_RESTRICT");
    // ReportResources is passed in as the runtime's report callback, which is what
    // RefreshResources later runs.
    rt_ = std::make_unique<agentsvc::Runtime>(config::AgentConfig{}, TestIdentity(), ReportResources);
    reg_ = mcp::NewRegistry();
    // Asserting here aborts the test, rather than letting it run against an empty registry.
    ASSERT_TRUE(RegisterTools(*rt_, *reg_).ok());
  }
  // Tests that open the gate set the variable themselves, so it is cleared again before the next
  // test starts.
  void TearDown() override {
    fake::Reset();
    ::unsetenv("QUARVEL_ZFS_ALLOW_MUTATIONS");
  }

  // Uses an empty Context and returns the registry's result untouched, error included.
  base::Result<json::Value> Call(const std::string& name, std::string_view args = "{}") {
    return reg_->CallContext(mcp::Context{}, name, args);
  }
  // On failure this returns a default Value, so the test carries on and its later checks fail
  // instead of dereferencing an error.
  json::Value Ok(const std::string& name, std::string_view args = "{}") {
    auto r = Call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error().message());
    // Round-trip through the wire form, as a client sees it.
    return r.ok() ? json::Parse(json::Write(*r)).value() : json::Value();
  }
  // Returns "" when the call unexpectedly succeeds, so a following comparison with an expected
  // message also fails.
  std::string Err(const std::string& name, std::string_view args = "{}") {
    auto r = Call(name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args;
    return r.ok() ? "" : r.error().message();
  }

  // rt_ is declared before reg_, so reg_ is destroyed first and the runtime outlives the registry
  // whose handlers close over it.
  std::unique_ptr<agentsvc::Runtime> rt_;
  std::shared_ptr<mcp::Registry> reg_;
};

// ------------------------------------------------------------ registration

TEST_F(ToolsTest, ToolsNamesDescriptionsAndSchemasAreExact) {
  // QV_ZFS_TESTDATA is a path prefix from the build. The file is a JSON array with one golden
  // entry per tool.
  auto text = base::ReadFile(QV_ZFS_TESTDATA "/zfs_tools.json");
  ASSERT_TRUE(text.ok()) << text.error().message();
  const json::Value want = json::Parse(*text).value();
  const std::vector<mcp::Tool> tools = reg_->List();
  // Entries are compared by index, so the golden file must list tools in the table's registration
  // order.
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const json::Value& w = want[i];
    // Comparing written text instead of values makes member order count as well as content.
    EXPECT_EQ(json::Write(tools[i].ToJSON()),
              json::Write(json::Value{{"name", w["name"]},
                                      {"description", w["description"]},
                                      {"inputSchema", w["inputSchema"]}}))
        << tools[i].name;
  }
}

// The loop returns once volume.preflight is found and checked, so FAIL is reached only when no
// tool has that name.
TEST_F(ToolsTest, PreflightSchemaOffersTheTwelveActions) {
  for (const auto& t : reg_->List()) {
    if (t.name != "volume.preflight") continue;
    const json::Value& action = (*t.input_schema)["properties"]["action"];
    EXPECT_EQ(json::Write(action["enum"]),
              R"(["list","get","create","clone","promote","rollback","send","receive","delete",)"
              R"("snapshot.create","snapshot.list","snapshot.delete"])");
    EXPECT_EQ(action["default"], "list");
    EXPECT_EQ(json::Write((*t.input_schema)["required"]), R"(["action"])");
    EXPECT_EQ((*t.input_schema)["properties"]["id"]["title"], "volume name");
    return;
  }
  FAIL() << "volume.preflight not registered";
}

// ----------------------------------------------------------------- listings

TEST_F(ToolsTest, PoolListIgnoresArgumentsOfAnyShape) {
  // pool.list ignores its arguments: an object, an array, a number, null and even an empty string
  // all give the same single tank row.
  fake::SetModel({.pools = {TankPool()}});
  for (const char* args : {"{}", R"({"root":"x"})", "[1,2]", "5", "null", ""}) {
    const json::Value v = Ok("pool.list", args);
    EXPECT_EQ(v["kind"], "pool") << args;
    EXPECT_EQ(v["count"], 1) << args;
    EXPECT_EQ(json::Write(v["items"]),
              R"([{"name":"tank","health":"healthy","sizeBytes":1000,"allocBytes":400,)"
              R"("freeBytes":600,"state":"ONLINE"}])");
  }
}

// No model is set, so the host is empty: count is 0 and items is an empty array.
TEST_F(ToolsTest, EnvelopeMembersInOrder) {
  const json::Value v = Ok("pool.list");
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The ten envelope members come in a fixed order, identity first and the payload last.
  EXPECT_THAT(keys, ElementsAre("agent", "systemId", "hostId", "hostname", "agentId", "service",
                                "fetchedAtEpochMs", "kind", "count", "items"));
  EXPECT_EQ(v["agentId"], "hid/zfs/inst");
  EXPECT_EQ(v["service"], "zfs");
  EXPECT_EQ(json::Write(v["items"]), "[]");
  EXPECT_EQ(v["count"], 0);
}

TEST_F(ToolsTest, ListingFailuresComeBackUnchanged) {
  // A failing library init makes every listing return the library's own message with rc=-1.
  fake::FailInit(-1);
  EXPECT_EQ(Err("pool.list"), "zfs: list pools failed (rc=-1)");
  EXPECT_EQ(Err("volume.list"), "zfs: list datasets failed (rc=-1)");
  EXPECT_EQ(Err("volume.get", R"({"id":"tank"})"), "zfs: list datasets failed (rc=-1)");
  EXPECT_EQ(Err("snapshot.list"), "zfs: list datasets failed (rc=-1)");
  // Only the "zfs: " prefix is pinned for dataset.list.
  EXPECT_THAT(Err("dataset.list"), StartsWith("zfs: "));
  // Mutations off: the gate answers before the library is touched.
  EXPECT_EQ(Err("volume.create", R"({"name":"tank/x"})"), kGate);
  // The preflight touches no ZFS state.
  EXPECT_EQ(Ok("volume.preflight")["preflight"]["viable"], true);
}

// A SUSPENDED pool is not read. Its datasets are absent from items, it is listed in unread, and
// complete is false.
TEST_F(ToolsTest, DatasetListWithSuspendedPool) {
  fake::Pool slow{.name = "slow", .state = "SUSPENDED", .datasets = {Fs("slow"), Fs("slow/x")}};
  fake::SetModel({.pools = {TankPool(), slow}});
  // The array argument is ignored. The size of 12 is the ten envelope members plus unread and
  // complete.
  const json::Value v = Ok("dataset.list", "[1]");
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(v["kind"], "dataset");
  // Only tank's filesystems and its volume appear, five of its nine datasets; snapshots are not
  // datasets here.
  EXPECT_THAT(ItemNames(v), ElementsAre("tank", "tank/a", "tank/a/b", "tank/ab", "tank/v"));
  EXPECT_EQ(v["count"], 5);
  ASSERT_EQ(v["unread"].size(), 1u);
  EXPECT_EQ(v["unread"][0]["pool"], "slow");
  EXPECT_EQ(v["unread"][0]["state"], "SUSPENDED");
  EXPECT_EQ(v["complete"], false);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // unread and complete are appended after items, in that order.
  EXPECT_EQ(keys.back(), "complete");
  EXPECT_EQ(keys[keys.size() - 2], "unread");
}

// With no pools at all, unread is an empty array rather than null, and complete is true.
TEST_F(ToolsTest, DatasetListOnEmptyHost) {
  const json::Value v = Ok("dataset.list");
  EXPECT_EQ(json::Write(v["items"]), "[]");
  EXPECT_EQ(json::Write(v["unread"]), "[]");
  EXPECT_EQ(v["complete"], true);
  EXPECT_EQ(v["count"], 0);
}

// DatasetListHandler takes the runtime and a lister function, so a listing can be injected without
// the fake.
TEST(DatasetListHandlerTest, ContradictoryListingIsRefused) {
  agentsvc::Runtime rt(config::AgentConfig{}, TestIdentity(), nullptr);
  struct Case {
    bool complete;
    size_t unread;
    std::string error;
  } cases[] = {
      {true, 2, "dataset.list: the listing contradicts itself (complete=true with 2 unread pools)"},
      {false, 0, "dataset.list: the listing contradicts itself (complete=false with 0 unread pools)"},
      {true, 0, ""},
      {false, 1, ""},
  };
  // complete must be true exactly when unread is empty. Both contradictory pairings are refused,
  // with a message naming both values.
  for (const auto& c : cases) {
    auto h = DatasetListHandler(rt, [&]() -> base::Result<zfs::DatasetListing> {
      zfs::DatasetListing l;
      l.complete = c.complete;
      // resize fills every unread slot with a copy of the same pool entry.
      l.unread.resize(c.unread, zfs::UnreadPool{"p", "SUSPENDED", "d"});
      return l;
    });
    auto r = h("{}");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)["complete"], c.complete);
      EXPECT_EQ((*r)["unread"].size(), c.unread);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // An error from the lister is passed through unchanged, even when the arguments are empty.
  auto failing = DatasetListHandler(rt, []() -> base::Result<zfs::DatasetListing> {
    return base::Error("zfs: boom");
  });
  // An empty argument string is accepted as input to the handler.
  auto r = failing("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "zfs: boom");
}

TEST_F(ToolsTest, VolumeListRootsAndLenientDecoding) {
  fake::SetModel({.pools = {TankPool()}});
  const std::vector<std::string> all = {"tank",       "tank/a",  "tank/a/b", "tank/a@s", "tank/a/b@s",
                                        "tank/ab",    "tank/v",  "tank/v@s", "tank@s0"};
  const std::vector<std::string> under_a = {"tank/a", "tank/a/b", "tank/a@s", "tank/a/b@s"};
  // root is matched case-insensitively ("ROOT"). A wrong type, an array, text that isn't JSON, an
  // empty string or an empty root each list everything instead of failing. "tank/a" excludes
  // "tank/ab", so matching follows dataset boundaries rather than string prefixes, and an unknown
  // root gives no items.
  struct Case {
    std::string args;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"root":"tank/a"})", under_a},
      {R"({"ROOT":"tank/a"})", under_a},
      {R"({"root":5})", all},
      {R"(["tank/a"])", all},
      {"not json", all},
      {"", all},
      {R"({"root":""})", all},
      {R"({"root":"tank/v"})", {"tank/v", "tank/v@s"}},
      {R"({"root":"nope"})", {}},
  };
  for (const auto& c : cases) {
    const json::Value v = Ok("volume.list", c.args);
    EXPECT_THAT(ItemNames(v), ::testing::UnorderedElementsAreArray(c.names)) << c.args;
    EXPECT_EQ(v["count"], c.names.size()) << c.args;
    // items stays an array even when empty, unlike snapshot.list, which leaves it null.
    EXPECT_TRUE(v["items"].is_array()) << c.args;
  }
}

// Every item is stamped with the host's id and name but not the agent id, which appears only in
// the envelope.
TEST_F(ToolsTest, VolumeListStampsEveryRecord) {
  fake::SetModel({.pools = {TankPool()}});
  const json::Value v = Ok("volume.list", R"({"root":"tank/v"})");
  ASSERT_EQ(v["items"].size(), 2u);
  for (const auto& item : v["items"]) {
    EXPECT_EQ(item["hostId"], "hid");
    EXPECT_EQ(item["host"], "box");
    EXPECT_FALSE(item.contains("agentId"));
  }
  EXPECT_EQ(v["kind"], "volume");
}

// volume.get answers a single object in items with count 1, and accepts a snapshot and a pool's
// root dataset as well as a child.
TEST_F(ToolsTest, VolumeGetAnswersOneObject) {
  fake::SetModel({.pools = {TankPool()}});
  for (const char* id : {"tank/a", "tank/a@s", "tank"}) {
    const json::Value v = Ok("volume.get", json::Write(json::Value{{"id", id}}));
    ASSERT_TRUE(v["items"].is_object()) << id;
    EXPECT_EQ(v["items"]["name"], id);
    EXPECT_EQ(v["items"]["hostId"], "hid");
    EXPECT_EQ(v["items"]["host"], "box");
    EXPECT_EQ(v["count"], 1);
    EXPECT_EQ(v["kind"], "volume");
  }
}

// A missing, empty or undecodable-to-empty id means "id required". A space, a trailing slash or
// different case is looked up as written and not found, so lookup is exact; " " gives "not found:
// " with two spaces.
TEST_F(ToolsTest, VolumeGetFailures) {
  fake::SetModel({.pools = {TankPool()}});
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"{}", "id required"},
      {"", "id required"},
      {R"({"id":""})", "id required"},
      {R"({"id":" "})", "not found:  "},
      {R"({"id":"tank/a/"})", "not found: tank/a/"},
      {R"({"id":"TANK/A"})", "not found: TANK/A"},
      {R"({"id":"tank/nope"})", "not found: tank/nope"},
      {R"({"ID":"tank/nope"})", "not found: tank/nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err("volume.get", c.args), c.error) << c.args;
  // Arguments that do not decode fail with the reader's own text.
  EXPECT_THAT(Err("volume.get", R"({"id":5})"), StartsWith("json: cannot unmarshal number"));
  EXPECT_THAT(Err("volume.get", "[1]"), StartsWith("json: cannot unmarshal array"));
  auto r = Call("volume.get", R"({"id":"x"})");
  ASSERT_FALSE(r.ok());
  // The error also carries the kNotFound kind, so callers can test it without matching text.
  EXPECT_TRUE(r.error().Is(kNotFound));
}

// dataset limits the list to that dataset's own snapshots, not its descendants': "tank" yields
// only tank@s0. The key is case-insensitive, and a wrong type or an array lists all four
// snapshots.
TEST_F(ToolsTest, SnapshotList) {
  fake::SetModel({.pools = {TankPool()}});
  struct Case {
    std::string args;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"dataset":"tank"})", {"tank@s0"}},
      {R"({"DATASET":"tank/a"})", {"tank/a@s"}},
      {R"({"dataset":5})", {"tank/a/b@s", "tank/a@s", "tank/v@s", "tank@s0"}},
      {"[]", {"tank/a/b@s", "tank/a@s", "tank/v@s", "tank@s0"}},
  };
  for (const auto& c : cases) {
    const json::Value v = Ok("snapshot.list", c.args);
    EXPECT_THAT(ItemNames(v), ::testing::UnorderedElementsAreArray(c.names)) << c.args;
    EXPECT_EQ(v["count"], c.names.size());
    EXPECT_EQ(v["kind"], "snapshot");
  }
  // None at all: the list was never made.
  const json::Value none = Ok("snapshot.list", R"({"dataset":"tank/ab"})");
  EXPECT_TRUE(none["items"].is_null());
  EXPECT_EQ(none["count"], 0);
}

// A host with no snapshots anywhere also answers null items, but the member is still present.
TEST_F(ToolsTest, SnapshotListOnHostWithoutSnapshots) {
  fake::SetModel({.pools = {fake::Pool{.name = "p", .datasets = {Fs("p"), Fs("p/x")}}}});
  const json::Value v = Ok("snapshot.list");
  EXPECT_TRUE(v.contains("items"));
  EXPECT_TRUE(v["items"].is_null());
  EXPECT_EQ(v["count"], 0);
}

// Every argument, including an unknown action and the malformed "[", gets the same answer. Only
// fetchedAt differs between answers, so it is erased before comparing with the first one.
TEST_F(ToolsTest, PreflightIsAlwaysAllClear) {
  std::string first;
  for (const char* args : {R"({"action":"delete","id":"tank/a"})", R"({"action":"explode"})", "[",
                           "{}"}) {
    json::Value v = Ok("volume.preflight", args);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("agent", "preflight"));
    EXPECT_EQ(v["agent"]["agentId"], "hid/zfs/inst");
    EXPECT_TRUE(v["preflight"].contains("fetchedAt"));
    v["preflight"].erase("fetchedAt");  // the time of the answer
    if (first.empty()) first = json::Write(v["preflight"]);
    EXPECT_EQ(json::Write(v["preflight"]), first) << args;
  }
  EXPECT_THAT(first, HasSubstr(R"("viable":true)"));
}

// --------------------------------------------------- changes and the gate

// Every gated tool with arguments that would otherwise pass.
struct ChangeCase {
  // note is what the accepted task's note must read, the affected name; for snapshot.create,
  // dataset and name join into "tank/a@s1". op and op_args are what the fake records for the
  // library call.
  std::string tool;
  std::string args;
  std::string note;
  std::string op;                 // the fake's record of the library call
  std::vector<std::string> op_args;
};

// The cases pin the mapping from arguments to library calls. rollback joins dataset and snap into
// "tank/a@s", clone passes target before origin, and both delete tools become "destroy". The
// snapshot.delete keys are in mixed case to show that key matching ignores case.
std::vector<ChangeCase> ChangeCases() {
  return {
      {"volume.create", R"({"name":"tank/new"})", "tank/new", "create", {"tank/new"}},
      {"volume.clone", R"({"origin":"tank/a@s","target":"tank/c"})", "tank/c", "clone",
       {"tank/c", "tank/a@s"}},
      {"volume.promote", R"({"id":"tank/a"})", "tank/a", "promote", {"tank/a"}},
      {"volume.rollback", R"({"dataset":"tank/a","snap":"s"})", "tank/a", "rollback",
       {"tank/a", "tank/a@s"}},
      {"volume.delete", R"({"id":"tank/ab"})", "tank/ab", "destroy", {"tank/ab"}},
      {"snapshot.create", R"({"dataset":"tank/a","name":"s1"})", "tank/a@s1", "snap",
       {"tank/a@s1"}},
      {"snapshot.delete", R"({"Dataset":"tank/a","NAME":"s"})", "tank/a@s", "destroy",
       {"tank/a@s"}},
  };
}

TEST_F(ToolsTest, GateRefusesEveryMutationButFirstReadsArguments) {
  fake::SetModel({.pools = {TankPool()}});
  // None of these near-misses opens the gate; the next test opens it with exactly "1".
  for (const char* value : {"", "true", "yes", "01", " 1", "1 "}) {
    ::setenv("QUARVEL_ZFS_ALLOW_MUTATIONS", value, 1);
    for (const auto& c : ChangeCases()) EXPECT_EQ(Err(c.tool, c.args), kGate) << c.tool << value;
    // receive is refused before its source is opened, so a missing file still yields the gate
    // message.
    EXPECT_EQ(Err("volume.receive", R"({"snapshot":"tank/r@1","src":"/nonexistent"})"), kGate);
  }
  ::unsetenv("QUARVEL_ZFS_ALLOW_MUTATIONS");
  // Nothing reached the library while the gate was shut.
  EXPECT_TRUE(fake::Calls().empty());
  // Decoding comes first: these are not the gate's errors.
  EXPECT_EQ(Err("volume.delete", "{}"), "id required");
  EXPECT_EQ(Err("volume.promote", R"({"id":""})"), "id required");
  EXPECT_THAT(Err("volume.create", R"({"name":5})"), StartsWith("json: cannot unmarshal number"));
  EXPECT_THAT(Err("snapshot.create", "[]"), StartsWith("json: cannot unmarshal array"));
  // Malformed JSON gives a decoding error, not the gate's message.
  EXPECT_THAT(Err("volume.clone", "{"), Not(HasSubstr("mutations")));
}

TEST_F(ToolsTest, ChangesAnswerAcceptedTasksWithTheirNotes) {
  fake::SetModel({.pools = {TankPool()}});
  ::setenv("QUARVEL_ZFS_ALLOW_MUTATIONS", "1", 1);
  for (const auto& c : ChangeCases()) {
    // Taken before the call, so startedEpochMs can be checked to be no earlier than this.
    const int64_t before = types::NowEpochMs();
    const size_t calls = fake::Calls().size();
    const json::Value v = Ok(c.tool, c.args);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("agent", "task")) << c.tool;
    EXPECT_EQ(v["agent"]["agentId"], "hid/zfs/inst");
    EXPECT_EQ(v["task"]["action"], c.tool);
    EXPECT_EQ(v["task"]["status"], "accepted");
    EXPECT_EQ(v["task"]["note"], c.note) << c.tool;
    EXPECT_FALSE(v["task"]["id"].get<std::string>().empty());
    EXPECT_GE(v["task"]["startedEpochMs"].get<int64_t>(), before);
    const auto all = fake::Calls();
    // Each accepted change makes exactly one library call.
    ASSERT_EQ(all.size(), calls + 1) << c.tool;
    EXPECT_EQ(all.back().op, c.op) << c.tool;
    EXPECT_EQ(all.back().args, c.op_args) << c.tool;
  }
  // The schema's "required" is not enforced here: the ZFS rule refuses.
  EXPECT_EQ(Err("volume.create", "{}"), "zfs: invalid dataset name");
  // A library failure comes back unchanged, with no task.
  fake::FailChange("promote", 16);
  EXPECT_EQ(Err("volume.promote", R"({"id":"tank/a"})"), "zfs: promote tank/a failed (rc=16)");
}

class SendTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then holds the created directory's
    // path.
    char tmpl[] = "/tmp/zfs-tools-send-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Removes the directory and every stream file written in it.
    std::system(("rm -rf '" + dir_ + "'").c_str());
    ToolsTest::TearDown();
  }
  std::string dir_;
};

TEST_F(SendTest, SendRunsWithMutationsOffAndReceiveReadsTheStream) {
  fake::Pool tank = TankPool();
  // A second snapshot of tank/a, so an incremental send from tank/a@s to tank/a@s2 is possible.
  tank.datasets.push_back(Snap("tank/a@s2"));
  fake::SetModel({.pools = {tank}});
  const std::string full = dir_ + "/full.zfs";
  const std::string incr = dir_ + "/incr.zfs";
  // The gate is shut here, since SetUp unset the variable, yet send is accepted and the fake
  // writes a line naming the snapshot to dest.
  json::Value v = Ok("volume.send", json::Write(json::Value{{"snapshot", "tank/a@s"}, {"dest", full}}));
  EXPECT_EQ(v["task"]["action"], "volume.send");
  EXPECT_EQ(v["task"]["note"], "tank/a@s");
  EXPECT_EQ(v["task"]["status"], "accepted");
  EXPECT_EQ(*base::ReadFile(full), "full stream of tank/a@s\n");

  // Giving from turns the send into an incremental one between the two snapshots.
  v = Ok("volume.send", json::Write(json::Value{{"snapshot", "tank/a@s2"}, {"from", "tank/a@s"}, {"dest", incr}}));
  EXPECT_EQ(*base::ReadFile(incr), "incremental stream tank/a@s -> tank/a@s2\n");

  // receive is gated even though send was not.
  EXPECT_EQ(Err("volume.receive", json::Write(json::Value{{"snapshot", "tank/r@1"}, {"src", full}})),
            kGate);
  ::setenv("QUARVEL_ZFS_ALLOW_MUTATIONS", "1", 1);
  v = Ok("volume.receive", json::Write(json::Value{{"snapshot", "tank/r@1"}, {"src", full}}));
  EXPECT_EQ(v["task"]["action"], "volume.receive");
  EXPECT_EQ(v["task"]["note"], "tank/r@1");
  const auto calls = fake::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "receive");
  // The library gets the target snapshot and the stream's bytes read from src.
  EXPECT_THAT(calls.back().args, ElementsAre("tank/r@1", "full stream of tank/a@s\n"));
}

// The agent's own files, as the framework hands them over in the runtime,
// are never a send's destination.
TEST_F(SendTest, SendNeverWritesTheAgentsOwnFiles) {
  fake::SetModel({.pools = {TankPool()}});
  const std::string trail = dir_ + "/audit.jsonl";
  ASSERT_TRUE(std::ofstream(trail) << "{}\n");
  // The runtime is given the agent's own files, the trail and its key file, which send must refuse
  // to use as a destination.
  agentsvc::Runtime rt(config::AgentConfig{}, TestIdentity(), nullptr, {trail, trail + ".key"});
  auto reg = mcp::NewRegistry();
  ASSERT_TRUE(RegisterTools(rt, *reg).ok());
  auto r = reg->CallContext(mcp::Context{}, "volume.send",
                            json::Write(json::Value{{"snapshot", "tank/a@s"}, {"dest", trail}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "zfs: send destination \"" + trail +
                                     "\" is the agent's own file " + trail +
                                     "; refusing to write it");
  // The refusal happens before any write, so the trail keeps its single line.
  EXPECT_EQ(*base::ReadFile(trail), "{}\n");
}

// --------------------------------------------------------- resource report

TEST_F(ToolsTest, ReportKeepsTheFirstEightNames) {
  // p holds a root, 12 children and 7 root snapshots, 20 datasets. q has none but is still
  // counted, which gives pool 2.
  fake::Pool p{.name = "p"};
  p.datasets.push_back(Fs("p"));
  for (int i = 0; i < 12; ++i) p.datasets.push_back(Fs("p/d" + std::to_string(i)));
  // Snapshots of the root come after its children's subtrees.
  for (int i = 0; i < 7; ++i) p.datasets.push_back(Snap("p@s" + std::to_string(i)));
  fake::Pool q{.name = "q"};
  fake::SetModel({.pools = {p, q}});
  // The library's own walk order supplies the expected first eight names.
  auto all = zfs::ListDatasets("");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 20u);
  std::vector<std::string> first8;
  for (size_t i = 0; i < 8; ++i) first8.push_back((*all)[i].name);

  const agent::ResourceReport r = ReportResources(*rt_);
  // Snapshots are counted under volume, 20 in all, and the snapshot count stays 0.
  EXPECT_EQ(r.counts, (std::map<std::string, int64_t>{{"pool", 2}, {"snapshot", 0}, {"volume", 20}}));
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples.at("volume"), first8);
  // ReportResources leaves the time unset at 0.
  EXPECT_EQ(r.reported_at_epoch_ms, 0);
}

// The samples follow the walk order, where tank@s0 comes ninth; it is left out, while the
// snapshots of tank/a/b, tank/a and tank/v are among the first eight.
TEST_F(ToolsTest, ReportWithSnapshotsAmongTheFirstEight) {
  fake::SetModel({.pools = {TankPool()}});
  EXPECT_EQ(json::Write(ReportResources(*rt_).ToJSON()),
            R"({"counts":{"pool":1,"snapshot":0,"volume":9},"samples":{"volume":["tank","tank/a",)"
            R"("tank/a/b","tank/a/b@s","tank/a@s","tank/ab","tank/v","tank/v@s"]}})");
}

// An empty host and a failed library init give the same all-zero report; the failure itself is not
// surfaced.
TEST_F(ToolsTest, ReportOfEmptyOrUnusableHost) {
  const char* want = R"({"counts":{"pool":0,"snapshot":0,"volume":0},"samples":{"volume":[]}})";
  EXPECT_EQ(json::Write(ReportResources(*rt_).ToJSON()), want);
  fake::FailInit(-1);
  EXPECT_EQ(json::Write(ReportResources(*rt_).ToJSON()), want);
  // Refreshed through the runtime the report lands in the identity.
  EXPECT_EQ(json::Write(rt_->RefreshResources().ToJSON()), want);
  EXPECT_EQ(json::Write(rt_->ID().ToJSON()["resources"]), want);
}

// When a pool's datasets cannot be iterated, the pool is still counted, while volume stays 0 and
// the samples stay empty.
TEST_F(ToolsTest, ReportCountsAPoolWhoseDatasetsCannotBeListed) {
  fake::SetModel({.pools = {TankPool()}, .dataset_iter_failure = 5});
  EXPECT_EQ(json::Write(ReportResources(*rt_).ToJSON()),
            R"({"counts":{"pool":1,"snapshot":0,"volume":0},"samples":{"volume":[]}})");
}

}  // namespace
}  // namespace zfsagent
