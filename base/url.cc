#include "base/url.h"

#include "base/strings.h"

namespace base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The character classes of the URI grammar (RFC 3986).
bool IsAnyChar(char) { return true; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool IsRegName(char c) { return IsUnreserved(c) || IsSubDelim(c); }
bool IsUserInfo(char c) { return IsRegName(c) || c == ':'; }
bool IsPathChar(char c) { return IsUserInfo(c) || c == '@' || c == '/'; }
bool IsQueryChar(char c) { return IsPathChar(c) || c == '?'; }

// Whether s consists of characters of one class and well-formed percent
// escapes ("%" and two hex digits).
bool WellFormed(std::string_view s, bool (*allowed)(char)) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

// ---- The lenient endpoint reader -------------------------------------------

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  return p[0] == ':' && AllDigits(p.substr(1));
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
  return WellFormed(h, IsAnyChar);
}

bool ValidHost(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    const size_t end = h.rfind(']');
    if (end == std::string_view::npos) return false;
    if (!ValidOptionalPort(h.substr(end + 1))) return false;
  } else if (const size_t i = h.rfind(':'); i != std::string_view::npos) {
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
    u.has_fragment = true;
    u.fragment = std::string(raw.substr(hash + 1));
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "host:port/path" without a scheme is ambiguous and refused.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !HasPrefix(rest, "///")) && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
      for (char c : u.userinfo) {
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']') return std::nullopt;
      }
    }
    if (!ValidHost(host)) return std::nullopt;
    u.host = std::string(host);
  }
  if (!WellFormed(rest, IsAnyChar)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += userinfo + "@";
      out += host;
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

// ---- The strict URI reader -------------------------------------------------

std::optional<std::string> URIReferenceHost(std::string_view text) {
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!WellFormed(rest.substr(hash + 1), IsQueryChar)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    if (!WellFormed(rest.substr(q + 1), IsQueryChar)) return std::nullopt;
    rest = rest.substr(0, q);
  }
  // A colon before the first slash ends the scheme; a reference without a
  // scheme may not have one there.
  if (size_t colon = rest.find(':'); colon < rest.find('/')) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !IsAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest = rest.substr(colon + 1);
  }
  if (!HasPrefix(rest, "//")) {
    if (!WellFormed(rest, IsPathChar)) return std::nullopt;
    return std::string();
  }
  std::string_view authority = rest.substr(2);
  if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
    if (!WellFormed(authority.substr(slash), IsPathChar)) return std::nullopt;
    authority = authority.substr(0, slash);
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!WellFormed(authority.substr(0, at), IsUserInfo)) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (HasPrefix(authority, "[")) {
    // An IPv6 address or a future literal form.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsUserInfo(c)) return std::nullopt;
    }
  } else {
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
    }
    if (!WellFormed(host, IsRegName)) return std::nullopt;
  }
  if (!AllDigits(port)) return std::nullopt;
  return std::string(host);
}

}  // namespace base
