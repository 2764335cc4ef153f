// The health report of a service.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "json/json.h"

namespace health {

// "ok" is the only status this agent reports.
using Status = std::string;

struct Report {
  health::Status status;
  std::string service;
  std::string host_id;
  std::string version;
  std::string checked_at;  // RFC 3339, UTC
  std::map<std::string, std::string> details;

  // "status", "service" and "checkedAt" always; "hostId", "version" and
  // "details" when not empty.
  json::Value ToJSON() const;
};

// Status "ok" for the given service and version, checked now; the caller
// fills host_id and details.
Report OK(std::string_view service, std::string_view version);

// A UTC time as RFC 3339 text with up to nine fractional digits, trailing
// zeros dropped and no fraction at all on a whole second:
// "2024-12-01T00:00:00Z", "2024-12-01T00:00:00.12Z".
std::string FormatRFC3339Nano(int64_t unix_seconds, int32_t nanoseconds);

}  // namespace health
