// The life of a configured server: path validation, the route table, the
// loopback rule, listening, TLS, the health endpoint and shut-down.
#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "base/path.h"
#include "mcp/server.h"

namespace mcp {

namespace {

constexpr std::string_view kHealthPath = "/healthz";

}  // namespace

// Rejects a route path that would be ambiguous in the router. For example "mcp" (no leading /),
// "/a b", "/{id}", "/", "/mcp/" and "/a//b" are all refused, while "/mcp/sse" passes. The checks
// run in that order, so the first rule that fails names the error.
base::Status validateMuxPath(std::string_view setting, std::string_view path) {
  if (path.empty() || path[0] != '/') return base::Errorf("mcp: %s %q must begin with /", setting, path);
  if (path.find_first_of(" \t") != std::string_view::npos) {
    return base::Errorf("mcp: %s %q must not contain whitespace", setting, path);
  }
  if (path.find_first_of("{}") != std::string_view::npos) {
    return base::Errorf("mcp: %s %q must not contain wildcard braces", setting, path);
  }
  if (path == "/") return base::Errorf("mcp: %s must not be %q", setting, path);
  if (path.back() == '/') {
    return base::Errorf("mcp: %s %q must not end in / (it would match every subpath)", setting, path);
  }
  if (base::CleanPath(path) != path) {
    return base::Errorf("mcp: %s %q is not a clean path (e.g. contains // or .)", setting, path);
  }
  return base::Status();
}

base::Status Server::validateStreamPath() const {
  if (auto st = validateMuxPath("streamPath", StreamPath); !st.ok()) return st;
  if (auto st = validateMuxPath("path", Path); !st.ok()) return st;
  // The legacy message path is derived from Path, so it is validated too, and its error names Path
  // as its source.
  const std::string msg = messagePath(Path);
  if (auto st = validateMuxPath("path", msg); !st.ok()) {
    return base::Errorf("%w (derived from path %q)", st, Path);
  }
  // Paths are also checked against the health endpoint and the message endpoint. Path equal to
  // StreamPath is not refused here; warnIfStreamDisabled handles it.
  if (Path == kHealthPath) return base::Errorf("mcp: path %q collides with the health endpoint", Path);
  if (StreamPath == msg) {
    return base::Errorf("mcp: streamPath %q collides with the legacy message endpoint", StreamPath);
  }
  if (StreamPath == kHealthPath) {
    return base::Errorf("mcp: streamPath %q collides with the health endpoint", StreamPath);
  }
  return base::Status();
}

bool Server::warnIfStreamDisabled() const {
  // Equal paths would register GET on the same route for both transports, so the streamable routes
  // are skipped and only the legacy transport is served.
  if (Path != StreamPath) return false;
  base::Logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path=%q collides with the streamable "
      "endpoint, so only the deprecated 2024-11-05 transport is served. Set mcp.path to %q (or "
      "any /sse path) to enable it.",
      Path, Path + "/sse");
  return true;
}

base::Status Server::requireTLSOffLoopback() const {
  // With both files set the listener uses TLS. Otherwise only a loopback host may listen, and a
  // single file is refused as incomplete only off loopback.
  if (!TLSCertFile.empty() && !TLSKeyFile.empty()) return base::Status();
  std::string host, port;
  if (auto st = base::SplitHostPort(Addr, &host, &port); !st.ok()) {
    return base::Errorf("mcp: cannot parse listen address %q: %w", Addr, st);
  }
  if (base::IsLoopbackHost(host)) return base::Status();
  if (!TLSCertFile.empty() || !TLSKeyFile.empty()) {
    return base::Errorf("mcp: listening on %s needs BOTH a certificate and a key; only one was given",
                        Addr);
  }
  return base::Errorf(
      "mcp: refusing to listen on %s without TLS.\n"
      "  This address is reachable from the network, and authentication is a bearer\n"
      "  token sent in a header -- without TLS every request puts that credential on\n"
      "  the wire in cleartext, and these agents can act on the host.\n"
      "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
      "  key so the listener is HTTPS. There is deliberately no option to do neither.",
      Addr);
}

base::Status Server::ListenAndServe() {
  auto router = std::make_shared<httpserv::Router>();
  router->Handle("GET", std::string(kHealthPath),
                 [this](httpserv::Request& r, httpserv::ResponseWriter& w) { handleHealth(r, w); });
  {
    std::lock_guard<std::mutex> lock(mu_);
    // StreamPath is defaulted from Path under mu_ only when empty; a value already set is kept.
    if (StreamPath.empty()) StreamPath = streamPath(Path);
  }
  if (auto st = validateStreamPath(); !st.ok()) return st;
  const bool streamOff = warnIfStreamDisabled();
  using namespace std::placeholders;
  if (!streamOff) {
    router->Handle("POST", StreamPath, std::bind(&Server::handleStreamPost, this, _1, _2));
    router->Handle("GET", StreamPath, std::bind(&Server::handleStreamGet, this, _1, _2));
    router->Handle("DELETE", StreamPath, std::bind(&Server::handleStreamDelete, this, _1, _2));
  }
  router->Handle("GET", Path, std::bind(&Server::handleSSE, this, _1, _2));
  router->Handle("POST", messagePath(Path), std::bind(&Server::handleMessage, this, _1, _2));
  router->Handle("POST", Path, std::bind(&Server::handleMessage, this, _1, _2));

  // Every route, the health endpoint included, is reached through authMiddleware wrapping the
  // router.
  auto handler = authMiddleware(
      [router](httpserv::Request& r, httpserv::ResponseWriter& w) { router->Serve(r, w); });
  auto srv = std::make_shared<httpserv::Server>(std::move(handler), std::chrono::seconds(10));

  // The TLS rule is checked before Listen, so a refused configuration never opens the port.
  if (auto st = requireTLSOffLoopback(); !st.ok()) return st;
  if (auto st = srv->Listen(Addr); !st.ok()) return st;
  bool closedAlready = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closedAlready = closed_;
    // Under mu_, either Shutdown has already closed the server or this server is published for
    // Shutdown to close, never both.
    if (!closedAlready) {
      httpSrv_ = srv;
      listenAddr_ = srv->Addr();
    }
  }
  if (closedAlready) {  // Shutdown ran first: no serving, no listening line
    srv->Close();
    return base::Status();
  }
  base::Logf("mcp: listening on %s [%s] (streamable=%s, legacy-sse=%s, protocol=%s)", srv->Addr(),
             TLSCertFile.empty() ? "http" : "https", streamOff ? std::string("DISABLED") : StreamPath,
             Path, kLatestProtocol);
  startReaper();
  auto tls = tlsConfig();
  if (!tls.ok()) return tls.error();
  if (!TLSCertFile.empty()) {
    // The client-CA options, when there are any, are the base; the certificate and key are then
    // set on them.
    httpserv::TLSOptions opts = tls->value_or(httpserv::TLSOptions{});
    opts.cert_file = TLSCertFile;
    opts.key_file = TLSKeyFile;
    return srv->ServeTLS(opts);
  }
  return srv->Serve();
}

base::Status Server::Shutdown() {
  // Closing the gate first refuses new tool calls before the sessions end; waiting for running
  // calls is left to WaitForToolCalls.
  toolCalls_.Close();
  // call_once makes the reaper's stop a single raise, even when Shutdown runs more than once.
  std::call_once(reapOnce_, [this] {
    std::shared_ptr<base::Signal> stop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop = stopReap_;
    }
    if (stop) stop->Raise();
  });
  std::map<std::string, std::shared_ptr<session>, std::less<>> taken;
  std::shared_ptr<httpserv::Server> srv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Sessions are taken out under mu_ and ended after it is released, so mu_ is not held across
    // the raises and later lookups find none.
    taken.swap(sessions_);
  }
  for (auto& [id, s] : taken) s->done->Raise();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With closed_ set, a ListenAndServe that has not yet reached its publish step closes its own
    // server and returns. A server already published is closed below.
    closed_ = true;
    srv = httpSrv_;
  }
  // Before any listener exists there is nothing to close, and the result is success.
  if (!srv) return base::Status();
  return srv->Close();
}

void Server::WaitForToolCalls() { toolCalls_.Wait(); }

}  // namespace mcp
