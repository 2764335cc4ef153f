/*
 * Derives the served values from the zero-means-default fields of ServerOptions and checks them
 * before the server starts. The path helpers turn the legacy SSE path into the streamable and
 * message paths. The accessors fill in defaults and tie the keep-alive to the idle timeout.
 * ValidatePaths, WarnIfStreamDisabled and RequireTLSOffLoopback refuse or flag settings the routes
 * and listener cannot serve. Everything is a pure function of the options, so each check gives the
 * same answer on every call.
 */
#include "mcp/options.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "base/path.h"

namespace mcp {

// Strips a trailing "/sse", so "/a/b/sse" gives "/a/b". A bare "/sse" leaves nothing behind, and a
// path not ending in "/sse" (such as "/events") is not stripped at all; both fall back to "/mcp".
std::string StreamPathFor(std::string_view legacy_path) {
  if (legacy_path.size() >= 4 && legacy_path.substr(legacy_path.size() - 4) == "/sse") {
    std::string_view rest = legacy_path.substr(0, legacy_path.size() - 4);
    if (!rest.empty()) return std::string(rest);
  }
  return "/mcp";
}

// Unlike StreamPathFor this never falls back: "/sse" gives "/message" and "/events" gives
// "/events/message".
std::string MessagePathFor(std::string_view legacy_path) {
  if (legacy_path.size() >= 4 && legacy_path.substr(legacy_path.size() - 4) == "/sse") {
    legacy_path = legacy_path.substr(0, legacy_path.size() - 4);
  }
  return std::string(legacy_path) + "/message";
}

std::string ServerOptions::LegacyPath() const { return path.empty() ? "/mcp/sse" : path; }

std::string ServerOptions::StreamablePath() const {
  return stream_path.empty() ? StreamPathFor(LegacyPath()) : stream_path;
}

// The default path "/mcp/sse" yields "/mcp" and stays on, while path "/mcp" yields "/mcp" itself,
// so the streamable transport is off.
bool ServerOptions::StreamEnabled() const { return StreamablePath() != LegacyPath(); }

Duration ServerOptions::SessionIdleTimeout() const {
  return session_ttl > Duration::zero() ? session_ttl : Duration(std::chrono::minutes(30));
}

// Zero picks the cap of 256, and a negative value maps to 0, which callers read as no cap.
int64_t ServerOptions::SessionCap() const {
  if (max_sessions > 0) return max_sessions;
  if (max_sessions == 0) return 256;
  return 0;
}

// The default of 15s is capped at a third of the idle timeout, and that third is floored at one
// second: ttl 30s gives 10s, and ttl 2s gives 1s rather than about 666ms.
Duration ServerOptions::KeepAlivePeriod() const {
  Duration k = keep_alive > Duration::zero() ? keep_alive : Duration(std::chrono::seconds(15));
  Duration l = SessionIdleTimeout() / 3;
  if (k > l) return std::max(l, Duration(std::chrono::seconds(1)));
  return k;
}

base::Status ValidateMuxPath(std::string_view setting, std::string_view path) {
  if (path.empty() || path[0] != '/') return base::Errorf("mcp: %s %q must begin with /", setting, path);
  if (path.find_first_of(" \t") != std::string_view::npos) {
    return base::Errorf("mcp: %s %q must not contain whitespace", setting, path);
  }
  if (path.find_first_of("{}") != std::string_view::npos) {
    return base::Errorf("mcp: %s %q must not contain wildcard braces", setting, path);
  }
  // Checked before the trailing-slash test so the root gets its own message rather than the
  // subpath one.
  if (path == "/") return base::Errorf("mcp: %s must not be %q", setting, path);
  if (path.back() == '/') {
    return base::Errorf("mcp: %s %q must not end in / (it would match every subpath)", setting, path);
  }
  // Catches what the earlier tests let through, such as a doubled slash or a dot segment, by
  // requiring the path to equal its cleaned form.
  if (base::CleanPath(path) != path) {
    return base::Errorf("mcp: %s %q is not a clean path (e.g. contains // or .)", setting, path);
  }
  return base::Status();
}

base::Status ValidatePaths(const ServerOptions& options) {
  const std::string path = options.LegacyPath(), stream_path = options.StreamablePath();
  // The stream path is checked first, so when both paths are bad its error is the one reported.
  if (auto st = ValidateMuxPath("streamPath", stream_path); !st.ok()) return st;
  if (auto st = ValidateMuxPath("path", path); !st.ok()) return st;
  const std::string msg = MessagePathFor(path);
  if (auto st = ValidateMuxPath("path", msg); !st.ok()) {
    // A failure here belongs to the derived path, so the message names the configured path it came
    // from.
    return base::Errorf("%w (derived from path %q)", st, path);
  }
  if (path == kHealthPath) return base::Errorf("mcp: path %q collides with the health endpoint", path);
  // A legacy path equal to the stream path is not refused here; StreamEnabled turns the streamable
  // transport off instead, and WarnIfStreamDisabled reports it.
  if (stream_path == msg) {
    return base::Errorf("mcp: streamPath %q collides with the legacy message endpoint", stream_path);
  }
  if (stream_path == kHealthPath) {
    return base::Errorf("mcp: streamPath %q collides with the health endpoint", stream_path);
  }
  return base::Status();
}

bool WarnIfStreamDisabled(const ServerOptions& options) {
  if (options.StreamEnabled()) return false;
  const std::string path = options.LegacyPath();
  base::Logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path=%q collides with the streamable "
      "endpoint, so only the deprecated 2024-11-05 transport is served. Set mcp.path to %q (or "
      "any /sse path) to enable it.",
      path, path + "/sse");
  return true;
}

base::Status RequireTLSOffLoopback(const ServerOptions& options) {
  const std::string& addr = options.addr;
  const bool cert = !options.tls_cert_file.empty(), key = !options.tls_key_file.empty();
  // Having both TLS files passes before the address is parsed, so even an address without a port
  // is accepted.
  if (cert && key) return base::Status();
  std::string host, port;
  if (auto st = base::SplitHostPort(addr, &host, &port); !st.ok()) {
    return base::Errorf("mcp: cannot parse listen address %q: %w", addr, st);
  }
  // A loopback host passes even with only one of the two files, so the half-configured error below
  // applies off loopback only.
  if (base::IsLoopbackHost(host)) return base::Status();
  if (cert || key) {
    return base::Errorf("mcp: listening on %s needs BOTH a certificate and a key; only one was given",
                        addr);
  }
  return base::Errorf(
      "mcp: refusing to listen on %s without TLS.\n"
      "  This address is reachable from the network, and authentication is a bearer\n"
      "  token sent in a header -- without TLS every request puts that credential on\n"
      "  the wire in cleartext, and these agents can act on the host.\n"
      "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
      "  key so the listener is HTTPS. There is deliberately no option to do neither.",
      addr);
}

}  // namespace mcp
