/*
 * Applies the host and address text rules with no name lookup: SplitHostPort checks bracket and
 * colon placement around the last colon, ParseIP defers to inet_pton, and IsLoopbackHost
 * normalises the text, then tests names and finally ParseIP's 16 bytes.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace base {

Status SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return Status(Error(Format("address %s: %s", addr, why)));
  };
  // The port always follows the last colon; an empty addr has none and fails here, before addr[0]
  // is read.
  const size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  std::string_view h;
  if (addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // With brackets, the last colon must sit right after ']': "[::1]:80:90" has ':' there but a
    // later last colon, so too many colons; "[::1]x:80" has 'x', so missing port.
    if (end + 1 != i) {
      if (addr[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    h = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = addr.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip the brackets already consumed, so any other bracket is stray; without brackets
  // both are 0 and the whole text is searched.
  if (addr.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(addr.substr(i + 1));
  return Status::OK();
}

std::optional<IPBytes> ParseIP(std::string_view text) {
  const std::string s(text);
  IPBytes a{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(&a[12], &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLowerASCII(TrimSpace(host));
  if (HasPrefix(h, "[")) h.erase(0, 1);
  if (HasSuffix(h, "]")) h.pop_back();
  if (h == "localhost" || h == "localhost.localdomain" || HasSuffix(h, ".localhost")) return true;
  const auto ip = ParseIP(h);
  if (!ip) return false;
  static constexpr IPBytes kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr IPBytes kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(ip->begin(), ip->begin() + 12, kMappedPrefix.begin())) return (*ip)[12] == 127;
  return *ip == kV6Loopback;
}

std::optional<std::string> Hostname() {
  // The longest name the system allows; some systems leave the constant for
  // it undefined on purpose, so ask, with the POSIX bound when it will not say.
  long max = sysconf(_SC_HOST_NAME_MAX);
  if (max <= 0) max = 255;
  std::vector<char> buf(static_cast<size_t>(max) + 1, '\0');
  // Passing one byte less than the buffer keeps its last byte NUL, so the string ends even when a
  // long name is cut short.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace base
