// string.format's short road (FormatSimple) gives the general formatter's text, and takes the
// formats scripts build keys and numbers with.
#include "lua/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lua/state.h"

namespace lua {
namespace {

// Compares the two routes with each other and not with spelled-out text, so a case shows that they
// agree, not what the result should be. Cases marked false only check that the short road
// declines.
TEST(FormatSimple, SameTextAsTheGeneralFormatter) {
  auto L = LState::NewState();
  auto num = [](double x) { return LValue(x); };
  auto str = [&](const char* s) { return L->Str(s); };
  struct Case {
    const char* fmt;
    std::vector<LValue> args;
    // Checked as well as the text, so the test fails if the short road starts to refuse a format
    // it used to take, even though the fallback would hide that from scripts.
    bool simple;  // the short road takes it
  };
  const Case cases[] = {
      {"zolvex:waker:%04d", {num(7)}, true},
      {"%04d", {num(12345)}, true},
      {"%04d", {num(-7)}, true},
      {"%d|%i|%5d|%05d|%.3d|%.0d|%8.3d|%08.3d",
       {num(3.9), num(-3.9), num(42), num(-42), num(7), num(0), num(-5), num(5)},
       true},
      {"%d", {num(-9223372036854775808.0)}, true},
      {"%d", {num(1e300)}, true},  // out of range: the general formatter's INT64_MIN
      {"%.0f", {num(1766160000123)}, true},
      {"%.0f|%.0f|%.0f|%.0f", {num(-0.0), num(-42), num(2.5), num(0.5)}, true},
      {"%f|%.2f|%08.1f|%8.3f|%.1f",
       {num(7), num(3.14159), num(-3), num(-2.71828), num(1e18)},
       true},
      {"%.0f", {num(std::ldexp(1.0, 62))}, true},
      {"%.64f", {num(1.0 / 3)}, true},
      {"a:%s:b%%c", {str("x\xc3\xa9y")}, true},
      {"%s%s", {str(""), str("2")}, true},
      {"plain text", {}, true},
      {"%%", {}, true},
      // The general formatter's own cases.
      {"%d%%", {num(50), num(60)}, false},  // an extra argument
      {"%d %d", {num(1)}, false},           // a missing one
      {"%s", {num(1)}, false},
      {"%d", {str("12")}, false},
      {"%f", {str("1")}, false},
      {"%5s|%.1s", {str("ab"), str("xyz")}, false},
      {"%-5d|%+d|% d|%#x", {num(1), num(2), num(3), num(4)}, false},
      {"%x", {num(255)}, false},
      {"%f|%.1f", {num(INFINITY), num(NAN)}, false},
      {"%.0f", {num(1e300)}, false},  // longer than the short road's room
      {"%999d", {num(1)}, false},
      {"%.65f", {num(1)}, false},
      {"%", {}, false},
      {"%[1]d", {num(1)}, false},
      {"%*d", {num(1), num(2)}, false},
      {"%0%", {}, false},
  };
  for (const Case& c : cases) {
    char buf[256];
    size_t len = 0;
    const bool simple = FormatSimple(c.fmt, c.args.data(), c.args.size(), buf, sizeof buf, &len);
    EXPECT_EQ(simple, c.simple) << c.fmt;
    // The buffer and len are read only on success, since a refused call may leave part of a result
    // in buf and does not set len.
    if (simple) {
      EXPECT_EQ(std::string(buf, len), FormatValues(c.fmt, c.args)) << c.fmt;
    }
  }
}

// The room passed is smaller than the array, so the limit under test is cap and not the real size
// of buf.
TEST(FormatSimple, ResultLongerThanItsRoomIsLeftToTheGeneralFormatter) {
  std::vector<LValue> args = {LValue(12345678.0)};
  char buf[16];
  size_t len = 0;
  // "key:" and eight digits make 12 bytes, exactly the room given; no terminator is written, so
  // none has to fit.
  EXPECT_TRUE(FormatSimple("key:%d", args.data(), 1, buf, 12, &len));
  EXPECT_EQ(std::string(buf, len), "key:12345678");
  EXPECT_FALSE(FormatSimple("key:%d", args.data(), 1, buf, 11, &len));
  // The literal has 12 characters and the room is 11, so plain text meets the same limit as a
  // directive.
  EXPECT_FALSE(FormatSimple("long literal", nullptr, 0, buf, 11, &len));
}

}  // namespace
}  // namespace lua
