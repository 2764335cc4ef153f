/*
 * Cleans a path in one pass over its slash-separated elements, keeping a stack of views into the
 * input; JoinPath only concatenates with slashes and leaves all cleaning to CleanPath.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  // The <= lets the text after the last slash count as an element; e.g. "/a/b/../c" gives "", a,
  // b, .., c and keeps a, c.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view element = path.substr(i, j - i);
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view element : kept) {
    out += '/';
    out += element;
  }
  return out.empty() ? "/" : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    joined += '/';
    joined += element;
  }
  return CleanPath(joined);
}

}  // namespace base
