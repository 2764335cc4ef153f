/*
 * Works out, once at start-up, how the agent names itself and where it can be reached.
 * BuildIdentity fills blank inputs from the Platform: host name, host id (via DetectHostID), a new
 * instance id, and an FQDN guessed by GuessFqdn. GuessFqdn builds candidates from resolv.conf
 * search domains and rates each with ClassifyFqdn under one shared deadline. AdvertiseHostPort
 * then turns the listen address and that FQDN into a host:port. SwapPathSuffix derives the
 * Streamable HTTP endpoint from a configured SSE endpoint.
 */
#include "agent/build.h"

#include <unistd.h>

#include "agent/hostid.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url.h"
#include "types/types.h"

namespace agent {
namespace {

// SSE path used when mcp_path is blank; dropping its "/sse" gives the default stream path.
constexpr std::string_view kDefaultMCPPath = "/mcp/sse";
// Stream path used when mcp_path does not end in "/sse", or is exactly "/sse".
constexpr std::string_view kDefaultStreamPath = "/mcp";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Space plus \t through \r, so the \r of a CRLF line never ends up inside a field.
bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits on runs of whitespace and never yields an empty field; the views point into line and live
// only as long as its storage.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsASCIISpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsASCIISpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Removes at most one trailing dot: "a.example." gives "a.example", and "." gives "", which
// callers then skip.
std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

Advertised AdvertiseHostPort(std::string_view listen, std::string_view fqdn,
                             FQDNConfidence confidence) {
  bool wildcard = false;
  bool split = false;
  std::string host, port;
  // A bare ":port" is a wildcard; it is handled before SplitHostPort is tried.
  if (base::HasPrefix(listen, ":")) {
    wildcard = true;
    port = std::string(listen.substr(1));
  } else if (base::SplitHostPort(listen, &host, &port).ok()) {
    split = true;
    wildcard = host.empty() || host == "::" || host == "0.0.0.0";
  }
  if (!wildcard) {
    // "loopback" only when the bind split and its host is a loopback name or address;
    // "localhost:9744" and "[::1]:9744" both qualify.
    return {std::string(listen), split && base::IsLoopbackHost(host) ? "loopback" : "listen"};
  }
  if (port.empty()) return {"", ""};
  // The FQDN is used only if it resolved to something (or was configured), is not loopback, and
  // contains a dot. A bare "myhost" therefore falls through to loopback.
  if (confidence > kUnresolvable && !base::IsLoopbackHost(fqdn) &&
      fqdn.find('.') != std::string_view::npos) {
    std::string h(fqdn);
    // A name containing a colon is bracketed so that the appended ":port" stays unambiguous.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return {h + ":" + port, confidence == kVerified ? "fqdn" : "fqdn-unverified"};
  }
  return {"127.0.0.1:" + port, "loopback"};
}

std::string SwapPathSuffix(std::string_view endpoint, std::string_view old_suffix,
                           std::string_view new_suffix) {
  auto u = base::ParseURL(endpoint);
  if (!u || u->host.empty()) {
    u = base::ParseURL("http://" + std::string(endpoint));
    if (!u || u->host.empty()) return "";
  }
  std::string path = u->path;
  // An endpoint with no path is taken as the server root, so the new suffix becomes the whole
  // path.
  if (path.empty() || path == "/") {
    path = std::string(new_suffix);
  } else {
    if (!base::HasSuffix(path, old_suffix)) return "";
    path = path.substr(0, path.size() - old_suffix.size()) + std::string(new_suffix);
    // Replacing a path equal to old_suffix with an empty new_suffix leaves nothing, which counts
    // as failure.
    if (path.empty()) return "";
  }
  u->path = path;
  // Query and fragment belong to the SSE URL and are not carried over to the stream URL.
  u->has_query = u->has_fragment = false;
  u->query.clear();
  u->fragment.clear();
  return u->String();
}

// Returns the domains from the last "domain" or "search" line in the platform's resolver file. A
// later line replaces earlier ones rather than adding to them. An unreadable or missing file
// yields an empty list.
std::vector<std::string> ResolvSearchDomains(const Platform& platform) {
  std::vector<std::string> domains;
  auto content = base::ReadFile(platform.resolv_conf_file);
  if (!content.ok()) return domains;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; rest is then emptied so the loop ends after it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Everything from '#' or ';' onward is dropped, so "search a.example ; b.example" keeps only
    // a.example.
    line = line.substr(0, line.find('#'));
    line = line.substr(0, line.find(';'));
    const auto f = Fields(line);
    if (f.empty()) continue;
    // Keywords are compared exactly, so "Search" or "DOMAIN" lines are ignored.
    if (f[0] == "domain") {
      // A bare "domain" line is skipped without clearing earlier domains, whereas a bare "search"
      // line clears them.
      if (f.size() < 2) continue;
      domains.clear();
      const auto d = TrimOneDot(f[1]);
      if (!d.empty()) domains.emplace_back(d);
    } else if (f[0] == "search") {
      domains.clear();
      for (size_t i = 1; i < f.size(); ++i) {
        const auto d = TrimOneDot(f[i]);
        if (!d.empty()) domains.emplace_back(d);
      }
    }
  }
  return domains;
}

// A host name that already contains a dot is its own single candidate (minus one trailing dot),
// and search domains are not consulted. A bare name gets one candidate per search domain, in file
// order.
std::vector<std::string> FqdnCandidates(const Platform& platform, std::string_view hostname) {
  const std::string h = Trimmed(hostname);
  if (h.empty()) return {};
  if (h.find('.') != std::string::npos) return {std::string(TrimOneDot(h))};
  std::vector<std::string> out;
  for (const auto& d : ResolvSearchDomains(platform)) out.push_back(h + "." + d);
  return out;
}

// Compares parsed IP bytes rather than strings, so differently written forms of one address match.
// Entries that do not parse are skipped. If the interface list cannot be read, the result is
// false.
bool AddrsIncludeLocal(const Platform& platform, const std::vector<std::string>& addresses) {
  auto local = platform.interface_addrs();
  if (!local.ok()) return false;
  std::vector<base::IPBytes> mine;
  for (const auto& a : *local) {
    if (auto ip = base::ParseIP(a)) mine.push_back(*ip);
  }
  for (const auto& a : addresses) {
    const auto ip = base::ParseIP(a);
    if (!ip) continue;
    for (const auto& m : mine) {
      if (m == *ip) return true;
    }
  }
  return false;
}

FQDNConfidence ClassifyFqdn(const Platform& platform, Deadline deadline, const std::string& name) {
  auto addrs = platform.lookup_host(deadline, name);
  // Only a "host not found" error means the name does not exist; any other error, such as a
  // time-out, leaves it merely unverified.
  if (!addrs.ok()) return addrs.error().Is(kErrHostNotFound) ? kUnresolvable : kUnverified;
  if (addrs->empty()) return kUnverified;
  return AddrsIncludeLocal(platform, *addrs) ? kVerified : kUnverified;
}

// Returns the first verified candidate. Otherwise it returns the best-rated one, with the earliest
// winning ties. With no candidates it returns the host name as given, rated unresolvable, without
// doing any lookup.
std::pair<std::string, FQDNConfidence> GuessFqdn(const Platform& platform,
                                                 std::string_view hostname) {
  const auto candidates = FqdnCandidates(platform, hostname);
  if (candidates.empty()) return {std::string(hostname), kUnresolvable};
  // One deadline covers every candidate, so many search domains cannot stretch start-up beyond
  // fqdn_lookup_budget.
  const Deadline deadline = std::chrono::steady_clock::now() + platform.fqdn_lookup_budget;
  // Starting from the first candidate at the lowest rating means a run where every lookup fails
  // returns candidates[0].
  std::pair<std::string, FQDNConfidence> best = {candidates[0], kUnresolvable};
  for (const auto& c : candidates) {
    const FQDNConfidence k = ClassifyFqdn(platform, deadline, c);
    if (k == kVerified) return {c, kVerified};
    // Strict > keeps the earlier candidate on ties. Example: a not found (0), b timed out (1), c
    // resolves elsewhere (1) gives b.
    if (k > best.second) best = {c, k};
  }
  return best;
}

std::string BuildAgentID(std::string_view system_id, std::string_view service,
                         std::string_view instance_id) {
  // Only the ids are trimmed and replaced when blank; service is inserted as given.
  std::string sys = Trimmed(system_id);
  if (sys.empty()) sys = "unknown-system";
  std::string inst = Trimmed(instance_id);
  if (inst.empty()) inst = "unknown-instance";
  return base::Format("%s/%s/%s", sys, service, inst);
}

std::string NewInstanceID() { return types::NewULIDLike(); }

// Every blank input is filled in before anything depends on it, because the host id, FQDN and
// listen address feed into the endpoints and the agent id.
Identity BuildIdentity(const IdentityInput& in) {
  const Platform& platform = in.platform != nullptr ? *in.platform : SystemPlatform();
  std::string hostname = Trimmed(in.hostname);
  if (hostname.empty()) hostname = platform.hostname();

  std::string host_id = Trimmed(in.host_id);
  if (host_id.empty()) host_id = DetectHostID(platform, hostname);

  std::string instance_id = Trimmed(in.instance_id);
  if (instance_id.empty()) instance_id = NewInstanceID();

  const std::string mcp_path = in.mcp_path.empty() ? std::string(kDefaultMCPPath) : in.mcp_path;

  std::string fqdn = Trimmed(in.fqdn);
  FQDNConfidence confidence = kVerified;
  // A configured FQDN is rated kVerified without any lookup; only a blank one triggers GuessFqdn.
  if (fqdn.empty()) std::tie(fqdn, confidence) = GuessFqdn(platform, hostname);

  std::string endpoint, source;
  // A configured endpoint takes precedence over anything derived from listen; with neither, the
  // endpoint and source stay empty.
  if (!in.endpoint.empty()) {
    endpoint = in.endpoint;
    source = "configured";
  } else if (!in.listen.empty()) {
    const Advertised a = AdvertiseHostPort(in.listen, fqdn, confidence);
    if (!a.host_port.empty()) {
      endpoint = base::Format("http://%s%s", a.host_port, mcp_path);
      source = a.source;
    }
  }

  std::string stream_path = in.stream_path;
  if (stream_path.empty()) {
    // "/x/sse" gives "/x"; "/sse" alone is not longer than 4, so it gets the default "/mcp" rather
    // than an empty path.
    if (base::HasSuffix(mcp_path, "/sse") && mcp_path.size() > 4) {
      stream_path = mcp_path.substr(0, mcp_path.size() - 4);
    } else {
      stream_path = std::string(kDefaultStreamPath);
    }
  }

  std::string stream_endpoint;
  if (!in.endpoint.empty()) {
    // The configured endpoint's SSE path is swapped for the stream path, e.g. ".../mcp/sse?a=1"
    // gives ".../mcp".
    stream_endpoint = SwapPathSuffix(endpoint, mcp_path, stream_path);
    if (stream_endpoint.empty()) {
      const auto u = base::ParseURL(endpoint);
      if (u && !u->host.empty() && base::HasSuffix(u->path, stream_path)) {
        stream_endpoint = endpoint;
      } else {
        base::Logf(
            "agent: mcp.endpoint %q does not end in mcp.path %q, so the Streamable HTTP endpoint "
            "cannot be derived. It is served but will not be advertised; set mcp.endpoint to the "
            "%s URL or point it directly at %q.",
            endpoint, mcp_path, mcp_path, stream_path);
        // Clearing the path makes mcp_stream_path empty, so neither it nor a stream endpoint is
        // advertised.
        stream_path.clear();
      }
    }
  } else if (!in.listen.empty()) {
    // Same inputs as the earlier call, so this yields the same host:port that the SSE endpoint
    // used.
    const Advertised a = AdvertiseHostPort(in.listen, fqdn, confidence);
    if (!a.host_port.empty()) stream_endpoint = "http://" + a.host_port + stream_path;
  }

  // Only the listen branch can set "loopback", because a configured endpoint is tagged
  // "configured". The split below tells a loopback bind apart from a wildcard that fell back to
  // loopback.
  if (source == "loopback") {
    std::string host, port;
    if (base::SplitHostPort(in.listen, &host, &port).ok() && base::IsLoopbackHost(host)) {
      base::Logf(
          "agent: mcp.listen %q accepts connections only from this host, so the advertised "
          "endpoint %q is unreachable from anywhere else. That is correct for a same-host control "
          "plane; if yours is remote, bind a routable address in mcp.listen (setting mcp.endpoint "
          "alone will not help -- the socket would still be loopback-only).",
          in.listen, endpoint);
    } else {
      base::Logf(
          "agent: advertising %q (from mcp.listen %q): the bind is not itself an address and no "
          "qualified hostname could be established, so this falls back to loopback and is "
          "reachable only from this host. If the control plane is remote, set mcp.endpoint to an "
          "address it can dial.",
          endpoint, in.listen);
    }
  }

  Identity id;
  id.agent_id = BuildAgentID(host_id, in.service, instance_id);
  id.pid = static_cast<int64_t>(getpid());
  id.started_at_epoch_ms = types::NowEpochMs();
  id.capabilities = DefaultCapabilities(in.capabilities);
  // An empty list leaves resource_kinds absent rather than present-but-empty.
  if (!in.resource_kinds.empty()) id.resource_kinds = in.resource_kinds;

  std::map<std::string, std::string> fresh;
  // With caller labels, the caller's own map is modified; any existing systemId or hostId is
  // overwritten before the map is copied into the identity.
  std::map<std::string, std::string>& labels = in.labels ? *in.labels : fresh;
  labels["systemId"] = host_id;
  labels["hostId"] = host_id;
  id.labels = labels;

  id.system_id = host_id;
  id.host_id = host_id;
  id.instance_id = instance_id;
  id.hostname = hostname;
  id.fqdn = fqdn;
  id.service = in.service;
  id.version = in.version;
  id.listen = in.listen;
  id.endpoint = endpoint;
  id.advertise_source = source;
  id.mcp_path = mcp_path;
  id.mcp_stream_path = stream_path;
  id.stream_endpoint = stream_endpoint;
  return id;
}

}  // namespace agent
