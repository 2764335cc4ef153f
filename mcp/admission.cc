#include "mcp/admission.h"

#include <any>

#include "auth/auth.h"
#include "base/net.h"
#include "base/strings.h"
#include "mcp/client_cert.h"

namespace mcp {
namespace {

constexpr std::string_view kUnauthorized = "{\"error\":\"unauthorized\"}";
constexpr std::string_view kNoClientCert = "{\"error\":\"client certificate required\"}";

}  // namespace

std::string BearerFromAuthorization(std::string_view header) {
  std::string_view v = base::TrimSpace(header);
  if (v.size() >= 7 && base::EqualFoldASCII(v.substr(0, 7), "Bearer ")) {
    return std::string(base::TrimSpace(v.substr(7)));
  }
  return std::string(v);
}

Admission::Admission(const ServerOptions& options)
    : validator_(options.validator),
      identify_agent_(options.identify_agent),
      accept_shared_token_(options.accept_shared_token),
      require_client_cert_(RequiresClientCert(options)),
      origins_(options.allowed_origins) {}

std::pair<std::string, bool> Admission::CheckToken(std::string_view token) const {
  token = base::TrimSpace(token);
  if (token.empty()) return {"", false};
  if (identify_agent_) return AdmitIdentified(token);
  return {"", validator_ && auth::Validator::Valid(validator_.get(), token)};
}

std::pair<std::string, bool> Admission::AdmitIdentified(std::string_view token) const {
  auto [name, is_agent] = identify_agent_(token);
  const bool shared = validator_ && auth::Validator::Valid(validator_.get(), token);
  if (is_agent) {
    std::string_view n = base::TrimSpace(name);
    // A credential must not be both an agent's token and the shared token.
    if (n.empty() || shared) return {"", false};
    return {std::string(n), true};
  }
  if (accept_shared_token_ && shared) return {"(shared token)", true};
  return {"", false};
}

Caller CallerFromRequest(const httpserv::Request& r) {
  Caller c;
  const std::string header = r.headers.Get("Authorization");
  c.token_id = auth::TokenID(header);
  c.token_fp = auth::TokenFingerprint(header);
  std::string host, port;
  if (base::SplitHostPort(r.remote_addr, &host, &port).ok() && !host.empty()) {
    c.remote_addr = host;
  } else {
    c.remote_addr = r.remote_addr;
  }
  return c;
}

const Context& ContextOf(const httpserv::Request& r) {
  static const Context kEmpty;
  const Context* c = std::any_cast<Context>(&r.context);
  return c ? *c : kEmpty;
}

bool Admission::AnswerHeaders(const httpserv::Request& r, httpserv::ResponseWriter& w) const {
  w.header().Set("Vary", "Origin");
  const std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return true;
  if (!origins_.Allows(r)) return false;
  auto& h = w.header();
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  h.Set("Access-Control-Allow-Headers",
        "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, "
        "Last-Event-ID");
  h.Set("Access-Control-Expose-Headers", "Mcp-Session-Id, MCP-Protocol-Version");
  h.Set("Access-Control-Max-Age", "600");
  return true;
}

bool Admission::Screen(httpserv::Request& r, httpserv::ResponseWriter& w) const {
  if (r.method == "OPTIONS") {
    // A preflight is answered here, allowed or not.
    w.WriteHeader(AnswerHeaders(r, w) ? 204 : 403);
    return false;
  }
  if (r.path == kHealthPath) {
    r.context = Context{};
    return true;
  }
  auto refuse = [&](std::string_view error) {
    AnswerHeaders(r, w);
    httpserv::Error(w, error, 401);
    return false;
  };
  auto [agent, ok] = CheckToken(BearerFromAuthorization(r.headers.Get("Authorization")));
  if (!ok) return refuse(kUnauthorized);
  // The certificate itself is read with the caller record (Identify).
  if (require_client_cert_ && (!r.tls || r.verified_chain.empty())) return refuse(kNoClientCert);
  r.context = WithAgent(Context{}, agent);
  return true;
}

bool Admission::Identify(httpserv::Request& r, httpserv::ResponseWriter& w) const {
  if (r.path == kHealthPath) return true;
  auto* ctx = std::any_cast<Context>(&r.context);
  ctx->caller = CallerFromRequest(r);
  if (!require_client_cert_) return true;
  auto peer = PeerFromRequest(r);
  if (!peer) {
    AnswerHeaders(r, w);
    httpserv::Error(w, kNoClientCert, 401);
    return false;
  }
  *ctx = WithPeer(std::move(*ctx), std::move(*peer));
  return true;
}

httpserv::Handler Admission::Wrap(httpserv::Handler next) const {
  return [this, next = std::move(next)](httpserv::Request& r, httpserv::ResponseWriter& w) {
    if (!r.context.has_value() && !Screen(r, w)) return;
    if (!Identify(r, w)) return;
    AnswerHeaders(r, w);
    next(r, w);
  };
}

}  // namespace mcp
