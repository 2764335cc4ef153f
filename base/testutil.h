// Test support: the process log taken into memory, so a test can assert on
// what was logged.
#pragma once

#include <string>
#include <vector>

namespace base::testing {

// While it lives, every log line goes to memory instead of standard error;
// its destruction gives standard error back. One capture at a time. Lines
// logged by other threads are kept as well; a line still being logged while
// the capture goes is dropped.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, each without its date prefix and line feed,
  // oldest first; Take also forgets them.
  std::vector<std::string> Lines() const;
  std::vector<std::string> Take();
};

}  // namespace base::testing
