/*
 * Builds a Context through copy-and-replace helpers, and renders a Peer as JSON or as a short log
 * label.
 */
#include "mcp/context.h"

#include "base/strings.h"

namespace mcp {

json::Value Peer::ToJSON() const {
  json::Value v = json::Object();
  v["commonName"] = common_name;
  v["serial"] = serial;
  v["fingerprint"] = fingerprint;
  // issuer and sans are left out when empty; commonName, serial and fingerprint are always
  // written.
  if (!issuer.empty()) v["issuer"] = issuer;
  if (!sans.empty()) v["sans"] = sans;
  return v;
}

std::string Peer::String() const {
  if (common_name.empty()) return fingerprint;
  // substr keeps the whole fingerprint when it has fewer than 12 characters.
  return common_name + " (" + fingerprint.substr(0, 12) + ")";
}

std::string PeerString(const Peer* p) { return p ? p->String() : "anonymous"; }

Context WithCaller(Context ctx, Caller c) {
  ctx.caller = std::move(c);
  return ctx;
}

const Caller* CallerOf(const Context& ctx) { return ctx.caller ? &*ctx.caller : nullptr; }

Context WithAgent(Context ctx, std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  // A blank name keeps any agent that was already set.
  if (n.empty()) return ctx;
  ctx.agent = std::string(n);
  return ctx;
}

std::string Agent(const Context* ctx) { return ctx ? ctx->agent : std::string(); }

Context WithPeer(Context ctx, Peer p) {
  ctx.peer = std::move(p);
  return ctx;
}

const Peer* ClientIdentity(const Context& ctx) { return ctx.peer ? &*ctx.peer : nullptr; }

}  // namespace mcp
