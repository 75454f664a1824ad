// Signed 64-bit addition and multiplication that report overflow instead of wrapping silently.
// The result is the two's-complement wrap-around; ok is false when the true result does not fit.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <utility>

namespace kv::shared::math {

inline std::pair<int64_t, bool> SafeAddInt(int64_t a, int64_t b) {
  int64_t c;
  bool overflow = __builtin_add_overflow(a, b, &c);
  return {c, !overflow};
}

inline std::pair<int64_t, bool> SafeMultInt(int64_t a, int64_t b) {
  int64_t c;
  bool overflow = __builtin_mul_overflow(a, b, &c);
  return {c, !overflow};
}

}  // namespace kv::shared::math
