// The FreeBSD-specific part of the host id: the jail test and the kernel
// host uuid, both read from sysctl(8) in a child process.
#include "agent/hostid.h"
#include "agent/platform.h"

namespace agent {

base::Result<std::string> SystemReadJailed() {
  return RunForOutput("/sbin/sysctl", {"-n", "security.jail.jailed"});
}

base::Result<std::string> SystemReadHostUUID() {
  return RunForOutput("/sbin/sysctl", {"-n", "kern.hostuuid"});
}

}  // namespace agent
