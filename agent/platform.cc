#include "agent/platform.h"

#include <unistd.h>

namespace agent {
namespace {

std::string SystemHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

const base::ErrorKind kErrHostNotFound{"no such host"};

const Platform& SystemPlatform() {
  static const Platform* const kSystem = new Platform{
      .hostname = SystemHostname,
      .read_jailed = SystemReadJailed,
      .read_host_uuid = SystemReadHostUUID,
      .host_id_file = "/etc/hostid",
      .lookup_host = RealLookupHost,
      .interface_addrs = SystemInterfaceAddrs,
      .resolv_conf_file = "/etc/resolv.conf",
  };
  return *kSystem;
}

}  // namespace agent
