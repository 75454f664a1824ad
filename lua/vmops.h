// Arithmetic shared by the virtual machine, the compiler's constant folding and the math
// library. Pure functions.
#pragma once

#include <cmath>

namespace lua {

// Modulo with the sign of the divisor (floored), from C's truncated fmod.
inline double LuaModulo(double a, double b) {
  double r = std::fmod(a, b);
  if ((b > 0 && r < 0) || (b < 0 && r > 0)) r += b;
  return r;
}

}  // namespace lua
