/*
 * Pins down which texts the two parsers accept and exactly what the two formatters print. Each
 * test walks a table of inputs and expected results, where nullopt means the text must be refused.
 * The tests share no state, so their order does not matter.
 */
#include "kv/store/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv::store {
namespace {

TEST(NumberTextTest, DecimalIntegerText) {
  // "+-1" is refused because the parser allows a minus only as the very first character, although
  // std::from_chars would take the "-1" left after the plus. "1_000" and "1e3" fail because
  // parsing stops before the end of the text.
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+5", 5},
      {"-12", -12},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimalInt(c.text), c.want) << c.text;
}

TEST(NumberTextTest, FloatText) {
  struct Case {
    const char* text;
    // Compared exactly, without tolerance. "0X1.8P1" is 1.5 times 2, hence 3.
    std::optional<double> want;
  } cases[] = {
      {"1", 1},
      {"-1.5", -1.5},
      {"+.5", 0.5},
      {"5.", 5},
      {"10.5", 10.5},
      {"5.0e3", 5000},
      {"1E-2", 0.01},
      {"1e+2", 100},
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"-0x.8p1", -1},
      {"0x1p-2", 0.25},
      {"0x_1p4", 16},
      {"1_000", 1000},
      {"1_000.2_5", 1000.25},
      {"1e1_0", 1e10},
      {"0x1_0p0", 16},
      {"1e-400", 0},  // underflow rounds to zero
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"0x1p2000", std::nullopt},
      {"0x10", std::nullopt},  // hexadecimal needs its binary exponent
      {"0x", std::nullopt},
      {"0xp1", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"0_x1p4", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.5x", std::nullopt},
      {"infx", std::nullopt},
      {"in", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFloatText(c.text), c.want) << c.text;

  for (const char* t : {"inf", "INF", "+Infinity", "infinity"}) {
    EXPECT_EQ(ParseFloatText(t), std::numeric_limits<double>::infinity()) << t;
  }
  EXPECT_EQ(ParseFloatText("-iNf"), -std::numeric_limits<double>::infinity());
  // NaN never equals itself, so it can't go in the table above. The sign is accepted and dropped.
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = ParseFloatText(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
  // A long text still parses (it does not fit the small buffer).
  std::string long_text = "0." + std::string(300, '0') + "1";
  // The text has 303 characters and needs 304 bytes with its terminator, against 128 in the small
  // buffer.
  EXPECT_EQ(ParseFloatText(long_text), 1e-301);
}

// %.17g turns to exponent form below exponent -4 or from 17 up, so 1e16 and 0.0001 print plainly
// while 1e17 and 0.00001 do not.
TEST(NumberTextTest, FloatFormat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.1, "0.10000000000000001"},
      {17, "17"},
      {10.6, "10.6"},
      {5000, "5000"},
      {1e17, "1e+17"},
      {1e16, "10000000000000000"},
      {0.0001, "0.0001"},
      {0.00001, "1.0000000000000001e-05"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatText(c.v), c.want) << c.want;
  // INT64_MIN has no positive counterpart in 64 bits, so a formatter that negated first would
  // overflow here.
  EXPECT_EQ(FormatDecimalInt(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace kv::store
