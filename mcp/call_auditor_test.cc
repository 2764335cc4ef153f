/*
 * Runs tools/call requests through a Dispatcher built with a CallAuditor over a real trail file in
 * a scratch directory, then reads the file back to check each record's fixed fields, argument
 * summary, digest, actor, failure reason and hash chain. The fixture rebuilds the dispatcher
 * whenever the trail is opened or closed, because the auditor holds its sink as a const member set
 * at construction. The rule tests call IsSensitive, OptedIn and Redact directly. The last tests
 * check that parallel calls still form one chain, and that waiting for tool calls returns only
 * after the running call's record is written.
 */
#include "mcp/call_auditor.h"

#include <errno.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "audit/sink.h"
#include "audit/testutil.h"
#include "base/file.h"
#include "base/testutil.h"
#include "base/signal.h"
#include "mcp/dispatcher.h"
#include "mcp/options.h"

namespace mcp {
namespace {

using audit::testing::CheckChain;
using audit::testing::Lines;
using audit::testing::ReadAll;
using audit::testing::ScratchDir;

// The error every "fail" tool returns; its count in the trail shows that only the opted-in tool's
// record carries it.
constexpr char kHandlerError[] = "dataset tank/vault: key file /etc/zfs/vault.key unreadable";

// A parse failure is reported but still returns an empty value, so the test carries on to its
// other checks.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The method switch with a real trail in a scratch directory; "echo" answers its raw
// arguments, "fail" fails, and "full.echo"/"full.fail" do the same with
// their arguments and errors recorded in full.
class AuditCall : public ::testing::Test {
 protected:
  // Rebuild runs while sink_ is still null, so until OpenTrail every call records nothing; the
  // no-trail test relies on this.
  void SetUp() override {
    auto reg = NewRegistry();
    // Each name is registered bare and with "full.", and only the "full." names appear in the
    // opt-in list passed in Rebuild.
    for (std::string prefix : {"", "full."}) {
      reg->Register(Tool{prefix + "echo", "", std::nullopt},
                    [](std::string_view raw) -> base::Result<json::Value> {
                      return json::Value(std::string(raw));
                    });
      reg->Register(Tool{prefix + "fail", "", std::nullopt},
                    [](std::string_view) -> base::Result<json::Value> {
                      return base::Error(kHandlerError);
                    });
    }
    reg->Register(Tool{"full.garbled", "", std::nullopt},
                  [](std::string_view) -> base::Result<json::Value> {
                    // These two bytes are not valid UTF-8, so the recorded reason must have them
                    // replaced; the expectation after the broken-characters test shows two U+FFFD.
                    return base::Error("no dataset tank/\xff\xfe here");
                  });
    registry_ = reg;
    Rebuild();
    trail_ = dir_ / "audit/trail.jsonl";
  }

  // FileOps lets a test inject failing writes; the rebuild is needed because an existing auditor
  // cannot take the new sink.
  void OpenTrail(std::optional<audit::FileOps> ops = std::nullopt) {
    auto sink = ops ? audit::Open(trail_, *ops) : audit::Open(trail_);
    ASSERT_TRUE(sink.ok()) << sink.error().message();
    sink_ = std::move(*sink);
    Rebuild();
  }
  // Closes the trail; later calls record nothing until it is opened again.
  base::Status CloseTrail() {
    // The sink is reset after closing so that the following Rebuild gives an auditor with no
    // trail.
    base::Status st = sink_->Close();
    sink_.reset();
    Rebuild();
    return st;
  }
  // The dispatcher over the current trail, as a server built with it has.
  void Rebuild() {
    // "full.missing" is in the opt-in list although it is never registered, so a denied call of
    // that name records its reason in full; the address must match "where" in every record.
    dispatcher_ = std::make_unique<Dispatcher>(
        registry_, ServerOptions().server_info,
        CallAuditor(sink_, {"full.echo", "full.fail", "full.missing", "full.garbled"},
                    "0.0.0.0:9744"));
  }

  // The encoded answer to a tools/call of the tool; args is the raw
  // "arguments" text or nullopt for none.
  std::string Call(std::string_view tool, std::optional<std::string_view> args,
                   const Context& ctx = Context{}) {
    // The name is encoded, but args are pasted as raw text, so a test controls the exact bytes the
    // digest covers.
    std::string params = "{\"name\":" + json::Write(json::Value(std::string(tool)));
    if (args) params += ",\"arguments\":" + std::string(*args);
    params += "}";
    auto enc = EncodeResponse(
        dispatcher_->Dispatch(ctx, RPCRequest{"2.0", "1", "tools/call", params}, kLatestProtocol));
    EXPECT_TRUE(enc.ok());
    return enc.ok() ? *enc : "";
  }

  // Rereads the whole file each time; the tests expect no lines when nothing was written.
  std::vector<std::string> TrailLines() { return Lines(ReadAll(trail_)); }
  json::Value LastRecord() {
    auto lines = TrailLines();
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? json::Value() : J(lines.back());
  }
  // Asks the open sink itself for the digest, so expectations never depend on how the digest is
  // computed.
  std::string Digest(std::string_view raw) { return sink_->Digest(raw); }
  std::vector<std::string> TakeLog() { return log_.Take(); }

  base::testing::LogCapture log_;
  ScratchDir dir_;
  std::string trail_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<audit::Sink> sink_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Each call that names a tool gives one record. "why" appears on the failed and denied calls, and
// "after" only on the two calls that carried arguments.
TEST_F(AuditCall, OneRecordPerCallWithEveryFixedField) {
  OpenTrail();
  Context ctx = WithCaller(Context{}, Caller{"ops-7", "9f86d081", "192.0.2.7"});
  Call("echo", R"({"pool":"tank"})", ctx);
  Call("fail", "{}", ctx);
  Call("nope", std::nullopt, ctx);
  // Not audited: no name.
  dispatcher_->Dispatch(ctx, RPCRequest{"2.0", "2", "tools/call", R"({"arguments":{}})"},
                        kLatestProtocol);

  auto lines = TrailLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(CheckChain(lines), "");
  const char* want[][2] = {{"echo", "success"}, {"fail", "failure"}, {"nope", "denied"}};
  for (size_t i = 0; i < 3; ++i) {
    json::Value r = J(lines[i]);
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(r["action"], want[i][0]);
    EXPECT_EQ(r["target"], J(std::string(R"({"kind":"tool","id":")") + want[i][0] + "\"}"));
    EXPECT_EQ(r["result"], want[i][1]);
    EXPECT_EQ(r["actor"], J(R"({"apiKeyId":"ops-7","serviceName":"bearer-token","sourceIp":"192.0.2.7"})"));
    EXPECT_EQ(r["where"], "0.0.0.0:9744");  // the configured address
    EXPECT_EQ(r["tsEpochMs"], r["recordedEpochMs"]);
    EXPECT_FALSE(r["id"].get<std::string>().empty());
    EXPECT_EQ(r["legalHold"], false);
    for (const char* absent : {"before", "signatureKey", "retentionUntil"}) {
      EXPECT_FALSE(r.contains(absent)) << absent;
    }
    EXPECT_EQ(r.contains("why"), i > 0);
    EXPECT_EQ(r.contains("after"), i < 2);
  }
  EXPECT_TRUE(TakeLog().empty());
}

// No trail is ever opened, so the answer must be the plain tool result and nothing may be logged.
TEST_F(AuditCall, NoTrailWritesAndLogsNothing) {
  EXPECT_EQ(Call("echo", "{}"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"{}\""}]}})");
  Call("fail", "{}");
  Call("nope", "{}");
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_TRUE(TrailLines().empty());
}

// The keys k169 down to k100 are written into the text in descending order and put in front of
// sorted_keys, which therefore ascends from k100. The summary must list k100 to k163 (64 keys) and
// report 70 - 64 = 6 omitted.
TEST_F(AuditCall, SummaryOfArguments) {
  OpenTrail();
  std::string seventy = "{";
  std::vector<std::string> sorted_keys;
  for (int i = 69; i >= 0; --i) {
    std::string k = "k" + std::to_string(100 + i);
    sorted_keys.insert(sorted_keys.begin(), k);
    seventy += (i == 69 ? "\"" : ",\"") + k + "\":" + std::to_string(i);
  }
  seventy += "}";
  json::Value first64 = json::Array();
  for (size_t i = 0; i < 64; ++i) first64.push_back(sorted_keys[i]);

  // 128 bytes is at the limit and kept whole; 129 is cut to 128 bytes and gets "...".
  const std::string k128(128, 'k'), k129(129, 'k');
  // 'a' and 64 two-byte characters: the cut at 128 bytes splits the last one.
  std::string split = "a";
  for (int i = 0; i < 64; ++i) split += "\xc3\xa9";
  std::string split_cut = "a";
  for (int i = 0; i < 63; ++i) split_cut += "\xc3\xa9";
  split_cut += "\xef\xbf\xbd...";  // U+FFFD in the place of the lone byte

  struct Case {
    std::string tool;
    std::optional<std::string> args;
    std::string want_rest;  // the summary's members beside "argsDigest", as JSON
  } cases[] = {
      {"echo", std::nullopt, ""},
      {"echo", "{}", R"({"argumentKeys":[]})"},
      {"echo", "null", R"({"argumentKeys":[]})"},
      {"echo", "[1,{\"password\":2}]", "{}"},
      {"echo", "\"text\"", "{}"},
      {"echo", "42", "{}"},
      {"echo", R"({"zeta":{"password":"hunter2"},"Alpha":1,"beta":[],"zeta":2})",
       R"({"argumentKeys":["Alpha","beta","zeta"]})"},
      {"echo", "{\"" + k128 + "\":1,\"" + k129 + "\":2}",
       R"({"argumentKeys":[")" + k128 + "\",\"" + k128 + "...\"]}"},
      {"echo", "{\"" + split + "\":1}", R"({"argumentKeys":[")" + split_cut + "\"]}"},
      {"echo", seventy,
       R"({"argumentKeys":)" + json::Write(first64) + R"(,"argumentKeysOmitted":6})"},
      {"full.echo", "null", R"({"arguments":null})"},
      {"full.echo", "{}", R"({"arguments":{}})"},
      {"full.echo", R"(["token",{"Api-Key":"k"}])", R"({"arguments":["token",{"Api-Key":"[redacted]"}]})"},
      // Numbers are carried as 64-bit floats and written anew.
      {"full.echo", R"({"big":9007199254740993,"one":1.0,"e":1E2})",
       R"({"arguments":{"big":9007199254740992,"e":100,"one":1}})"},
      {"full.echo", R"({"name":"tank/vol1","auth":{"user":"ops","password":"hunter2"},)"
                    R"("items":[{"token":{"nested":"s3cr3t"},"id":1},"password=hunter2"]})",
       R"({"arguments":{"auth":{"password":"[redacted]","user":"ops"},)"
       R"("items":[{"id":1,"token":"[redacted]"},"password=hunter2"],"name":"tank/vol1"}})"},
  };
  // Every case, including the one without arguments, must add exactly one record.
  size_t written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.value_or("<absent>"));
    Call(c.tool, c.args);
    auto lines = TrailLines();
    ASSERT_EQ(lines.size(), ++written);
    json::Value r = J(lines.back());
    if (!c.args) {
      EXPECT_FALSE(r.contains("after"));
      continue;
    }
    json::Value want = J(c.want_rest);
    want["argsDigest"] = Digest(*c.args);
    // Both sides are key-sorted before writing, so member order cannot make them differ.
    EXPECT_EQ(json::Write(json::SortedKeys(r["after"])), json::Write(json::SortedKeys(want)));
  }
  EXPECT_EQ(CheckChain(TrailLines()), "");
  EXPECT_TRUE(TakeLog().empty());
}

// A key cut inside a character, or an error text that is not UTF-8, must not
// leave a last record that fails its own hash when the trail is reopened.
TEST_F(AuditCall, RecordsWithBrokenCharactersStillVerify) {
  // Each case opens the same file anew, writes one record, closes it and reopens it, so the open
  // itself checks the last record written.
  std::string split = "a";
  for (int i = 0; i < 64; ++i) split += "\xc3\xa9";
  for (auto [tool, args] : {std::pair<std::string, std::string>{"echo", "{\"" + split + "\":1}"},
                            {"full.garbled", "{}"}}) {
    SCOPED_TRACE(tool);
    OpenTrail();
    Call(tool, args);
    ASSERT_TRUE(CloseTrail().ok());
    auto reopened = audit::Open(trail_);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    EXPECT_EQ(CheckChain(TrailLines()), "");
  }
  // The last record comes from full.garbled, whose two invalid bytes each became U+FFFD.
  EXPECT_EQ(LastRecord()["why"], "no dataset tank/\ufffd\ufffd here");
}

// A negative zero in recorded arguments keeps its sign, and the record still
// verifies when the trail is opened again.
TEST_F(AuditCall, NegativeZeroArgumentsReopen) {
  // -1e-400 is below the smallest double and reads as negative zero; every case expects "-0" in
  // the written text.
  struct Case {
    std::string args, recorded;
  } cases[] = {
      {R"({"x":-0.0})", R"({"x":-0})"},
      {R"({"x":[-0.0]})", R"({"x":[-0]})"},
      {R"({"y":-1e-400})", R"({"y":-0})"},
      {R"({"x":-0})", R"({"x":-0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    OpenTrail();
    Call("full.echo", c.args);
    ASSERT_TRUE(CloseTrail().ok());
    // The raw line is searched instead of comparing parsed values, since -0 and 0 compare equal as
    // numbers.
    EXPECT_NE(TrailLines().back().find("\"arguments\":" + c.recorded + "}"), std::string::npos)
        << TrailLines().back();
    auto reopened = audit::Open(trail_);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    EXPECT_EQ(CheckChain(TrailLines()), "");
  }
}

// Four texts with the same members in a different order or spacing must give four different
// digests but the same key list.
TEST_F(AuditCall, DigestCoversTheArgumentsAsSent) {
  OpenTrail();
  const std::string variants[] = {R"({"a":1,"b":2})", R"({"b":2,"a":1})", R"({ "a": 1, "b": 2 })",
                                  "{\"a\":1,\n\t\"b\":2}"};
  std::set<std::string> digests;
  for (const auto& raw : variants) {
    Call("echo", raw);
    json::Value after = LastRecord()["after"];
    EXPECT_EQ(after["argsDigest"], Digest(raw)) << raw;
    EXPECT_EQ(after["argumentKeys"], J(R"(["a","b"])"));
    digests.insert(after["argsDigest"].get<std::string>());
  }
  EXPECT_EQ(digests.size(), std::size(variants));
  // The four bytes null, not the {} the registry hands the handler.
  Call("full.echo", "null");
  EXPECT_EQ(LastRecord()["after"]["argsDigest"], Digest("null"));
  EXPECT_NE(Digest("null"), Digest("{}"));
}

// frame is the 10 bytes without padding, so raw is exactly size bytes: 65536 is at kMaxAuditedArgs
// and recorded, while 65537 is replaced by the omission note. The digest still covers the full
// text in both cases.
TEST_F(AuditCall, OptedInArgumentsUpTo65536Bytes) {
  OpenTrail();
  const std::string frame = R"({"pad":""})";
  for (size_t size : {size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(size);
    std::string raw = R"({"pad":")" + std::string(size - frame.size(), 'x') + "\"}";
    ASSERT_EQ(raw.size(), size);
    Call("full.echo", raw);
    json::Value after = LastRecord()["after"];
    EXPECT_EQ(after["argsDigest"], Digest(raw));
    if (size == 65536) {
      EXPECT_EQ(after["arguments"], J(raw));
      EXPECT_FALSE(after.contains("argumentsOmitted"));
    } else {
      EXPECT_FALSE(after.contains("arguments"));
      EXPECT_EQ(after["argumentsOmitted"], "65537 bytes, over the 65536 limit");
    }
    // Tools not opted in list the keys whatever the size.
    Call("echo", raw);
    EXPECT_EQ(LastRecord()["after"]["argumentKeys"], J(R"(["pad"])"));
  }
}

// "Full.missing" differs from the opted-in "full.missing" only in case, so its reason stays
// hidden. The client's answer never changes with the opt-in.
TEST_F(AuditCall, WhyOfDeniedAndFailedCalls) {
  OpenTrail();
  struct Case {
    std::string tool, want_result, want_why;
  } cases[] = {
      {"missing", "denied", "failed; see the service log for the reason"},
      {"full.missing", "denied", "unknown tool"},
      {"Full.missing", "denied", "failed; see the service log for the reason"},
      {"fail", "failure", "failed; see the service log for the reason"},
      {"full.fail", "failure", kHandlerError},
      {"echo", "success", ""},
      {"full.echo", "success", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string answer = Call(c.tool, "{}");
    json::Value r = LastRecord();
    EXPECT_EQ(r["result"], c.want_result);
    if (c.want_why.empty()) {
      EXPECT_FALSE(r.contains("why"));
    } else {
      EXPECT_EQ(r["why"], c.want_why);
    }
    // The client's answer is the same as without a trail.
    if (c.want_result == "denied") {
      EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: )" +
                            c.tool + "\"}}");
    } else if (c.want_result == "failure") {
      EXPECT_NE(answer.find(kHandlerError), std::string::npos) << answer;
    }
  }
  // The error of the tool that is not opted in is in neither the trail (one
  // record of it) nor the log.
  const std::string trail = ReadAll(trail_);
  // Starting each search one byte past the last match counts every occurrence; only full.fail's
  // record may hold the text.
  size_t count = 0;
  for (size_t at = trail.find(kHandlerError); at != std::string::npos;
       at = trail.find(kHandlerError, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(TakeLog().empty());
}

// The first call writes normally; the second write fails, and the trail then refuses every later
// write although the disk works again. Each call logs the same cause, and the file keeps its
// single record.
TEST_F(AuditCall, PoisonedTrailLogsEveryCallAndAnswersNormally) {
  std::atomic<bool> fail_writes{false};
  audit::FileOps ops;
  // errno is set to EIO so that the logged cause matches ErrnoText(EIO).
  ops.write = [&](int fd, const void* buf, size_t n) -> ssize_t {
    if (fail_writes) {
      errno = EIO;
      return -1;
    }
    return ::write(fd, buf, n);
  };
  ops.fsync = [](int fd) { return ::fsync(fd); };
  OpenTrail(ops);

  const std::string ok_answer = Call("echo", R"({"a":1})");
  ASSERT_EQ(TrailLines().size(), 1u);
  fail_writes = true;
  Call("echo", "{}");   // this write fails and poisons the trail
  fail_writes = false;  // the disk is back, the trail stays poisoned

  const std::string cause = "audit: trail may be truncated after a failed write: write " + trail_ +
                            ": " + base::ErrnoText(EIO);
  EXPECT_EQ(Call("echo", R"({"a":1})"), ok_answer);
  EXPECT_NE(Call("fail", "{}").find(kHandlerError), std::string::npos);
  EXPECT_NE(Call("nope", std::nullopt).find("Unknown tool: nope"), std::string::npos);

  std::vector<std::string> want;
  // One log line for the call whose write failed, then one for each of the three later calls.
  for (const char* tool : {"echo", "echo", "fail", "nope"}) {
    want.push_back(std::string("mcp: AUDIT WRITE FAILED for ") + tool + ": " + cause);
  }
  EXPECT_EQ(TakeLog(), want);
  EXPECT_EQ(TrailLines().size(), 1u);
}

// The agent name wins over the certificate and the token, and is expected trimmed; the certificate
// wins over the token. Either way sourceIp still comes from the caller. The third Peer field is
// what appears as apiKeyId, and an empty common name leaves serviceName out.
TEST_F(AuditCall, Actor) {
  OpenTrail();
  Peer cert{"ops-console", "42", "ab12cd34", "Ops CA", {}};
  Peer bare{"", "43", "ef56", "Ops CA", {}};
  Context with_token = WithCaller(Context{}, Caller{"ops-7", "9f86d081", "192.0.2.7"});
  struct Case {
    std::string name;
    Context ctx;
    std::string want;
  } cases[] = {
      {"token id", with_token,
       R"({"apiKeyId":"ops-7","serviceName":"bearer-token","sourceIp":"192.0.2.7"})"},
      {"fingerprint", WithCaller(Context{}, Caller{"", "9f86d081", "2001:db8::1"}),
       R"({"apiKeyId":"fp:9f86d081","serviceName":"bearer-token","sourceIp":"2001:db8::1"})"},
      {"no credential", WithCaller(Context{}, Caller{"", "", "192.0.2.8"}),
       R"({"serviceName":"unidentified","sourceIp":"192.0.2.8"})"},
      {"no remote address", WithCaller(Context{}, Caller{"ops-7", "", ""}),
       R"({"apiKeyId":"ops-7","serviceName":"bearer-token"})"},
      {"no caller", Context{}, R"({"serviceName":"unidentified"})"},
      {"agent name", WithAgent(WithPeer(with_token, cert), " builder-3 "),
       R"({"apiKeyId":"builder-3","serviceName":"agent","sourceIp":"192.0.2.7"})"},
      {"certificate", WithPeer(with_token, cert),
       R"({"apiKeyId":"ab12cd34","serviceName":"ops-console","sourceIp":"192.0.2.7"})"},
      {"certificate without a common name", WithPeer(Context{}, bare), R"({"apiKeyId":"ef56"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without arguments, so only the actor of each record matters.
    Call("echo", std::nullopt, c.ctx);
    EXPECT_EQ(json::Write(LastRecord()["actor"]), json::Write(J(c.want)));
  }
}

// Matching is by substring, so "tokens" and "secretary" match. Only "-" is removed, so "api key"
// and "api.key" do not. A bad byte at the edge leaves the word whole, but one inside splits it. Ö
// and fullwidth letters lower-case outside ASCII and never match.
TEST(AuditCallRules, SensitiveKeys) {
  struct Case {
    std::string key;
    bool want;
  } cases[] = {
      {"apiKey", true}, {"X-Api-Key", true}, {"private-key", true}, {"db_password_file", true},
      {"tokens", true}, {"secretary", true}, {"PASSWD", true}, {"Pass-Phrase", true},
      {"client_credentials", true}, {"API_KEY", true}, {"private_key", true},
      {"p-a-s-s-w-o-r-d", true},
      // Unicode lower-casing: the Kelvin sign is a k, capital I with a dot an i.
      {"TO\u212aEN", true}, {"PR\u0130VATEKEY", true},
      {"\xffpassword", true},  // invalid UTF-8 beside the word does not hide it
      {"pass", false}, {"key", false}, {"api key", false}, {"api.key", false}, {"", false},
      {"PASSW\u00d6RD", false}, {"pass\xffword", false}, {"\uff34\uff2f\uff2b\uff25\uff2e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitive(c.key), c.want) << c.key;
}

// "snapshot.*" is compared as plain text, not as a pattern.
TEST(AuditCallRules, OptedInIsAnExactName) {
  const std::vector<std::string> list = {"volume.create", "snapshot.*"};
  EXPECT_TRUE(OptedIn(list, "volume.create"));
  for (const char* no : {"Volume.create", " volume.create", "volume.create ", "volume",
                         "snapshot.create", ""}) {
    EXPECT_FALSE(OptedIn(list, no)) << no;
  }
  EXPECT_FALSE(OptedIn({}, "volume.create"));
}

// A sensitive key's value is replaced whole even when it is an object or null. Strings are kept,
// including a top-level "password", because only object keys are checked.
TEST(AuditCallRules, RedactReplacesWholeValuesAndKeepsTheRest) {
  json::Value in = J(R"({"Secret":{"a":[1,2]},"list":[[{"passwd":null}],"token"],"n":1.5,"t":true})");
  EXPECT_EQ(json::Write(Redact(in)),
            R"({"Secret":"[redacted]","list":[[{"passwd":"[redacted]"}],"token"],"n":1.5,"t":true})");
  EXPECT_EQ(Redact(J("\"password\"")), J("\"password\""));
}

// 8 threads × 40 calls must give 320 records that still verify as one chain, with no lock taken
// here.
TEST_F(AuditCall, ConcurrentCallsMakeOneChain) {
  OpenTrail();
  constexpr int kThreads = 8, kCalls = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Context ctx = WithCaller(Context{}, Caller{"ops-" + std::to_string(t), "", "192.0.2.1"});
      for (int i = 0; i < kCalls; ++i) Call(i % 2 ? "echo" : "full.fail", R"({"token":"x"})", ctx);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = TrailLines();
  EXPECT_EQ(lines.size(), size_t{kThreads * kCalls});
  EXPECT_EQ(CheckChain(lines), "");
}

// The slow handler signals entry and then blocks until released. After RefuseToolCalls, even an
// unknown tool is refused with -32000 and no record.
TEST_F(AuditCall, ShutDownRefusesNewCallsAndWaitsForRunningOnes) {
  OpenTrail();
  base::Signal entered, release;
  registry_->Register(Tool{"slow", "", std::nullopt},
                        [&](std::string_view) -> base::Result<json::Value> {
                          entered.Raise();
                          release.Wait();
                          return json::Value("done");
                        });
  std::thread slow([&] { Call("slow", "{}"); });
  entered.Wait();
  dispatcher_->RefuseToolCalls();
  // No tool starts once the shut-down has begun, and nothing is recorded.
  EXPECT_EQ(Call("echo", "{}"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"mcp: server is shutting down"}})");
  EXPECT_EQ(Call("nope", "{}"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"mcp: server is shutting down"}})");

  std::atomic<bool> drained{false};
  std::thread waiter([&] {
    dispatcher_->WaitForToolCalls();
    drained = true;
  });
  // The wait must still be blocked while the slow call runs; 100 ms gives it time to return if it
  // wrongly would.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(drained.load()) << "returned while a call was running";
  release.Raise();
  waiter.join();
  // When the wait returns the running call's record is written: the trail
  // can be closed.
  sink_->Close();
  auto lines = TrailLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(J(lines[0])["action"], "slow");
  EXPECT_EQ(J(lines[0])["result"], "success");
  // The call's thread returns only after the dispatcher has answered, so it is joined last.
  slow.join();
  EXPECT_TRUE(TakeLog().empty());
}

}  // namespace
}  // namespace mcp
