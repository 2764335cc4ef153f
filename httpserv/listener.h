// The listening socket: a "host:port" resolved to one address (a name to its
// first IPv4 address, else its first IPv6 one; no host: every interface),
// then bound, and the form in which the server states addresses.
//
// Threads: plain functions, called from Listen and the accept loop.
// Ownership: OpenListener hands its descriptor to the caller.
#pragma once

#include <sys/socket.h>

#include <string>

#include "base/error.h"

namespace httpserv::internal {

// Where a listener binds.
struct ListenAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int port = 0;
  // No host: the IPv6 wildcard for both families (IPv4 where the host has
  // no IPv6).
  bool wildcard = false;
  std::string where;  // how errors name it
};

// Errors read "listen tcp: ..." as Listen reports them.
base::Result<ListenAddress> ResolveListenAddress(const std::string& addr);

struct Listening {
  int fd = -1;       // non-blocking, close-on-exec
  std::string addr;  // the bound address, with the port chosen for port 0
};
// Errors read "listen tcp <where>: <call>: <cause>".
base::Result<Listening> OpenListener(ListenAddress a);

// "host:port" with IPv6 hosts in brackets (with their zone); IPv4-mapped
// addresses as IPv4. Empty for another family.
std::string FormatSockaddr(const sockaddr* sa);

}  // namespace httpserv::internal
