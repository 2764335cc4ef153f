// Slash-separated paths, cleaned lexically (the file system is never asked):
// the server's URL paths must already be in this form, and default file
// locations are built with it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The cleaned form of a path read as rooted: empty and "." elements dropped
// (so "//" collapses), each ".." removes the element before it (none at the
// root), no trailing slash; "/" when nothing is left. The result always
// begins with "/", also for a relative path.
std::string CleanPath(std::string_view path);

// The elements joined with "/" and then cleaned as by CleanPath.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace base
