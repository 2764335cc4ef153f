// The audit record of a tool call: who acted, what was called, with what
// result, from where, why it failed, and a summary of the arguments that
// proves what was sent without writing secrets into the trail.
//
// Everything here is called on the worker of the request that made the call,
// many at once; nothing takes a lock of the server.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "json/json.h"
#include "mcp/context.h"

namespace mcp {

class Server;

// Object keys whose values never reach the trail; matched as substrings of
// the lower-cased key with every "-" removed.
inline constexpr std::string_view sensitiveKeyWords[] = {
    "password", "passwd",     "secret",      "token",  "credential",
    "passphrase", "privatekey", "private_key", "apikey", "api_key"};

// The longest argument text of an opted-in tool that is recorded in full.
inline constexpr size_t kMaxAuditedArgs = 65536;
// How many top-level keys a summary lists, and how many bytes of each.
inline constexpr size_t kMaxArgumentKeys = 64;
inline constexpr size_t kMaxArgumentKeyBytes = 128;

// The actor for a caller record alone: its token id, else "fp:" and its token
// fingerprint, else "unidentified".
audit::Actor actorOf(const Caller* caller);
// The agent name first, then the client certificate, then the caller record.
// "sourceIp" is not set here.
audit::Actor actorOfCtx(const Context& ctx, const Peer* peer, const Caller* caller);

// The "after" map of a call's record, or nullopt when the call carried no
// arguments (rawArgs empty) or the server has no trail to key the digest.
std::optional<std::map<std::string, json::Value>> argSummary(
    const Server& s, std::string_view tool, std::string_view rawArgs,
    const std::vector<std::string>& optIn);

// Whether the opt-in list names the tool exactly (case-sensitive, no trimming).
bool optedIn(const std::vector<std::string>& list, std::string_view tool);

// A copy with the value of every member whose key is sensitive, at any depth,
// replaced by "[redacted]". Texts in lists are never replaced.
json::Value redact(const json::Value& v);

// Whether an object key names a secret.
bool isSensitive(std::string_view key);

}  // namespace mcp
