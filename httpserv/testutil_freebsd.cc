// FreeBSD: the process's memory from sysctl kern.proc.pid, a thread's stack
// from pthread_attr_get_np.
#include <sys/param.h>
#include <sys/sysctl.h>
#include <sys/user.h>
#include <pthread.h>
#include <pthread_np.h>
#include <unistd.h>

#include <thread>

#include "httpserv/testutil.h"

namespace httpserv::testing {

namespace {

// Succeeds only when sysctl returns 0 and fills exactly one whole kinfo_proc; a shorter record
// counts as failure.
bool ThisProcess(kinfo_proc* kp) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, ::getpid()};
  size_t len = sizeof *kp;
  return ::sysctl(mib, 4, kp, &len, nullptr, 0) == 0 && len == sizeof *kp;
}

}  // namespace

size_t ResidentBytes() {
  kinfo_proc kp{};
  if (!ThisProcess(&kp)) return 0;
  // ki_rssize counts pages, so it is scaled by the page size: 1000 pages of 4096 bytes give
  // 4,096,000 bytes.
  return static_cast<size_t>(kp.ki_rssize) * static_cast<size_t>(::getpagesize());
}

size_t AddressSpaceBytes() {
  kinfo_proc kp{};
  return ThisProcess(&kp) ? static_cast<size_t>(kp.ki_size) : 0;
}

// Always 0 on this platform.
size_t HeapBytesInUse() { return 0; }

size_t ThreadStackBytes() {
  size_t n = 0;
  // Asks a freshly started thread about itself, so n is the stack size new threads get; join must
  // finish before n is read.
  std::thread([&n] {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    // On any failure n stays 0.
    if (::pthread_attr_get_np(::pthread_self(), &attr) == 0) ::pthread_attr_getstacksize(&attr, &n);
    ::pthread_attr_destroy(&attr);
  }).join();
  return n;
}

}  // namespace httpserv::testing
