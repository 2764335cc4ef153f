#include "audit/entry.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "json/json.h"

namespace audit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string sha256Hex(const std::string& s) { return crypto::Hex(crypto::Sha256(s)); }

// The record of a call of agent.ping without arguments by the token id
// quarvel_ops from 127.0.0.1, to an agent listening on 127.0.0.1:9744.
Entry pingRecord() {
  Entry e;
  e.ID = "0190a5c7e2a18f3c4d5e6f7a8b9c";
  e.TS = 1720000000123;
  e.Recorded = 1720000000123;
  e.Actor.APIKeyID = "quarvel_ops";
  e.Actor.ServiceName = "bearer-token";
  e.Actor.SourceIP = "127.0.0.1";
  e.Action = "agent.ping";
  e.Target = {"tool", "agent.ping"};
  e.Result = kSuccess;
  e.Where = "127.0.0.1:9744";
  return e;
}

const char kPingHashed[] =
    R"({"id":"0190a5c7e2a18f3c4d5e6f7a8b9c","tsEpochMs":1720000000123,)"
    R"("recordedEpochMs":1720000000123,"actor":{"apiKeyId":"quarvel_ops",)"
    R"("serviceName":"bearer-token","sourceIp":"127.0.0.1"},"action":"agent.ping",)"
    R"("target":{"kind":"tool","id":"agent.ping"},"result":"success",)"
    R"("legalHold":false,"where":"127.0.0.1:9744"})";

std::string storedLine(const Entry& e) { return json::Write(e.ToJSON()); }

// Decodes a stored line and recomputes its hash with its own prevEntryHash,
// the way a trail's last line is verified. Returns whether they match.
bool verifies(const std::string& line) {
  base::Result<json::Value> v = json::Parse(line);
  if (!v.ok()) return false;
  base::Result<Entry> e = Entry::FromJSON(*v);
  if (!e.ok()) return false;
  const std::string noted = e->EntryHash;
  if (!e->ComputeHash(e->PrevEntryHash).ok()) return false;
  return e->EntryHash == noted;
}

TEST(EntryHash, FirstRecordHashesItsOwnTextAlone) {
  Entry e = pingRecord();
  ASSERT_TRUE(e.ComputeHash("").ok());
  EXPECT_EQ(e.PrevEntryHash, "");
  EXPECT_EQ(e.EntryHash, sha256Hex(kPingHashed));
  EXPECT_EQ(e.EntryHash.size(), 64u);

  std::string want = kPingHashed;
  want.insert(want.find(R"(,"legalHold")"), R"(,"entryHash":")" + e.EntryHash + "\"");
  EXPECT_EQ(storedLine(e), want);
  EXPECT_THAT(storedLine(e), Not(HasSubstr("prevEntryHash")));
}

TEST(EntryHash, LaterRecordCoversThePreviousHashTwice) {
  Entry first = pingRecord();
  ASSERT_TRUE(first.ComputeHash("").ok());

  Entry second = pingRecord();
  ASSERT_TRUE(second.ComputeHash(first.EntryHash).ok());
  std::string text = kPingHashed;
  text.insert(text.find(R"(,"legalHold")"), R"(,"prevEntryHash":")" + first.EntryHash + "\"");
  EXPECT_EQ(second.EntryHash, sha256Hex(first.EntryHash + text));

  // With "after", the previous hash follows it.
  Entry third = pingRecord();
  third.After["argsDigest"] = "d1";
  ASSERT_TRUE(third.ComputeHash(second.EntryHash).ok());
  EXPECT_THAT(storedLine(third),
              HasSubstr(R"("result":"success","after":{"argsDigest":"d1"},"prevEntryHash":")" +
                        second.EntryHash + R"(","entryHash":")" + third.EntryHash +
                        R"(","legalHold":false)"));
}

TEST(EntryHash, HashedTextNeverHoldsEntryHash) {
  Entry e = pingRecord();
  e.EntryHash = "stale";
  ASSERT_TRUE(e.ComputeHash("").ok());
  EXPECT_EQ(e.EntryHash, sha256Hex(kPingHashed));  // "stale" and "" alike left out
}

TEST(EntryHash, ChainOfThreeRecordsVerifiesByRecomputingEveryHash) {
  std::vector<std::string> lines;
  std::string prev;
  for (int i = 0; i < 3; i++) {
    Entry e = New("volume.list", {"tool", "volume.list"}, i == 1 ? kFailure : kSuccess);
    e.After["argumentKeys"] = json::FromStrings({"b", "a" + std::to_string(i)});
    e.After["n"] = 1.5 * i;
    if (i == 1) e.Why = "failed; see the service log for the reason";
    ASSERT_TRUE(e.ComputeHash(prev).ok());
    prev = e.EntryHash;
    lines.push_back(storedLine(e));
  }
  std::string expectPrev;
  for (const std::string& line : lines) {
    Entry e = *Entry::FromJSON(*json::Parse(line));
    EXPECT_EQ(e.PrevEntryHash, expectPrev);
    const std::string noted = e.EntryHash;
    ASSERT_TRUE(e.ComputeHash(e.PrevEntryHash).ok());
    EXPECT_EQ(e.EntryHash, noted) << line;
    EXPECT_EQ(storedLine(e), line);  // re-encoding a decoded record reproduces it
    expectPrev = noted;
  }
}

TEST(EntryJSON, EmptyActorAndLegalHoldAreAlwaysWritten) {
  Entry e;
  EXPECT_EQ(json::Write(e.ToJSON()),
            R"({"id":"","tsEpochMs":0,"recordedEpochMs":0,"actor":{},"action":"",)"
            R"("target":{"kind":"","id":""},"result":"","legalHold":false})");
}

TEST(EntryJSON, OptionalKeysInTheirPlaces) {
  Entry e = pingRecord();
  e.Actor.UserID = "u";
  e.Actor.UserAgent = "ua";
  e.Before["z"] = json::Value::parse(R"({"y":1,"x":[{"b":1,"a":2}]})");
  e.After["b"] = 2;
  e.After["a"] = nullptr;
  e.PrevEntryHash = "p";
  e.EntryHash = "h";
  e.SignatureKey = "s";
  e.RetentionUntil = 7;
  e.LegalHold = true;
  e.Why = "w";
  EXPECT_EQ(json::Write(e.ToJSON()),
            R"({"id":"0190a5c7e2a18f3c4d5e6f7a8b9c","tsEpochMs":1720000000123,)"
            R"("recordedEpochMs":1720000000123,"actor":{"userId":"u","apiKeyId":"quarvel_ops",)"
            R"("serviceName":"bearer-token","sourceIp":"127.0.0.1","userAgent":"ua"},)"
            R"("action":"agent.ping","target":{"kind":"tool","id":"agent.ping"},)"
            R"("result":"success","before":{"z":{"x":[{"a":2,"b":1}],"y":1}},)"
            R"("after":{"a":null,"b":2},"prevEntryHash":"p","entryHash":"h",)"
            R"("signatureKey":"s","retentionUntil":7,"legalHold":true,"why":"w",)"
            R"("where":"127.0.0.1:9744"})");
}

TEST(EntryJSON, WhyWithMarkupIsEscapedInHashAndLine) {
  Entry e = pingRecord();
  e.Why = "a<b>&c";
  ASSERT_TRUE(e.ComputeHash("").ok());
  Entry copy = e;
  copy.EntryHash.clear();
  const std::string text = json::Write(copy.ToJSON());
  EXPECT_THAT(text, HasSubstr(R"("why":"a\u003cb\u003e\u0026c")"));
  EXPECT_EQ(e.EntryHash, sha256Hex(text));
  EXPECT_THAT(storedLine(e), HasSubstr(R"("why":"a\u003cb\u003e\u0026c")"));
}

TEST(EntryNew, FillsIdTimesAndTheGivenValuesOnly) {
  const types::EpochMs before = types::NowEpochMs();
  Entry e = New("agent.ping", {"tool", "agent.ping"}, kDenied);
  const types::EpochMs after = types::NowEpochMs();
  EXPECT_EQ(e.TS, e.Recorded);
  EXPECT_GE(e.TS, before);
  EXPECT_LE(e.TS, after);
  EXPECT_EQ(e.ID.size(), 28u);
  EXPECT_EQ(json::Write(e.ToJSON()),
            R"({"id":")" + e.ID + R"(","tsEpochMs":)" + std::to_string(e.TS) +
                R"(,"recordedEpochMs":)" + std::to_string(e.TS) +
                R"(,"actor":{},"action":"agent.ping","target":{"kind":"tool","id":"agent.ping"},)"
                R"("result":"denied","legalHold":false})");
}

TEST(EntryHash, FailsOnlyWhenTheRecordCannotBeEncoded) {
  Entry e = pingRecord();
  e.After["x"] = std::numeric_limits<double>::quiet_NaN();
  e.EntryHash = "old";
  base::Status st = e.ComputeHash("prev");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("json: unsupported value: NaN"));
  EXPECT_EQ(e.PrevEntryHash, "prev");
  EXPECT_EQ(e.EntryHash, "");
}

// The check covers the decoded content, not the bytes of the line.
TEST(EntryVerify, ContentChangesFailAndSpellingChangesPass) {
  Entry prev = pingRecord();
  ASSERT_TRUE(prev.ComputeHash("").ok());
  Entry e = pingRecord();
  e.After["argsDigest"] = "abc";
  e.After["arguments"] = json::Value::parse(R"({"name":"tank/v","size":1024})");
  e.Why = "failed; see the service log for the reason";
  ASSERT_TRUE(e.ComputeHash(prev.EntryHash).ok());
  const std::string line = storedLine(e);
  ASSERT_TRUE(verifies(line));

  auto replacedIn = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    return replacedIn(line, from, to);
  };
  const std::string h = e.EntryHash;
  const std::string p = prev.EntryHash;

  struct Case {
    const char* name;
    std::string line;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"action changed", replaced(R"("agent.ping",)", R"("agent.pong",)"), false},
      {"time changed", replaced("1720000000123,", "1720000000124,"), false},
      {"nested argument changed", replaced(R"("size":1024)", R"("size":1025)"), false},
      {"result changed", replaced(R"("success")", R"("failure")"), false},
      {"legal hold set", replaced(R"("legalHold":false)", R"("legalHold":true)"), false},
      {"key of a map renamed", replaced(R"("argsDigest")", R"("argsdigest")"), false},
      {"why removed", replaced(R"(,"why":"failed; see the service log for the reason")", ""),
       false},
      {"entryHash changed", replaced(h, std::string(64, '0')), false},
      {"prevEntryHash changed", replaced(p, std::string(64, '0')), false},
      {"prevEntryHash removed", replaced(R"("prevEntryHash":")" + p + "\",", ""), false},
      {"key added that names a field", replaced(R"("legalHold")", R"("signatureKey":"x","legalHold")"),
       false},
      {"blanks between tokens", replaced(R"(,"action":)", " ,\t\"action\" :  "), true},
      {"key of a field in other letter case", replaced(R"("action":)", R"("ACTION":)"), true},
      {"another escape for a character", replaced(R"("agent.ping",)", R"("\u0061gent.ping",)"),
       true},
      {"unknown key added", replaced(R"("legalHold")", R"("comment":[1,2],"legalHold")"), true},
      {"optional key with an empty value", replaced(R"("legalHold")", R"("signatureKey":"","retentionUntil":0,"before":{},"legalHold")"),
       true},
      {"keys reordered",
       replacedIn(replaced(R"(,"where":"127.0.0.1:9744")", ""), R"({"id":)",
                  R"({"where":"127.0.0.1:9744","id":)"),
       true},
      {"nested map keys reordered", replaced(R"({"name":"tank/v","size":1024})", R"({"size":1024,"name":"tank/v"})"),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifies(c.line), c.passes) << c.name << ": " << c.line;
  }
}

TEST(EntryDecode, WrongTypesFailWithTheReadersText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"actor":"x"})", "json: cannot unmarshal string into field actor of type audit.Actor"},
      {R"({"target":[1]})", "json: cannot unmarshal array into field target of type resource.Ref"},
      {R"({"after":"x"})", "json: cannot unmarshal string into field after of type map[string]any"},
      {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
      {R"({"tsEpochMs":1.5})", "json: cannot unmarshal number 1.5 into field tsEpochMs of type int64"},
      {R"({"legalHold":"no"})", "json: cannot unmarshal string into field legalHold of type bool"},
      {R"("x")", "json: cannot unmarshal string into audit.Entry"},
  };
  for (const Case& c : cases) {
    base::Result<Entry> e = Entry::FromJSON(*json::Parse(c.text));
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.error().message(), c.error) << c.text;
  }
  // null decodes to the empty record; null members leave fields empty.
  base::Result<Entry> e = Entry::FromJSON(*json::Parse(R"({"actor":null,"after":null,"id":null})"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(json::Write(e->ToJSON()), json::Write(Entry{}.ToJSON()));
  EXPECT_TRUE(Entry::FromJSON(*json::Parse("null")).ok());
}

}  // namespace
}  // namespace audit
