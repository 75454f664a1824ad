/*
 * Runs tables of texts through ParseDuration, one of values and one of exact error texts. Both
 * tables include the edges of the 64-bit range: 2562047h47m16.854775807s is the last nanosecond
 * that fits and the same text ending in 808s the first that does not, and 106751d and 106752d do
 * the same for whole days.
 */
#include "service/util/datetime/duration.h"

#include <gtest/gtest.h>

namespace zolvex::util::datetime {
namespace {

using namespace std::chrono;

TEST(DurationTest, Values) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"3d", hours(72)},
      {"0d", nanoseconds(0)},
      {"90m", minutes(90)},
      {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"-2ms", milliseconds(-2)},
      {"+3us", microseconds(3)},
      {"3\xC2\xB5s", microseconds(3)},
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"106751d", hours(24 * 106751)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->count(), c.want.count()) << c.text;
  }
}

// Shows which branch answers: "1.5d" is not all digits, so the standard parser reports an unknown
// unit, while twenty nines and a "d" fail in the day branch, whose message quotes the digits
// without the "d".
TEST(DurationTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"1.5d", "time: unknown unit \"d\" in duration \"1.5d\""},
      {"120", "time: missing unit in duration \"120\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"106752d", "time: invalid duration \"106752d\""},
      {"99999999999999999999d",
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().ToString(), c.want);
  }
}

}  // namespace
}  // namespace zolvex::util::datetime
