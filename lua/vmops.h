// Arithmetic shared by the virtual machine, the compiler's constant folding and the math
// library. Pure functions.
#pragma once

#include <cmath>
#include <cstdint>

namespace lua {

// Modulo with the sign of the divisor (floored), from C's truncated fmod.
inline double LuaModulo(double a, double b) {
  // Integral operands below 2^53 (loop counters, indices): integer remainder is exact, as
  // fmod is, and much cheaper. A zero result keeps the dividend's sign, as fmod's does.
  if (std::fabs(a) < 0x1p53 && std::fabs(b) < 0x1p53) {
    auto ia = static_cast<int64_t>(a);
    auto ib = static_cast<int64_t>(b);
    if (ib != 0 && static_cast<double>(ia) == a && static_cast<double>(ib) == b) {
      int64_t ir = ia % ib;
      if (ir == 0) return std::copysign(0.0, a);
      if ((ir < 0) != (ib < 0)) ir += ib;
      return static_cast<double>(ir);
    }
  }
  double r = std::fmod(a, b);
  if ((b > 0 && r < 0) || (b < 0 && r > 0)) r += b;
  return r;
}

}  // namespace lua
