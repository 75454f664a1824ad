#include "kv/shared/strutil/format_float.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kv::shared::strutil {

size_t AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("nan");
    return 3;
  }
  if (std::isinf(value)) {
    if (value > 0) {
      out.append("inf");
      return 3;
    }
    out.append("-inf");
    return 4;
  }
  // Whole numbers below 10^15 (times in milliseconds, counts, most scores) are their integer
  // digits in "%.17g" too, which std::to_chars writes several times faster than snprintf.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    if (value == 0 && std::signbit(value)) {
      out.append("-0");
      return 2;
    }
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(value));
    const auto len = static_cast<size_t>(r.ptr - digits);
    out.append(digits, len);
    return len;
  }
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%.17g", value);
  out.append(buf, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

std::string FormatFloat(double value) {
  std::string s;
  AppendFloat(s, value);
  return s;
}

}  // namespace kv::shared::strutil
