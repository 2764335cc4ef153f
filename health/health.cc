#include "health/health.h"

#include <time.h>

#include <cstdio>

namespace health {

std::string FormatRFC3339Nano(int64_t unixSeconds, int32_t nanoseconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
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
  v["status"] = Status;
  v["service"] = Service;
  if (!HostID.empty()) v["hostId"] = HostID;
  if (!Version.empty()) v["version"] = Version;
  v["checkedAt"] = CheckedAt;
  if (!Details.empty()) v["details"] = json::FromMap(Details);
  return v;
}

Report OK(std::string_view service, std::string_view version) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Report r;
  r.Status = "ok";
  r.Service = std::string(service);
  r.Version = std::string(version);
  r.CheckedAt = FormatRFC3339Nano(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
  return r;
}

}  // namespace health
