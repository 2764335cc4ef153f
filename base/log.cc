/*
 * Stamps each message with the local time, ends it with a newline, and hands the whole line either
 * to the test sink or to standard error.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

namespace base {
namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void SetLogSinkForTest(LogSink sink) { g_sink.store(sink); }

void LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  // A message that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  if (LogSink sink = g_sink.load()) {
    sink(line);
    return;
  }
  // One write per line keeps concurrent lines whole (stderr is unbuffered).
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    // A write that fails or writes nothing drops the rest of the line without any report; a short
    // write continues from where it stopped.
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace base
