// Linux: the process's memory from /proc, a thread's stack and the heap in
// use from glibc.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "httpserv/testutil.h"

namespace httpserv::testing {

namespace {

// The first two fields of /proc/self/statm, in bytes.
bool Statm(size_t* size, size_t* resident) {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return false;
  unsigned long s = 0, r = 0;
  const int n = std::fscanf(f, "%lu %lu", &s, &r);
  std::fclose(f);
  if (n != 2) return false;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  *size = s * page;
  *resident = r * page;
  return true;
}

}  // namespace

size_t ResidentBytes() {
  size_t size = 0, resident = 0;
  return Statm(&size, &resident) ? resident : 0;
}

size_t AddressSpaceBytes() {
  size_t size = 0, resident = 0;
  return Statm(&size, &resident) ? size : 0;
}

size_t HeapBytesInUse() {
#if defined(QV_ADDRESS_SANITIZER) || defined(QV_THREAD_SANITIZER)
  return 0;  // the sanitizers' allocators are not glibc's
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

size_t ThreadStackBytes() {
  size_t n = 0;
  std::thread([&n] {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    ::pthread_attr_getstacksize(&attr, &n);
    ::pthread_attr_destroy(&attr);
  }).join();
  return n;
}

}  // namespace httpserv::testing
