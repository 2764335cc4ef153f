// One audit record per tool call, and the hash chain that links the records
// of a trail.
//
// Each record carries the hash of the record before it ("prevEntryHash") and
// its own hash ("entryHash"): SHA-256 over the previous hash immediately
// followed by the record's JSON text without "entryHash". The hash has no key,
// so anyone holding the trail can recompute it; what it proves is that a
// record was not changed after it was written.
//
// A record is built and filled by one thread; ComputeHash changes it in place.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "resource/resource.h"
#include "types/types.h"

namespace audit {

// The outcome of the recorded action. Any text is accepted; these are the
// words the system writes.
using Result = std::string;
inline constexpr char kSuccess[] = "success";
inline constexpr char kFailure[] = "failure";
inline constexpr char kDenied[] = "denied";

// Who acted. Every member is left out of the JSON form when empty, so an
// actor with no values is written as {}.
struct Actor {
  std::string user_id;       // "userId"
  std::string api_key_id;    // "apiKeyId"
  std::string service_name;  // "serviceName"
  std::string source_ip;     // "sourceIp"
  std::string user_agent;    // "userAgent"

  json::Value ToJSON() const;
};

// The members are declared in the order of the record's JSON keys, which the
// hash depends on.
struct Entry {
  types::ID id;                               // "id", always
  types::EpochMs ts = 0;                      // "tsEpochMs", always
  types::EpochMs recorded = 0;                // "recordedEpochMs", always
  audit::Actor actor;                         // "actor", always
  std::string action;                         // "action", always
  resource::Ref target;                       // "target", always
  audit::Result result;                       // "result", always
  std::map<std::string, json::Value> before;  // "before", when not empty
  std::map<std::string, json::Value> after;   // "after", when not empty
  std::string prev_entry_hash;                // "prevEntryHash", when not empty
  std::string entry_hash;                     // "entryHash", when not empty
  std::string signature_key;                  // "signatureKey", when not empty
  types::EpochMs retention_until = 0;         // "retentionUntil", when not 0
  bool legal_hold = false;                    // "legalHold", always
  std::string why;                            // "why", when not empty
  std::string where;                          // "where", when not empty

  // The JSON form, keys in the order above; map keys (at every depth of
  // "before" and "after") in ascending byte order. With entry_hash set this is
  // the stored line without its line feed.
  json::Value ToJSON() const;

  // Decodes a record the way the reader decodes every record: keys matched
  // ignoring letter case, unknown keys ignored, absent or null members left
  // empty. A value of the wrong JSON type fails with the reader's
  // "json: cannot unmarshal ..." text.
  static base::Result<Entry> FromJSON(const json::Value& v);

  // Sets prev_entry_hash to prev and entry_hash to the lower-case hex SHA-256 of
  // prev followed by the record's JSON text (which then holds no
  // "entryHash"). Fails only when the record cannot be encoded (a NaN or an
  // infinity in "before" or "after"); the record then holds prev and an
  // empty entry_hash.
  base::Status ComputeHash(std::string_view prev);
};

// A new record for an action on a target: a new id, both times set to the
// same reading of the clock, everything else empty and legal_hold false. The
// id reads the clock again, so its time part may be a millisecond later.
Entry New(std::string action, resource::Ref target, audit::Result result);

}  // namespace audit
