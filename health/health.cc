/*
 * Builds the service health report. OK fills status "ok", the service, the version and the current
 * wall-clock time in UTC. ToJSON turns a Report into an object that skips empty optional fields.
 */
#include "health/health.h"

#include <time.h>

#include <cstdio>

namespace health {

std::string FormatRFC3339Nano(int64_t unix_seconds, int32_t nanoseconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  // Zero nanoseconds give no fraction. Otherwise nine digits are printed and trailing zeros
  // stripped: 120000000 prints ".120000000" and becomes ".12". The loop always stops because a
  // positive value has a nonzero digit.
  if (nanoseconds > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanoseconds));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

json::Value Report::ToJSON() const {
  json::Value v = json::Object();
  v["status"] = status;
  v["service"] = service;
  if (!host_id.empty()) v["hostId"] = host_id;
  if (!version.empty()) v["version"] = version;
  v["checkedAt"] = checked_at;
  if (!details.empty()) v["details"] = json::FromMap(details);
  return v;
}

Report OK(std::string_view service, std::string_view version) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Report r;
  r.status = "ok";
  r.service = std::string(service);
  r.version = std::string(version);
  r.checked_at = FormatRFC3339Nano(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
  return r;
}

}  // namespace health
