// Message formatting in the system's own notation.
//
// Log lines and error texts are specified byte for byte with printf-like
// verbs; Format renders them so that code reads like the message it makes:
//   %s  a value unchanged        %d  a decimal integer
//   %t  "true" or "false"        %q  a double-quoted, backslash-escaped text
//   %v  a list as "[a b c]", any other value as %s
//   %w  the text of a wrapped cause (an Error or Status)
//   %%  a percent sign
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// Quoting: printable text kept, quotes and backslashes escaped,
// control characters and invalid UTF-8 written as escapes.
std::string Quote(std::string_view s);

// A list written as its elements separated by blanks inside square brackets.
std::string ListString(const std::vector<std::string>& items);

class FormatArg {
 public:
  FormatArg(std::string_view s) : text_(s), quotable_(true) {}  // NOLINT
  FormatArg(const std::string& s) : text_(s), quotable_(true) {}  // NOLINT
  FormatArg(const char* s) : text_(s), quotable_(true) {}  // NOLINT
  FormatArg(bool b) : text_(b ? "true" : "false") {}  // NOLINT
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  FormatArg(I i) : text_(std::to_string(i)) {}  // NOLINT
  FormatArg(const std::vector<std::string>& v) : text_(ListString(v)) {}  // NOLINT
  FormatArg(const Error& e) : text_(e.message()) {}  // NOLINT
  FormatArg(const Status& s) : text_(s.ok() ? "<nil>" : s.message()) {}  // NOLINT

  const std::string& text() const { return text_; }
  bool quotable() const { return quotable_; }

 private:
  std::string text_;
  bool quotable_ = false;
};

std::string FormatArgs(std::string_view fmt, const FormatArg* args, size_t n);

template <typename... A>
std::string Format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(fmt, list, sizeof...(A));
  }
}

// An Error whose message is Format(fmt, args...).
template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return Error(Format(fmt, args...));
}

}  // namespace base
