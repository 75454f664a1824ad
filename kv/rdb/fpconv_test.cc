/*
 * Pins the exact text of Dtoa, including both sides of the switches between plain and exponent
 * notation: 0.000001 against 1e-7, and 10000000 against 1e+8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kv/rdb/fpconv/dtoa.h"

namespace kv::rdb::fpconv {
namespace {

TEST(Dtoa, Texts) {
  // 10000000 is just outside the two-decimal path, so its plain form comes from emitDigits; 1.05
  // checks the zero kept after the point.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {10000000, "10000000"},
      {100000000, "1e+8"},
      {1e100, "1e+100"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {9223372036854775808.0, "9223372036854776000"},
      {1e23, "99999999999999990000000"},
      {2, "2"},
      {1.5, "1.5"},
      {1.05, "1.05"},
      {1.25, "1.25"},
      {1.1, "1.1"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dtoa(c.in), c.want) << c.want;
  EXPECT_EQ(Dtoa(std::nan("")), "nan");
}

}  // namespace
}  // namespace kv::rdb::fpconv
