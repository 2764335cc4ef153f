#include "base/testutil.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "base/log.h"

namespace base::testing {
namespace {

// The sink is a plain function, and a server thread may still be inside it
// when the capture goes: the lines live here, not in the capture object.
std::mutex g_mu;
std::vector<std::string> g_lines;

void Capture(std::string_view line) {
  line.remove_prefix(std::min<size_t>(line.size(), std::string_view("YYYY/MM/DD HH:MM:SS ").size()));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
  Take();
  SetLogSinkForTest(&Capture);
}

LogCapture::~LogCapture() {
  SetLogSinkForTest(nullptr);
  Take();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}

std::vector<std::string> LogCapture::Take() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::string> out;
  out.swap(g_lines);
  return out;
}

}  // namespace base::testing
