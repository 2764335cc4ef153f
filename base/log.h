// The process log: standard error, one line per call, each prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Safe from any thread; a line
// is written with a single write so lines from many threads never interleave.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

void LogLine(std::string_view message);

template <typename... A>
void Logf(std::string_view fmt, const A&... args) {
  LogLine(Format(fmt, args...));
}

// For tests: where log lines go instead of standard error (nullptr restores it).
using LogSink = void (*)(std::string_view line);
void SetLogSinkForTest(LogSink sink);

}  // namespace base
