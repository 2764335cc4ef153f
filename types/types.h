// Times and ids shared by every record of the agent.
//
// Ids are time-ordered: 12 hexadecimal digits of the creation time in epoch
// milliseconds, then 16 of random bytes, so that ids sort as their creation
// times do (to the millisecond) and never repeat.
#pragma once

#include <cstdint>
#include <string>

namespace types {

// Milliseconds since 1970-01-01 00:00:00 UTC.
using EpochMs = int64_t;

// A text id made by NewULIDLike.
using ID = std::string;

// The current wall-clock time, whole milliseconds (the remainder dropped).
EpochMs NowEpochMs();

// A new time-ordered id: "%012x" of the current time in milliseconds followed
// by 8 bytes from the system's cryptographic random source in lower-case hex
// (28 characters until the year 10889). Should the random source fail, the
// process ends: no id is ever made from unfilled bytes.
ID NewULIDLike();

namespace internal {
// The id for a given time and given random bytes.
ID ULIDLikeFor(EpochMs ms, const uint8_t random[8]);
}  // namespace internal

}  // namespace types
