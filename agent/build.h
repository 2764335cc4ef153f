// Building the agent identity once at start-up: host name, host id, instance
// id, FQDN (configured, or guessed by resolving candidate names within one
// second), the advertised endpoint and where it came from, the stream
// endpoint, agent id, capabilities and labels.
//
// The host name, the host id probes, host lookups, interface addresses, the
// resolver configuration and the lookup budget all come from the Platform
// handed in, so that tests need no DNS server and no real interfaces.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/identity.h"
#include "agent/platform.h"
#include "base/error.h"

namespace agent {

enum FQDNConfidence : int {
  kUnresolvable = 0,  // the name does not exist
  kUnverified = 1,    // any other failure, time-out, no address, or no local address
  kVerified = 2,      // resolves to an address of this host, or configured
};

// Never fails. input.Labels, when given, gains "systemId" and "hostId".
// input.Platform, when null, is SystemPlatform().
// May log the jail warning of DetectHostID and one reachability warning.
Identity BuildIdentity(const IdentityInput& input);

// "systemId/service/instanceId", with "unknown-system" and
// "unknown-instance" standing in for blank ids.
std::string BuildAgentID(std::string_view system_id, std::string_view service,
                         std::string_view instance_id);
std::string NewInstanceID();

std::pair<std::string, FQDNConfidence> GuessFqdn(const Platform& platform,
                                                 std::string_view hostname);
std::vector<std::string> FqdnCandidates(const Platform& platform, std::string_view hostname);
std::vector<std::string> ResolvSearchDomains(const Platform& platform);
FQDNConfidence ClassifyFqdn(const Platform& platform, Deadline deadline, const std::string& name);
bool AddrsIncludeLocal(const Platform& platform, const std::vector<std::string>& addresses);

struct Advertised {
  std::string host_port;  // empty: nothing to advertise
  std::string source;     // "fqdn", "fqdn-unverified", "loopback", "listen" or ""
};
Advertised AdvertiseHostPort(std::string_view listen, std::string_view fqdn,
                             FQDNConfidence confidence);

// The endpoint with its path ending old_suffix replaced by new_suffix (an
// empty or "/" path becomes new_suffix), query and fragment dropped; "" when
// the endpoint is no URL with a host or its path does not end in old_suffix.
// An endpoint without a scheme is read as "http://" followed by it.
std::string SwapPathSuffix(std::string_view endpoint, std::string_view old_suffix,
                           std::string_view new_suffix);

}  // namespace agent
