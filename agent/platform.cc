/*
 * Builds the running system's Platform on the first call and keeps that one record, never freed,
 * for every later call.
 */
#include "agent/platform.h"

#include "base/net.h"

namespace agent {
namespace {

// A host name that cannot be read becomes empty text.
std::string SystemHostname() { return base::Hostname().value_or(""); }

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
