// What a request carries from admission to the tools: who called (the token
// facts and the remote host), the agent name when one was identified, and the
// verified client certificate when one is required.
//
// A Context is built once per admitted request by the admission middleware,
// stored in httpserv::Request::context, and only read afterwards; copies are
// cheap enough to hand to every tool call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace mcp {

// What admission learned about the caller. It has no JSON form.
struct Caller {
  std::string token_id;    // token id of the presented credential, or ""
  std::string token_fp;    // token fingerprint, or ""
  std::string remote_addr;  // remote host (no port, IPv6 without brackets)
};

// The identity of a verified client certificate.
struct Peer {
  std::string common_name;
  std::string serial;       // decimal
  std::string fingerprint;  // lower-case hex SHA-256 of the DER
  std::string issuer;       // issuer's common name
  std::vector<std::string> sans;  // DNS names, then URIs, then e-mail addresses

  json::Value ToJSON() const;
  // "CN (first 12 hex digits)", or the whole fingerprint without a CN.
  std::string String() const;
};
// "anonymous" for no peer.
std::string PeerString(const Peer* p);

struct Context {
  std::optional<Caller> caller;
  std::string agent;          // never blank when set
  std::optional<Peer> peer;   // only when client certificates are required
};

Context WithCaller(Context ctx, Caller c);
const Caller* CallerOf(const Context& ctx);
// Trims the name; a blank name leaves the context unchanged.
Context WithAgent(Context ctx, std::string_view name);
// The agent name, or "" (also for no context).
std::string Agent(const Context* ctx);
Context WithPeer(Context ctx, Peer p);
const Peer* ClientIdentity(const Context& ctx);

}  // namespace mcp
