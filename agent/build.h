// Building the agent identity once at start-up: host name, host id, instance
// id, FQDN (configured, or guessed by resolving candidate names within one
// second), the advertised endpoint and where it came from, the stream
// endpoint, agent id, capabilities and labels.
//
// The platform access (host lookups, interface addresses, the resolver
// configuration and the lookup budget) goes through the replaceable values
// below so that tests need no DNS server and no real interfaces. The running
// agent never changes them; replace them only before BuildIdentity runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/identity.h"
#include "base/error.h"

namespace agent {

enum FQDNConfidence : int {
  Unresolvable = 0,  // the name does not exist
  Unverified = 1,    // any other failure, time-out, no address, or no local address
  Verified = 2,      // resolves to an address of this host, or configured
};

using Deadline = std::chrono::steady_clock::time_point;

// Kind of the lookup error that means "no such host".
extern const base::ErrorKind errHostNotFound;

using LookupHostFunc =
    std::function<base::Result<std::vector<std::string>>(Deadline deadline, const std::string& name)>;
// realLookupHost by default.
extern LookupHostFunc lookupHost;
// The IP addresses of the local interfaces as texts; the system's list by default.
extern std::function<base::Result<std::vector<std::string>>()> interfaceAddrs;
// "/etc/resolv.conf" by default.
extern std::string resolvConfFile;
// One second by default: the whole FQDN guess, however many candidates.
extern std::chrono::milliseconds fqdnLookupBudget;

// Never fails. input.Labels, when given, gains "systemId" and "hostId".
// May log the jail warning of DetectHostID and one reachability warning.
Identity BuildIdentity(const IdentityInput& input);

// "systemId/service/instanceId", with "unknown-system" and
// "unknown-instance" standing in for blank ids.
std::string BuildAgentID(std::string_view systemID, std::string_view service,
                         std::string_view instanceID);
std::string NewInstanceID();

std::pair<std::string, FQDNConfidence> guessFQDN(std::string_view hostname);
std::vector<std::string> fqdnCandidates(std::string_view hostname);
std::vector<std::string> resolvSearchDomains();
FQDNConfidence classifyFQDN(Deadline deadline, const std::string& name);
// A lookup through the c-ares stub resolver (never the system's resolver
// library), bounded by the deadline: "lookup NAME: no such host" of kind
// errHostNotFound, "lookup NAME: i/o timeout", or the resolver's failure.
base::Result<std::vector<std::string>> realLookupHost(Deadline deadline, const std::string& name);
bool addrsIncludeLocal(const std::vector<std::string>& addresses);

struct Advertised {
  std::string hostPort;  // empty: nothing to advertise
  std::string source;    // "fqdn", "fqdn-unverified", "loopback", "listen" or ""
};
Advertised advertiseHostPort(std::string_view listen, std::string_view fqdn,
                             FQDNConfidence confidence);

// The endpoint with its path ending oldSuffix replaced by newSuffix (an
// empty or "/" path becomes newSuffix), query and fragment dropped; "" when
// the endpoint is no URL with a host or its path does not end in oldSuffix.
// An endpoint without a scheme is read as "http://" followed by it.
std::string swapPathSuffix(std::string_view endpoint, std::string_view oldSuffix,
                           std::string_view newSuffix);

}  // namespace agent
