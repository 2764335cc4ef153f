/*
 * Parses an endpoint text by cutting pieces off in turn: the fragment after the first "#", a
 * scheme up to ":", the query after "?", and, after "//", the authority up to the next "/",
 * leaving the path. With a scheme and no leading "/", the rest is opaque. Any failed check yields
 * no URL, and String joins the fields back in order.
 */
#include "agent/url.h"

#include "base/strings.h"

namespace agent {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two hex digits after it, so "%4" or a trailing "%" fails while "%41" passes, and
    // the loop then skips both digits.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidHostChars(std::string_view h) {
  for (char c : h) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
      case '[': case ']': case '<': case '>': case '"': case '%':
        continue;
      default:
        return false;
    }
  }
  return ValidEscapes(h);
}

bool ParseHost(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    // For "[::1]:8080" only the text after the last "]" is the port; the colons inside belong to
    // the address.
    const size_t end = h.rfind(']');
    if (end == std::string_view::npos) return false;
    if (!ValidOptionalPort(h.substr(end + 1))) return false;
  } else if (const size_t i = h.rfind(':'); i != std::string_view::npos) {
    // Otherwise the text from the last colon must be digits: "h:80" and "h:" pass, "h:x" fails.
    if (!ValidOptionalPort(h.substr(i))) return false;
  }
  return ValidHostChars(h);
}

}  // namespace

std::optional<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  URL u;
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(raw.substr(hash + 1));
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign ends the scan with no scheme; for "1a:b" the colon check below
      // then refuses the text.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = base::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!base::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "host:port/path" without a scheme is ambiguous and refused.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !base::HasPrefix(rest, "///")) && base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
      for (char c : u.userinfo) {
        // Splitting at the last "@" puts any earlier "@" in the user information, where it is
        // refused, so "a@b@h" fails.
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']') return std::nullopt;
      }
    }
    if (!ParseHost(host)) return std::nullopt;
    u.host = std::string(host);
  }
  if (!ValidEscapes(rest)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) out += userinfo + "@";
      out += host;
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

}  // namespace agent
