// A URL reader for endpoints, strict in the way the usual URL readers are:
// a text that starts with a scheme and has no "//" is opaque and has no
// host, a first path segment with a colon and no scheme is refused, a port
// must be digits, and control characters are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "scheme:opaque" without "//"
  bool hasUser = false;
  std::string userinfo;  // as written
  std::string host;      // host and port, as written
  std::string path;      // as written (escapes kept)
  std::string query;
  bool hasQuery = false;
  std::string fragment;
  bool hasFragment = false;

  // Scheme, "//", user information, host and port, path, "?" query, "#" fragment.
  std::string String() const;
};

std::optional<URL> ParseURL(std::string_view raw);

}  // namespace agent
