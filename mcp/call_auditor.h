// The audit record of a tool call: who acted, what was called, with what
// result, from where, why it failed, and a summary of the arguments that
// proves what was sent without writing secrets into the trail.
//
// A CallAuditor is fixed when the server is built and called on the worker
// of each request, many at once; the trail orders the records itself, so
// nothing here takes a lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "json/json.h"
#include "mcp/context.h"

namespace audit {
class Sink;
}

namespace mcp {

// Object keys whose values never reach the trail; matched as substrings of
// the lower-cased key with every "-" removed.
inline constexpr std::string_view kSensitiveKeyWords[] = {
    "password", "passwd",     "secret",      "token",  "credential",
    "passphrase", "privatekey", "private_key", "apikey", "api_key"};

// The longest argument text of an opted-in tool that is recorded in full.
inline constexpr size_t kMaxAuditedArgs = 65536;
// How many top-level keys a summary lists, and how many bytes of each.
inline constexpr size_t kMaxArgumentKeys = 64;
inline constexpr size_t kMaxArgumentKeyBytes = 128;

class CallAuditor {
 public:
  // sink null: no trail, and every call records nothing. where is the
  // configured listen address, written into every record. A tool named in
  // opted_in has its arguments and failure reasons recorded in full.
  CallAuditor(std::shared_ptr<audit::Sink> sink, std::vector<std::string> opted_in,
              std::string where);

  // Writes the record of one tools/call that named a tool; raw_args is ""
  // when the call carried no "arguments". A failed write is logged, never
  // returned: the client's answer does not depend on the trail.
  void Record(const Context& ctx, std::string_view tool, std::string_view raw_args,
              std::string_view result, std::string_view error_text) const;

  // The "after" map of a call's record, or nullopt when the call carried no
  // arguments (raw_args empty) or there is no trail to key the digest.
  std::optional<std::map<std::string, json::Value>> ArgumentSummary(
      std::string_view tool, std::string_view raw_args) const;

 private:
  const std::shared_ptr<audit::Sink> sink_;
  const std::vector<std::string> opted_in_;
  const std::string where_;
};

// The actor for a caller record alone: its token id, else "fp:" and its token
// fingerprint, else "unidentified".
audit::Actor ActorOf(const Caller* caller);
// The agent name first, then the client certificate, then the caller record.
// "sourceIp" is not set here.
audit::Actor ActorOfContext(const Context& ctx, const Peer* peer, const Caller* caller);

// Whether the opt-in list names the tool exactly (case-sensitive, no trimming).
bool OptedIn(const std::vector<std::string>& list, std::string_view tool);

// A copy with the value of every member whose key is sensitive, at any depth,
// replaced by "[redacted]". Texts in lists are never replaced.
json::Value Redact(const json::Value& v);

// Whether an object key names a secret.
bool IsSensitive(std::string_view key);

}  // namespace mcp
