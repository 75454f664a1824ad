#include "kv/shared/strutil/format_float.h"

#include <cmath>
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
