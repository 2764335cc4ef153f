// The two URL readers of the system, side by side because they deliberately
// differ:
//
// - ParseURL reads a configured endpoint the way the usual URL libraries do:
//   lenient about the characters of the host and path (escapes must be well
//   formed, control characters are refused), strict about the shape: a text
//   that starts with a scheme and has no "//" is opaque and has no host, a
//   first path segment with a colon and no scheme is refused, and a port
//   must be digits.
// - URIReferenceHost reads a browser's Origin by the URI grammar of RFC 3986
//   and nothing else, so that a text no browser would send (a backslash or
//   blank in the user information, a stray "@", a non-ASCII byte) names no
//   host at all, whatever host a lenient reader would find in it. It guards a
//   security decision, where reading too much into a text is the fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "scheme:opaque" without "//"
  bool has_user = false;
  std::string userinfo;  // as written
  std::string host;      // host and port, as written
  std::string path;      // as written (escapes kept)
  std::string query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;

  // Scheme, "//", user information, host and port, path, "?" query, "#" fragment.
  std::string String() const;
};

// The lenient endpoint reader (above); nothing when the text is refused.
std::optional<URL> ParseURL(std::string_view raw);

// The host of a URI reference (RFC 3986) as written, without port and
// without the brackets of an IP literal; empty when the reference has no
// authority, nothing when the text is not a URI reference.
std::optional<std::string> URIReferenceHost(std::string_view text);

}  // namespace base
