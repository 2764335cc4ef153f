#include "mcp/origin.h"

#include <optional>
#include <string_view>

#include "base/casefold.h"
#include "base/strings.h"

namespace mcp {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The character classes of the URI syntax (RFC 3986).
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool IsRegName(char c) { return IsUnreserved(c) || IsSubDelim(c); }
bool IsUserInfo(char c) { return IsRegName(c) || c == ':'; }
bool IsPathChar(char c) { return IsUserInfo(c) || c == '@' || c == '/'; }
bool IsQueryChar(char c) { return IsPathChar(c) || c == '?'; }

// Whether s consists of characters of one class and well-formed percent escapes.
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

// The host of an origin read as a URI reference, without port and brackets
// and in lower case; empty when the reference names no host, nullopt when it
// does not parse. Browsers send origins in this form; anything else (a
// backslash or blank in the user information, a stray "@", a port that is
// not digits, a control or non-ASCII byte) is not a URI at all, whatever
// host a lenient reader would find in it.
std::optional<std::string> URLHost(std::string_view origin) {
  std::string_view rest = origin;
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
  if (!base::HasPrefix(rest, "//")) {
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
  if (base::HasPrefix(authority, "[")) {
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
  for (char c : port) {
    if (!IsDigit(c)) return std::nullopt;
  }
  return base::ToLowerASCII(host);
}

}  // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}

bool OriginPolicy::Allows(const httpserv::Request& r) const {
  std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return true;
  for (const auto& allowed : allowed_) {
    if (allowed == "*") return true;
    if (base::EqualFold(allowed, origin)) return true;
  }
  auto host = URLHost(origin);
  if (!host) return false;
  return *host == "localhost" || *host == "127.0.0.1" || *host == "::1";
}

}  // namespace mcp
