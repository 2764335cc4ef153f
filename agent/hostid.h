// The host id: the stable key of the machine an agent runs on.
//
// DetectHostID never fails and always returns a non-empty text. Inside a
// FreeBSD jail it is a hash of the parent's kernel uuid and the host name;
// elsewhere the content of /etc/hostid, then the kernel uuid, then a hash of
// the host name, taking the first candidate that UsableHostId accepts.
//
// The files and probes it reads come from the Platform handed in
// (SystemPlatform() in the running agent).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/platform.h"
#include "base/error.h"

namespace agent {

// The jail test and the kernel uuid come from the platform's probes, the
// file from platform.host_id_file; an empty hostname is taken from
// platform.hostname for the hash forms.
std::string DetectHostID(const Platform& platform, std::string_view hostname);

// False for blank values, well-known firmware placeholder uuids and text that
// is not printable ASCII (a binary /etc/hostid as sethostid writes it).
bool UsableHostId(std::string_view candidate);

// True only when platform.read_jailed reads "1".
bool InJail(const Platform& platform);

// The kernel host uuid, or "" when it is unavailable or all zeros.
std::string DetectPlatformHostId(const Platform& platform);

// Runs an absolute program path directly (no shell, no PATH search) with the
// process environment and no standard input, and returns its standard output
// whole. A start failure or a non-zero exit status is a failure.
base::Result<std::string> RunForOutput(const std::string& path,
                                       const std::vector<std::string>& args);

}  // namespace agent
