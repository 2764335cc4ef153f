// The FreeBSD-specific part of the host id: the jail test and the kernel
// host uuid, both read from sysctl(8) in a child process.
#include "agent/hostid.h"

namespace agent {

CommandOutput readJailed = [] {
  return RunForOutput("/sbin/sysctl", {"-n", "security.jail.jailed"});
};

CommandOutput readHostUUID = [] {
  return RunForOutput("/sbin/sysctl", {"-n", "kern.hostuuid"});
};

}  // namespace agent
