// Admission: the one middleware around the whole route table. CORS headers
// and preflights, the bearer token (the health endpoint excepted), the
// client-certificate requirement, and the caller record in the context.
#include "auth/auth.h"
#include "base/net.h"
#include "base/strings.h"
#include "mcp/server.h"

namespace mcp {

std::string BearerFromAuthorization(std::string_view header) {
  std::string_view v = base::TrimSpace(header);
  if (v.size() >= 7 && base::EqualFoldASCII(v.substr(0, 7), "Bearer ")) {
    return std::string(base::TrimSpace(v.substr(7)));
  }
  return std::string(v);
}

std::pair<std::string, bool> Server::admit(std::string_view token) const {
  token = base::TrimSpace(token);
  if (token.empty()) return {"", false};
  if (IdentifyAgent) return admitIdentified(token);
  return {"", Validator && auth::Validator::Valid(Validator.get(), token)};
}

std::pair<std::string, bool> Server::admitIdentified(std::string_view token) const {
  auto [name, isAgent] = IdentifyAgent(token);
  const bool shared = Validator && auth::Validator::Valid(Validator.get(), token);
  if (isAgent) {
    std::string_view n = base::TrimSpace(name);
    // A credential must not be both an agent's token and the shared token.
    if (n.empty() || shared) return {"", false};
    return {std::string(n), true};
  }
  if (AcceptSharedToken && shared) return {"(shared token)", true};
  return {"", false};
}

Caller callerFromRequest(const httpserv::Request& r) {
  Caller c;
  const std::string header = r.headers.Get("Authorization");
  c.TokenID = auth::TokenID(header);
  c.TokenFP = auth::TokenFingerprint(header);
  std::string host, port;
  if (base::SplitHostPort(r.remote_addr, &host, &port).ok() && !host.empty()) {
    c.RemoteAddr = host;
  } else {
    c.RemoteAddr = r.remote_addr;
  }
  return c;
}

httpserv::Handler Server::authMiddleware(httpserv::Handler next) {
  return [this, next = std::move(next)](httpserv::Request& r, httpserv::ResponseWriter& w) {
    w.header().Add("Vary", "Origin");
    const std::string origin = r.headers.Get("Origin");
    if (!origin.empty()) {
      if (!originOK(r)) {
        if (r.method == "OPTIONS") {
          w.WriteHeader(403);
          return;
        }
      } else {
        auto& h = w.header();
        h.Set("Access-Control-Allow-Origin", origin);
        h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        h.Set("Access-Control-Allow-Headers",
              "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, "
              "Last-Event-ID");
        h.Set("Access-Control-Expose-Headers", "Mcp-Session-Id, MCP-Protocol-Version");
        h.Set("Access-Control-Max-Age", "600");
      }
    }
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    if (r.path == "/healthz") return next(r, w);

    auto [agent, ok] = admit(BearerFromAuthorization(r.headers.Get("Authorization")));
    if (!ok) return httpserv::Error(w, "{\"error\":\"unauthorized\"}", 401);

    Context ctx = withCaller(Context{}, callerFromRequest(r));
    ctx = WithAgent(std::move(ctx), agent);
    if (requireClientCert()) {
      auto peer = peerFromRequest(r);
      if (!peer) return httpserv::Error(w, "{\"error\":\"client certificate required\"}", 401);
      ctx = withPeer(std::move(ctx), std::move(*peer));
    }
    r.context = std::move(ctx);
    next(r, w);
  };
}

}  // namespace mcp
