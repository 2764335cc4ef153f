// The host facts and look-ups an agent identity is built from: the host
// name, the host id probes, host lookups, the local interface addresses, the
// resolver configuration and the lookup budget.
//
// They travel as one record (IdentityInput::Platform) instead of living in
// globals, so that a test hands in a Platform of its own, with fakes for what
// it needs, and no other code sees the change. The running agent uses
// SystemPlatform(). A Platform is read only; its functions are called on the
// start-up flow, one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace agent {

using Deadline = std::chrono::steady_clock::time_point;

// The raw standard output of a child process, or a failure.
using CommandOutput = std::function<base::Result<std::string>()>;

// A host lookup bounded by the deadline: the address texts, or an error of
// kind kErrHostNotFound when the name does not exist, or any other error.
using LookupHostFunc =
    std::function<base::Result<std::vector<std::string>>(Deadline deadline, const std::string& name)>;

// Kind of the lookup error that means "no such host".
extern const base::ErrorKind kErrHostNotFound;

struct Platform {
  // The system's host name, "" when it cannot be read.
  std::function<std::string()> hostname;
  // Whether the process runs in a jail: "1" when it does. The system's runs
  // "/sbin/sysctl -n security.jail.jailed" on FreeBSD and fails elsewhere.
  CommandOutput read_jailed;
  // The kernel host uuid. The system's runs "/sbin/sysctl -n kern.hostuuid"
  // on FreeBSD and fails elsewhere.
  CommandOutput read_host_uuid;
  // The file whose content is the preferred host id.
  std::string host_id_file;
  LookupHostFunc lookup_host;
  // The IP addresses of the local interfaces as texts.
  std::function<base::Result<std::vector<std::string>>()> interface_addrs;
  // Where the search domains of the FQDN guess come from.
  std::string resolv_conf_file;
  // The whole FQDN guess, however many candidates.
  std::chrono::milliseconds fqdn_lookup_budget = std::chrono::seconds(1);
};

// The running system's: gethostname(), the per-system probes, "/etc/hostid",
// RealLookupHost, the interface list and "/etc/resolv.conf".
// Built once; safe to share between threads.
const Platform& SystemPlatform();

// A lookup through the c-ares stub resolver (never the system's resolver
// library), bounded by the deadline: "lookup NAME: no such host" of kind
// kErrHostNotFound, "lookup NAME: i/o timeout", or the resolver's failure.
base::Result<std::vector<std::string>> RealLookupHost(Deadline deadline, const std::string& name);

// The other parts of SystemPlatform() that live beside the system calls they
// make: the interface list (lookup.cc) and the jail and kernel-uuid probes
// (hostid_<system>.cc).
base::Result<std::vector<std::string>> SystemInterfaceAddrs();
base::Result<std::string> SystemReadJailed();
base::Result<std::string> SystemReadHostUUID();

}  // namespace agent
