/*
 * Turns a listen address such as "host:port" into a socket address, opens a nonblocking listening
 * TCP socket on it, and prints socket addresses for messages. ResolveListenAddress splits host and
 * port, takes a numeric port or looks up a service name, and picks the address: the IPv6 wildcard
 * for an empty host, else the host's first IPv4 address, or its first IPv6 one when it has none.
 * OpenListener binds and listens on that address, falling back to the IPv4 wildcard when no IPv6
 * socket can be made, and names the bound address with FormatSockaddr. Every error reads "listen
 * tcp ...".
 */
#include "httpserv/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"

namespace httpserv::internal {
namespace {

base::Error ListenError(const std::string& where, std::string_view what) {
  return base::Error(base::Format("listen tcp %s: %s", where, what));
}

}  // namespace

base::Result<ListenAddress> ResolveListenAddress(const std::string& addr) {
  std::string host, port;
  if (auto st = base::SplitHostPort(addr, &host, &port); !st.ok()) {
    return base::Error("listen tcp: " + st.message());
  }
  ListenAddress out;
  int portnum = 0;
  // A numeric port: more than five digits is refused before stoi can overflow, and above 65535
  // too; "00080" is 80, and no port at all stays 0.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    if (port.size() > 5 || std::stoi(port) > 65535) {
      return base::Error(base::Format("listen tcp: address %s: invalid port", port));
    }
    portnum = std::stoi(port);
  } else if (!port.empty()) {
    servent se;
    servent* res = nullptr;
    char buf[1024];
    // Anything else is a service name, e.g. "http", looked up in the services database; its s_port
    // is in network order, hence ntohs.
    if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
      return base::Error(base::Format("listen tcp: lookup tcp/%s: unknown port", port));
    }
    portnum = ntohs(static_cast<uint16_t>(res->s_port));
  }
  out.port = portnum;

  sockaddr_storage& ss = out.ss;
  // No host: the IPv6 wildcard, which takes IPv4 too once OpenListener clears IPV6_V6ONLY; where
  // reads ":8080".
  if (host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(portnum));
    out.len = sizeof(sockaddr_in6);
    out.wildcard = true;
    out.where = ":" + std::to_string(portnum);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal address first, with no name lookup; only when that fails is the host resolved as a
  // name.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  }
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return base::Error(base::Format("listen tcp: lookup %s: no such host", host));
    }
    return base::Error(
        base::Format("listen tcp: lookup %s: %s", host, base::LowerInitial(gai_strerror(rc))));
  }
  const addrinfo* pick = nullptr;
  // The first IPv4 result wins at once; an IPv6 one is kept only until an IPv4 one turns up, so
  // [v6, v4] picks v4.
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
    if (pick == nullptr && p->ai_family == AF_INET6) pick = p;
  }
  if (pick == nullptr) {
    freeaddrinfo(res);
    return base::Error(base::Format("listen tcp: lookup %s: no such host", host));
  }
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(res);
  // getaddrinfo was given no service, so the port is set here.
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(portnum));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(portnum));
  }
  out.where = FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return out;
}

base::Result<Listening> OpenListener(ListenAddress a) {
  sockaddr_storage& ss = a.ss;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && a.wildcard) {
    // No IPv6 on this host: all IPv4 interfaces instead.
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    std::memset(&ss, 0, sizeof ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(a.port));
    a.len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return ListenError(a.where, "socket: " + base::ErrnoText(errno));
  const int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6 && a.wildcard) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), a.len) != 0) {
    // errno is saved first: close may change it.
    const int err = errno;
    ::close(fd);
    return ListenError(a.where, "bind: " + base::ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return ListenError(a.where, "listen: " + base::ErrnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // The bound address, not the one asked: with port 0 it carries the port the kernel chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return Listening{fd, FormatSockaddr(reinterpret_cast<sockaddr*>(&bound))};
}

std::string FormatSockaddr(const sockaddr* sa) {
  // Room for an IPv6 text, a '%', an interface name and the terminator.
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return base::Format("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // IPv4-mapped addresses print as plain IPv4, from their last four bytes.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, host, sizeof host);
      return base::Format("%s:%d", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h = host;
    // A scope prints as its interface's name, or as its number when the index has no name.
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {0};
      if (if_indextoname(in6->sin6_scope_id, ifname) != nullptr) {
        h += "%";
        h += ifname;
      } else {
        h += "%" + std::to_string(in6->sin6_scope_id);
      }
    }
    return base::Format("[%s]:%d", h, ntohs(in6->sin6_port));
  }
  // Any other family prints as "".
  return "";
}

}  // namespace httpserv::internal
