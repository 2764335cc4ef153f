// Host lookups through the c-ares stub resolver, which reads the system's
// resolver configuration itself, and the local interface addresses.
#include <arpa/inet.h>
#include <ares.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>

#include <mutex>

#include "agent/platform.h"
#include "base/format.h"

namespace agent {
namespace {

// Shared between RealLookupHost and OnAddrInfo through the callback's void* argument. It lives on
// RealLookupHost's stack, so it must stay alive until the channel is destroyed.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Converts each IPv4 and IPv6 result to text in the order c-ares returns it and skips other
// families. res is freed on every path, including failure.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (n->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (n->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      st->addrs.emplace_back(buf);
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

base::Error Timeout(const std::string& name) {
  return base::Errorf("lookup %s: i/o timeout", name);
}

}  // namespace

// The c-ares library is initialized once per process. Its status is kept, so an init failure is
// returned on every later call, and a deadline already past returns before any channel is made.
base::Result<std::vector<std::string>> RealLookupHost(Deadline deadline, const std::string& name) {
  static std::once_flag once;
  static int init_status = ARES_SUCCESS;
  std::call_once(once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) {
    return base::Errorf("lookup %s: %s", name, ares_strerror(init_status));
  }
  if (std::chrono::steady_clock::now() >= deadline) return Timeout(name);

  ares_channel channel;
  // Zeroed options with an empty option mask give c-ares its defaults, including the system's
  // resolver configuration.
  ares_options opts{};
  if (const int rc = ares_init_options(&channel, &opts, 0); rc != ARES_SUCCESS) {
    return base::Errorf("lookup %s: %s", name, ares_strerror(rc));
  }
  LookupState st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // ARES_AI_NOSORT keeps the resolver's address order instead of c-ares's sorted order.
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnAddrInfo, &st);

  bool timed_out = false;
  // Each pass waits for the sooner of c-ares's next timeout and the deadline, polls the sockets
  // c-ares asks for, and then lets c-ares process them until the callback sets done.
  while (!st.done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // maxtv caps ares_timeout at the time left: 2.5 s left gives {2, 500000}.
    timeval maxtv{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tv{};
    const timeval* wait = ares_timeout(channel, &maxtv, &tv);
    // Microseconds are rounded up to whole milliseconds, so 1500 µs waits 2 ms and a short wait
    // never becomes a busy 0 ms poll.
    const int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);

    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev != 0) fds.push_back({socks[i], ev, 0});
    }
    // With no sockets to watch, poll simply sleeps for wait_ms.
    const int n = poll(fds.data(), fds.size(), wait_ms);
    if (n <= 0) {
      // On timeout or poll error, processing with no socket lets c-ares expire queries and resend.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (const auto& p : fds) {
      // Errors and hang-ups are passed as readable so c-ares discovers the failure on its read.
      const bool r = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool w = (p.revents & POLLOUT) != 0;
      if (r || w) ares_process_fd(channel, r ? p.fd : ARES_SOCKET_BAD, w ? p.fd : ARES_SOCKET_BAD);
    }
  }
  ares_destroy(channel);

  // The timeout is checked before the status because ares_cancel has set ARES_ECANCELLED.
  if (timed_out) return Timeout(name);
  switch (st.status) {
    case ARES_SUCCESS:
      return st.addrs;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:  // the name exists without addresses: no such host, too
      // The kErrHostNotFound tag lets callers tell a name with no addresses from a failed lookup.
      return base::Error(base::Format("lookup %s: no such host", name), &kErrHostNotFound);
    case ARES_ETIMEOUT:
      return Timeout(name);
    default:
      return base::Errorf("lookup %s: %s", name, ares_strerror(st.status));
  }
}

// Collects every IPv4 and IPv6 address of every interface as text, in getifaddrs order. Entries
// without an address or of other families are skipped, and the list is freed before returning.
base::Result<std::vector<std::string>> SystemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Error("route ip+net: cannot list interfaces");
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace agent
