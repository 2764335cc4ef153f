#include "mcp/call_auditor.h"

#include <algorithm>
#include <set>

#include "audit/sink.h"
#include "base/format.h"
#include "base/log.h"

namespace mcp {
namespace {

constexpr char kWhyHidden[] = "failed; see the service log for the reason";
constexpr char kRedacted[] = "[redacted]";

// One code point from the front of s, or U+FFFD for a byte that does not
// start a well-formed sequence (which then counts one byte).
char32_t NextRune(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    char32_t r = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                 (b(3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  i += 1;
  return 0xFFFD;
}

// Unicode simple lower-case mapping, as far as the answer of IsSensitive can
// depend on it: the words are ASCII, and the only characters outside ASCII
// whose lower case is ASCII are U+0130 (capital I with dot above, "i") and
// U+212A (Kelvin sign, "k"). Every other character outside ASCII lower-cases
// to a character outside ASCII, which can never be part of a match, so it is
// kept as it is.
char32_t LowerForMatch(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x0130) return U'i';
  if (r == 0x212A) return U'k';
  return r;
}

// Decoded arguments hold every number as a 64-bit float, as a generic decoder
// would; the trail's writer then writes them in shortest form.
void NumbersAsFloat(json::Value& v) {
  if (v.is_number_integer()) {  // signed and unsigned
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& el : v) NumbersAsFloat(el);
  }
}

}  // namespace

bool IsSensitive(std::string_view key) {
  // Only ASCII can match, so non-ASCII characters are left out of the folded
  // text; a placeholder keeps them from joining the ASCII on either side.
  std::string folded;
  folded.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    const char32_t r = LowerForMatch(NextRune(key, i));
    if (r == U'-') continue;
    folded.push_back(r < 0x80 ? static_cast<char>(r) : '\x80');
  }
  for (std::string_view w : kSensitiveKeyWords) {
    if (folded.find(w) != std::string::npos) return true;
  }
  return false;
}

json::Value Redact(const json::Value& v) {
  if (v.is_object()) {
    json::Value out = json::Object();
    for (const auto& [k, val] : v.items()) {
      out[k] = IsSensitive(k) ? json::Value(kRedacted) : Redact(val);
    }
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Array();
    for (const auto& el : v) out.push_back(Redact(el));
    return out;
  }
  return v;
}

bool OptedIn(const std::vector<std::string>& list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

audit::Actor ActorOf(const Caller* caller) {
  audit::Actor a;
  if (caller != nullptr && !caller->token_id.empty()) {
    a.api_key_id = caller->token_id;
    a.service_name = "bearer-token";
  } else if (caller != nullptr && !caller->token_fp.empty()) {
    a.api_key_id = "fp:" + caller->token_fp;
    a.service_name = "bearer-token";
  } else {
    a.service_name = "unidentified";
  }
  return a;
}

audit::Actor ActorOfContext(const Context& ctx, const Peer* peer, const Caller* caller) {
  audit::Actor a;
  if (std::string name = Agent(&ctx); !name.empty()) {
    a.api_key_id = std::move(name);
    a.service_name = "agent";
    return a;
  }
  if (peer != nullptr) {
    a.api_key_id = peer->fingerprint;
    a.service_name = peer->common_name;  // left out of the record when empty
    return a;
  }
  return ActorOf(caller);
}

CallAuditor::CallAuditor(std::shared_ptr<audit::Sink> sink, std::vector<std::string> opted_in,
                         std::string where)
    : sink_(std::move(sink)), opted_in_(std::move(opted_in)), where_(std::move(where)) {}

std::optional<std::map<std::string, json::Value>> CallAuditor::ArgumentSummary(
    std::string_view tool, std::string_view raw_args) const {
  if (raw_args.empty() || !sink_) return std::nullopt;
  std::map<std::string, json::Value> sum;
  // The digest covers the text as the client sent it, white space and member
  // order included, whatever the rest of the summary shows.
  sum["argsDigest"] = sink_->Digest(raw_args);

  if (OptedIn(opted_in_, tool)) {
    if (raw_args.size() > kMaxAuditedArgs) {
      sum["argumentsOmitted"] =
          base::Format("%d bytes, over the %d limit", raw_args.size(), kMaxAuditedArgs);
    } else if (auto v = json::Parse(raw_args); v.ok()) {
      NumbersAsFloat(*v);
      sum["arguments"] = Redact(*v);
    }
    return sum;
  }

  // Only the top-level keys are looked at; "null" reads as no keys, anything
  // but an object leaves the digest alone.
  auto members = json::ParseRawMembers(raw_args);
  if (!members.ok()) return sum;
  std::set<std::string> keys;  // byte order; a repeated key counts once
  for (auto& m : *members) keys.insert(std::move(m.key));
  if (keys.size() > kMaxArgumentKeys) {
    sum["argumentKeysOmitted"] = static_cast<int64_t>(keys.size() - kMaxArgumentKeys);
  }
  json::Value list = json::Array();
  for (const auto& k : keys) {
    if (list.size() == kMaxArgumentKeys) break;
    // Cut bytewise; a character split by the cut becomes U+FFFD.
    list.push_back(k.size() > kMaxArgumentKeyBytes
                       ? json::ValidUTF8(k.substr(0, kMaxArgumentKeyBytes)) + "..."
                       : k);
  }
  sum["argumentKeys"] = std::move(list);
  return sum;
}

void CallAuditor::Record(const Context& ctx, std::string_view tool, std::string_view raw_args,
                         std::string_view result, std::string_view error_text) const {
  if (!sink_) return;
  audit::Entry e = audit::New(std::string(tool), resource::Ref{"tool", std::string(tool)},
                              std::string(result));
  const Caller* caller = CallerOf(ctx);
  e.actor = ActorOfContext(ctx, ClientIdentity(ctx), caller);
  if (caller != nullptr && !caller->remote_addr.empty()) e.actor.source_ip = caller->remote_addr;
  e.where = where_;
  const bool full = OptedIn(opted_in_, tool);
  // A tool's failure reason goes to the trail only for opted-in tools; for
  // the others it is neither recorded nor logged (the client has it from the
  // tool result).
  if (!error_text.empty()) e.why = full ? json::ValidUTF8(error_text) : kWhyHidden;
  if (auto sum = ArgumentSummary(tool, raw_args)) e.after = std::move(*sum);
  if (auto st = sink_->Write(e); !st.ok()) {
    base::Logf("mcp: AUDIT WRITE FAILED for %s: %v", tool, st);
  }
}

}  // namespace mcp
