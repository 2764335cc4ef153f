/*
 * Tests the record's JSON form and hash chain against exact texts. PingRecord and kPingHashed give
 * a known text whose SHA-256 the hashes are compared to, StoredLine gives a stored line, and
 * Verifies decodes a line and recomputes its hash as a reader would. The tests cover where each
 * optional key lands, how a later record folds in the previous hash, and failure on values that
 * cannot be encoded. They also cover which edits to a stored line break verification and which do
 * not.
 */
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

std::string Sha256Hex(const std::string& s) { return crypto::Hex(crypto::Sha256(s)); }

// The record of a call of agent.ping without arguments by the token id
// quarvel_ops from 127.0.0.1, to an agent listening on 127.0.0.1:9744.
Entry PingRecord() {
  // Fixed id and times so that, hashed with an empty prev, the record's text is exactly
  // kPingHashed.
  Entry e;
  e.id = "0190a5c7e2a18f3c4d5e6f7a8b9c";
  e.ts = 1720000000123;
  e.recorded = 1720000000123;
  e.actor.api_key_id = "quarvel_ops";
  e.actor.service_name = "bearer-token";
  e.actor.source_ip = "127.0.0.1";
  e.action = "agent.ping";
  e.target = {"tool", "agent.ping"};
  e.result = kSuccess;
  e.where = "127.0.0.1:9744";
  return e;
}

// The text hashed for PingRecord after ComputeHash(""): no prevEntryHash, no entryHash, and the
// empty actor members userId and userAgent left out.
const char kPingHashed[] =
    R"({"id":"0190a5c7e2a18f3c4d5e6f7a8b9c","tsEpochMs":1720000000123,)"
    R"("recordedEpochMs":1720000000123,"actor":{"apiKeyId":"quarvel_ops",)"
    R"("serviceName":"bearer-token","sourceIp":"127.0.0.1"},"action":"agent.ping",)"
    R"("target":{"kind":"tool","id":"agent.ping"},"result":"success",)"
    R"("legalHold":false,"where":"127.0.0.1:9744"})";

// With entry_hash set this is the line as stored, without its line feed.
std::string StoredLine(const Entry& e) { return json::Write(e.ToJSON()); }

// Decodes a stored line and recomputes its hash with its own prevEntryHash,
// the way a trail's last line is verified. Returns whether they match.
bool Verifies(const std::string& line) {
  // Any parse or decode failure counts as not verified. Only the line's own prevEntryHash is used,
  // so this does not check it against the previous line's entryHash.
  base::Result<json::Value> v = json::Parse(line);
  if (!v.ok()) return false;
  base::Result<Entry> e = Entry::FromJSON(*v);
  if (!e.ok()) return false;
  const std::string noted = e->entry_hash;
  if (!e->ComputeHash(e->prev_entry_hash).ok()) return false;
  return e->entry_hash == noted;
}

TEST(EntryHash, FirstRecordHashesItsOwnTextAlone) {
  Entry e = PingRecord();
  ASSERT_TRUE(e.ComputeHash("").ok());
  EXPECT_EQ(e.prev_entry_hash, "");
  EXPECT_EQ(e.entry_hash, Sha256Hex(kPingHashed));
  EXPECT_EQ(e.entry_hash.size(), 64u);

  std::string want = kPingHashed;
  // In the stored line entryHash sits where prevEntryHash would follow, just before legalHold.
  want.insert(want.find(R"(,"legalHold")"), R"(,"entryHash":")" + e.entry_hash + "\"");
  EXPECT_EQ(StoredLine(e), want);
  EXPECT_THAT(StoredLine(e), Not(HasSubstr("prevEntryHash")));
}

TEST(EntryHash, LaterRecordCoversThePreviousHashTwice) {
  Entry first = PingRecord();
  ASSERT_TRUE(first.ComputeHash("").ok());

  Entry second = PingRecord();
  ASSERT_TRUE(second.ComputeHash(first.entry_hash).ok());
  std::string text = kPingHashed;
  // The previous hash is hashed twice: as the prefix and as the prevEntryHash member inside the
  // text.
  text.insert(text.find(R"(,"legalHold")"), R"(,"prevEntryHash":")" + first.entry_hash + "\"");
  EXPECT_EQ(second.entry_hash, Sha256Hex(first.entry_hash + text));

  // With "after", the previous hash follows it.
  Entry third = PingRecord();
  third.after["argsDigest"] = "d1";
  ASSERT_TRUE(third.ComputeHash(second.entry_hash).ok());
  // after sits between result and prevEntryHash, following the declaration order of Entry's
  // members.
  EXPECT_THAT(StoredLine(third),
              HasSubstr(R"("result":"success","after":{"argsDigest":"d1"},"prevEntryHash":")" +
                        second.entry_hash + R"(","entryHash":")" + third.entry_hash +
                        R"(","legalHold":false)"));
}

TEST(EntryHash, HashedTextNeverHoldsEntryHash) {
  Entry e = PingRecord();
  e.entry_hash = "stale";
  ASSERT_TRUE(e.ComputeHash("").ok());
  EXPECT_EQ(e.entry_hash, Sha256Hex(kPingHashed));  // "stale" and "" alike left out
}

TEST(EntryHash, ChainOfThreeRecordsVerifiesByRecomputingEveryHash) {
  std::vector<std::string> lines;
  std::string prev;
  for (int i = 0; i < 3; i++) {
    Entry e = New("volume.list", {"tool", "volume.list"}, i == 1 ? kFailure : kSuccess);
    e.after["argumentKeys"] = json::FromStrings({"b", "a" + std::to_string(i)});
    e.after["n"] = 1.5 * i;
    if (i == 1) e.why = "failed; see the service log for the reason";
    ASSERT_TRUE(e.ComputeHash(prev).ok());
    // Each record's prev is the entry_hash just computed for the one before; the first gets an
    // empty prev.
    prev = e.entry_hash;
    lines.push_back(StoredLine(e));
  }
  std::string expect_prev;
  for (const std::string& line : lines) {
    Entry e = *Entry::FromJSON(*json::Parse(line));
    // Besides each line verifying on its own, its prevEntryHash must equal the previous line's
    // entryHash, empty for the first.
    EXPECT_EQ(e.prev_entry_hash, expect_prev);
    const std::string noted = e.entry_hash;
    ASSERT_TRUE(e.ComputeHash(e.prev_entry_hash).ok());
    EXPECT_EQ(e.entry_hash, noted) << line;
    EXPECT_EQ(StoredLine(e), line);  // re-encoding a decoded record reproduces it
    expect_prev = noted;
  }
}

TEST(EntryJSON, EmptyActorAndLegalHoldAreAlwaysWritten) {
  // A default record still writes id, both times, actor, action, target, result and legalHold, and
  // target writes both its members even when empty.
  Entry e;
  EXPECT_EQ(json::Write(e.ToJSON()),
            R"({"id":"","tsEpochMs":0,"recordedEpochMs":0,"actor":{},"action":"",)"
            R"("target":{"kind":"","id":""},"result":"","legalHold":false})");
}

TEST(EntryJSON, OptionalKeysInTheirPlaces) {
  Entry e = PingRecord();
  e.actor.user_id = "u";
  e.actor.user_agent = "ua";
  // Nested keys come out sorted, including those of objects inside arrays: {"b":1,"a":2} becomes
  // {"a":2,"b":1}.
  e.before["z"] = json::Value::parse(R"({"y":1,"x":[{"b":1,"a":2}]})");
  e.after["b"] = 2;
  // A null value is kept and written as null; only an empty map is left out.
  e.after["a"] = nullptr;
  e.prev_entry_hash = "p";
  e.entry_hash = "h";
  e.signature_key = "s";
  e.retention_until = 7;
  e.legal_hold = true;
  e.why = "w";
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
  Entry e = PingRecord();
  e.why = "a<b>&c";
  ASSERT_TRUE(e.ComputeHash("").ok());
  // A copy with entry_hash cleared encodes to exactly the text that was hashed.
  Entry copy = e;
  copy.entry_hash.clear();
  const std::string text = json::Write(copy.ToJSON());
  EXPECT_THAT(text, HasSubstr(R"("why":"a\u003cb\u003e\u0026c")"));
  EXPECT_EQ(e.entry_hash, Sha256Hex(text));
  EXPECT_THAT(StoredLine(e), HasSubstr(R"("why":"a\u003cb\u003e\u0026c")"));
}

TEST(EntryNew, FillsIdTimesAndTheGivenValuesOnly) {
  const types::EpochMs before = types::NowEpochMs();
  Entry e = New("agent.ping", {"tool", "agent.ping"}, kDenied);
  const types::EpochMs after = types::NowEpochMs();
  EXPECT_EQ(e.ts, e.recorded);
  EXPECT_GE(e.ts, before);
  EXPECT_LE(e.ts, after);
  EXPECT_EQ(e.id.size(), 28u);
  EXPECT_EQ(json::Write(e.ToJSON()),
            R"({"id":")" + e.id + R"(","tsEpochMs":)" + std::to_string(e.ts) +
                R"(,"recordedEpochMs":)" + std::to_string(e.ts) +
                R"(,"actor":{},"action":"agent.ping","target":{"kind":"tool","id":"agent.ping"},)"
                R"("result":"denied","legalHold":false})");
}

TEST(EntryHash, FailsOnlyWhenTheRecordCannotBeEncoded) {
  Entry e = PingRecord();
  // The NaN makes encoding fail; the entry_hash set beforehand must end up empty, with prev still
  // stored.
  e.after["x"] = std::numeric_limits<double>::quiet_NaN();
  e.entry_hash = "old";
  base::Status st = e.ComputeHash("prev");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("json: unsupported value: NaN"));
  EXPECT_EQ(e.prev_entry_hash, "prev");
  EXPECT_EQ(e.entry_hash, "");
}

// The check covers the decoded content, not the bytes of the line.
TEST(EntryVerify, ContentChangesFailAndSpellingChangesPass) {
  // A real previous hash gives the prevEntryHash cases something to change or drop.
  Entry prev = PingRecord();
  ASSERT_TRUE(prev.ComputeHash("").ok());
  Entry e = PingRecord();
  e.after["argsDigest"] = "abc";
  e.after["arguments"] = json::Value::parse(R"({"name":"tank/v","size":1024})");
  e.why = "failed; see the service log for the reason";
  ASSERT_TRUE(e.ComputeHash(prev.entry_hash).ok());
  const std::string line = StoredLine(e);
  ASSERT_TRUE(Verifies(line));

  // Each replacement expects its text in the line, so a case whose pattern is missing fails
  // instead of passing untouched; only the first match is replaced, so the time case changes
  // tsEpochMs.
  auto replaced_in = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    return replaced_in(line, from, to);
  };
  const std::string h = e.entry_hash;
  const std::string p = prev.entry_hash;

  struct Case {
    const char* name;
    std::string line;
    bool passes;
  };
  // Edits that change the decoded content fail, among them renaming a key inside a map, whose keys
  // keep their case, and adding a field key with a value. Edits that decode to the same record
  // pass: blanks, a field key in another letter case, another escape, unknown keys, optional keys
  // whose empty values are left out again on re-encoding, and reordered keys, which ToJSON writes
  // back in a fixed order.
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
       replaced_in(replaced(R"(,"where":"127.0.0.1:9744")", ""), R"({"id":)",
                  R"({"where":"127.0.0.1:9744","id":)"),
       true},
      {"nested map keys reordered", replaced(R"({"name":"tank/v","size":1024})", R"({"size":1024,"name":"tank/v"})"),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verifies(c.line), c.passes) << c.name << ": " << c.line;
  }
}

TEST(EntryDecode, WrongTypesFailWithTheReadersText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each wrong type yields the reader's text; only the number that is not an integer names its
  // value, as 1.5 here.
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
  // A top-level null also decodes without error.
  EXPECT_TRUE(Entry::FromJSON(*json::Parse("null")).ok());
}

}  // namespace
}  // namespace audit
