// A monotonic nanosecond clock for timing script calls. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kv::shared::perf {

inline int64_t Nanotime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int64_t SinceNano(int64_t t) { return Nanotime() - t; }

}  // namespace kv::shared::perf
