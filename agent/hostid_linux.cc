// The Linux side of the host id's platform probes. Linux has no jails, and
// the kernel host uuid that FreeBSD keeps has no counterpart every Linux host
// can read, so both probes report nothing: the host id comes from
// /etc/hostid or the host name, as it always has here.
#include "agent/platform.h"

namespace agent {

base::Result<std::string> SystemReadJailed() { return base::Error("no jails on this system"); }

base::Result<std::string> SystemReadHostUUID() {
  return base::Error("no kernel host uuid on this system");
}

}  // namespace agent
