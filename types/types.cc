#include "types/types.h"

#include <time.h>

#include <cstdio>

#include "crypto/crypto.h"

namespace types {

EpochMs NowEpochMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<EpochMs>(ts.tv_sec) * 1000 + static_cast<EpochMs>(ts.tv_nsec) / 1000000;
}

ID NewULIDLike() {
  const EpochMs ms = NowEpochMs();
  uint8_t random[8];
  crypto::RandomBytes(random, sizeof random);
  return internal::ULIDLikeFor(ms, random);
}

namespace internal {

ID ULIDLikeFor(EpochMs ms, const uint8_t random[8]) {
  char buf[64];
  // A clock before 1970 gives a negative count, written with its sign as
  // "%012x" of a signed number is (the width counting the sign).
  if (ms < 0) {
    std::snprintf(buf, sizeof buf, "-%011llx",
                  static_cast<unsigned long long>(0) - static_cast<unsigned long long>(ms));
  } else {
    std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(ms));
  }
  ID id(buf);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    id += kHex[random[i] >> 4];
    id += kHex[random[i] & 0x0f];
  }
  return id;
}

}  // namespace internal
}  // namespace types
