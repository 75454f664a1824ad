// The wall clock as Unix time in integer units: what connection stamps, audit file names,
// blacklist expiry and the daily and hourly figures are measured in. (Durations and deadlines
// use the monotonic clock instead.) Pure reads of the system clock; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kv::util {

inline int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline int64_t UnixMillis() { return UnixNanos() / 1'000'000; }
inline int64_t UnixSeconds() { return UnixNanos() / 1'000'000'000; }

}  // namespace kv::util
