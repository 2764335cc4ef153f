// The host id: the stable key of the machine an agent runs on.
//
// DetectHostID never fails and always returns a non-empty text. Inside a
// FreeBSD jail it is a hash of the parent's kernel uuid and the host name;
// elsewhere the content of /etc/hostid, then the kernel uuid, then a hash of
// the host name, taking the first candidate that usableHostID accepts.
//
// The platform access goes through the replaceable values below so that
// tests can substitute it. The running agent never changes them; replace them
// only before the first call (they are not synchronised).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

// The raw standard output of a child process, or a failure.
using CommandOutput = std::function<base::Result<std::string>()>;

// "/sbin/sysctl -n security.jail.jailed" by default on FreeBSD; a failure
// elsewhere (hostid_<system>.cc).
extern CommandOutput readJailed;
// "/sbin/sysctl -n kern.hostuuid" by default on FreeBSD; a failure elsewhere.
extern CommandOutput readHostUUID;
// detectPlatformHostID by default.
extern std::function<std::string()> platformHostID;
// "/etc/hostid" by default.
extern std::string hostIDFile;

std::string DetectHostID(std::string_view hostname);

// False for blank values, well-known firmware placeholder uuids and text that
// is not printable ASCII (a binary /etc/hostid as sethostid writes it).
bool usableHostID(std::string_view candidate);

// True only when security.jail.jailed reads "1".
bool inJail();

// The kernel host uuid, or "" when it is unavailable or all zeros.
std::string detectPlatformHostID();

// Runs an absolute program path directly (no shell, no PATH search) with the
// process environment and no standard input, and returns its standard output
// whole. A start failure or a non-zero exit status is a failure.
base::Result<std::string> RunForOutput(const std::string& path,
                                       const std::vector<std::string>& args);

}  // namespace agent
