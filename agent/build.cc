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

constexpr std::string_view kDefaultMCPPath = "/mcp/sse";
constexpr std::string_view kDefaultStreamPath = "/mcp";

std::string SystemHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

const base::ErrorKind errHostNotFound{"no such host"};

LookupHostFunc lookupHost = realLookupHost;
std::string resolvConfFile = "/etc/resolv.conf";
std::chrono::milliseconds fqdnLookupBudget{1000};

Advertised advertiseHostPort(std::string_view listen, std::string_view fqdn,
                             FQDNConfidence confidence) {
  bool wildcard = false;
  bool split = false;
  std::string host, port;
  if (base::HasPrefix(listen, ":")) {
    wildcard = true;
    port = std::string(listen.substr(1));
  } else if (base::SplitHostPort(listen, &host, &port).ok()) {
    split = true;
    wildcard = host.empty() || host == "::" || host == "0.0.0.0";
  }
  if (!wildcard) {
    return {std::string(listen), split && base::IsLoopbackHost(host) ? "loopback" : "listen"};
  }
  if (port.empty()) return {"", ""};
  if (confidence > Unresolvable && !base::IsLoopbackHost(fqdn) &&
      fqdn.find('.') != std::string_view::npos) {
    std::string h(fqdn);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return {h + ":" + port, confidence == Verified ? "fqdn" : "fqdn-unverified"};
  }
  return {"127.0.0.1:" + port, "loopback"};
}

std::string swapPathSuffix(std::string_view endpoint, std::string_view oldSuffix,
                           std::string_view newSuffix) {
  auto u = base::ParseURL(endpoint);
  if (!u || u->host.empty()) {
    u = base::ParseURL("http://" + std::string(endpoint));
    if (!u || u->host.empty()) return "";
  }
  std::string path = u->path;
  if (path.empty() || path == "/") {
    path = std::string(newSuffix);
  } else {
    if (!base::HasSuffix(path, oldSuffix)) return "";
    path = path.substr(0, path.size() - oldSuffix.size()) + std::string(newSuffix);
    if (path.empty()) return "";
  }
  u->path = path;
  u->has_query = u->has_fragment = false;
  u->query.clear();
  u->fragment.clear();
  return u->String();
}

std::vector<std::string> resolvSearchDomains() {
  std::vector<std::string> domains;
  auto content = base::ReadFile(resolvConfFile);
  if (!content.ok()) return domains;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    line = line.substr(0, line.find(';'));
    const auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "domain") {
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

std::vector<std::string> fqdnCandidates(std::string_view hostname) {
  const std::string h = Trimmed(hostname);
  if (h.empty()) return {};
  if (h.find('.') != std::string::npos) return {std::string(TrimOneDot(h))};
  std::vector<std::string> out;
  for (const auto& d : resolvSearchDomains()) out.push_back(h + "." + d);
  return out;
}

bool addrsIncludeLocal(const std::vector<std::string>& addresses) {
  auto local = interfaceAddrs();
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

FQDNConfidence classifyFQDN(Deadline deadline, const std::string& name) {
  auto addrs = lookupHost(deadline, name);
  if (!addrs.ok()) return addrs.error().Is(errHostNotFound) ? Unresolvable : Unverified;
  if (addrs->empty()) return Unverified;
  return addrsIncludeLocal(*addrs) ? Verified : Unverified;
}

std::pair<std::string, FQDNConfidence> guessFQDN(std::string_view hostname) {
  const auto candidates = fqdnCandidates(hostname);
  if (candidates.empty()) return {std::string(hostname), Unresolvable};
  const Deadline deadline = std::chrono::steady_clock::now() + fqdnLookupBudget;
  std::pair<std::string, FQDNConfidence> best = {candidates[0], Unresolvable};
  for (const auto& c : candidates) {
    const FQDNConfidence k = classifyFQDN(deadline, c);
    if (k == Verified) return {c, Verified};
    if (k > best.second) best = {c, k};
  }
  return best;
}

std::string BuildAgentID(std::string_view systemID, std::string_view service,
                         std::string_view instanceID) {
  std::string sys = Trimmed(systemID);
  if (sys.empty()) sys = "unknown-system";
  std::string inst = Trimmed(instanceID);
  if (inst.empty()) inst = "unknown-instance";
  return base::Format("%s/%s/%s", sys, service, inst);
}

std::string NewInstanceID() { return types::NewULIDLike(); }

Identity BuildIdentity(const IdentityInput& in) {
  std::string hostname = Trimmed(in.Hostname);
  if (hostname.empty()) hostname = SystemHostname();

  std::string hostID = Trimmed(in.HostID);
  if (hostID.empty()) hostID = DetectHostID(hostname);

  std::string instanceID = Trimmed(in.InstanceID);
  if (instanceID.empty()) instanceID = NewInstanceID();

  const std::string mcpPath = in.MCPPath.empty() ? std::string(kDefaultMCPPath) : in.MCPPath;

  std::string fqdn = Trimmed(in.FQDN);
  FQDNConfidence confidence = Verified;
  if (fqdn.empty()) std::tie(fqdn, confidence) = guessFQDN(hostname);

  std::string endpoint, source;
  if (!in.Endpoint.empty()) {
    endpoint = in.Endpoint;
    source = "configured";
  } else if (!in.Listen.empty()) {
    const Advertised a = advertiseHostPort(in.Listen, fqdn, confidence);
    if (!a.hostPort.empty()) {
      endpoint = base::Format("http://%s%s", a.hostPort, mcpPath);
      source = a.source;
    }
  }

  std::string streamPath = in.StreamPath;
  if (streamPath.empty()) {
    if (base::HasSuffix(mcpPath, "/sse") && mcpPath.size() > 4) {
      streamPath = mcpPath.substr(0, mcpPath.size() - 4);
    } else {
      streamPath = std::string(kDefaultStreamPath);
    }
  }

  std::string streamEndpoint;
  if (!in.Endpoint.empty()) {
    streamEndpoint = swapPathSuffix(endpoint, mcpPath, streamPath);
    if (streamEndpoint.empty()) {
      const auto u = base::ParseURL(endpoint);
      if (u && !u->host.empty() && base::HasSuffix(u->path, streamPath)) {
        streamEndpoint = endpoint;
      } else {
        base::Logf(
            "agent: mcp.endpoint %q does not end in mcp.path %q, so the Streamable HTTP endpoint "
            "cannot be derived. It is served but will not be advertised; set mcp.endpoint to the "
            "%s URL or point it directly at %q.",
            endpoint, mcpPath, mcpPath, streamPath);
        streamPath.clear();
      }
    }
  } else if (!in.Listen.empty()) {
    const Advertised a = advertiseHostPort(in.Listen, fqdn, confidence);
    if (!a.hostPort.empty()) streamEndpoint = "http://" + a.hostPort + streamPath;
  }

  if (source == "loopback") {
    std::string host, port;
    if (base::SplitHostPort(in.Listen, &host, &port).ok() && base::IsLoopbackHost(host)) {
      base::Logf(
          "agent: mcp.listen %q accepts connections only from this host, so the advertised "
          "endpoint %q is unreachable from anywhere else. That is correct for a same-host control "
          "plane; if yours is remote, bind a routable address in mcp.listen (setting mcp.endpoint "
          "alone will not help -- the socket would still be loopback-only).",
          in.Listen, endpoint);
    } else {
      base::Logf(
          "agent: advertising %q (from mcp.listen %q): the bind is not itself an address and no "
          "qualified hostname could be established, so this falls back to loopback and is "
          "reachable only from this host. If the control plane is remote, set mcp.endpoint to an "
          "address it can dial.",
          endpoint, in.Listen);
    }
  }

  Identity id;
  id.AgentID = BuildAgentID(hostID, in.Service, instanceID);
  id.PID = static_cast<int64_t>(getpid());
  id.StartedAtEpochMs = types::NowEpochMs();
  id.Capabilities = DefaultCapabilities(in.Capabilities);
  if (!in.ResourceKinds.empty()) id.ResourceKinds = in.ResourceKinds;

  std::map<std::string, std::string> fresh;
  std::map<std::string, std::string>& labels = in.Labels ? *in.Labels : fresh;
  labels["systemId"] = hostID;
  labels["hostId"] = hostID;
  id.Labels = labels;

  id.SystemID = hostID;
  id.HostID = hostID;
  id.InstanceID = instanceID;
  id.Hostname = hostname;
  id.FQDN = fqdn;
  id.Service = in.Service;
  id.Version = in.Version;
  id.Listen = in.Listen;
  id.Endpoint = endpoint;
  id.AdvertiseSource = source;
  id.MCPPath = mcpPath;
  id.MCPStreamPath = streamPath;
  id.StreamEndpoint = streamEndpoint;
  return id;
}

}  // namespace agent
