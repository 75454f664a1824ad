/*
 * Checks the bit operations against small byte strings and tables whose results can be worked out
 * by hand. The cases favour the edges: ranges inside one byte, fields across a byte boundary,
 * operands of unequal length, full 64-bit width and sums just inside or outside a field's range.
 */
#include "kv/store/bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kv::store::bits {
namespace {

// Builds the string byte by byte, so zero bytes are kept where a plain C string literal would end.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(BitsTest, CountAndPosOverRanges) {
  EXPECT_EQ(Count(B({0xFF}), 0, 7), 8);
  EXPECT_EQ(Count(B({0xFF}), 1, 6), 6);
  // Five bits from each byte: bits 3 to 7 of the first and 0 to 4 of the second.
  EXPECT_EQ(Count(B({0xFF, 0xFF}), 3, 12), 10);
  // The six letters hold 4 + 6 + 6 + 3 + 3 + 4 set bits.
  EXPECT_EQ(Count("foobar", 0, 47), 26);
  EXPECT_EQ(Pos(B({0x00, 0x80}), true, 0, 15), 8);
  EXPECT_EQ(Pos(B({0xFF}), false, 0, 7), -1);
  EXPECT_EQ(Pos(B({0xFF, 0xF0, 0x00}), false, 0, 23), 12);
  // A range that starts and ends inside one byte looks at those bits only.
  EXPECT_EQ(Pos(B({0x81}), true, 1, 6), -1);
  EXPECT_EQ(Pos(B({0x81}), true, 1, 7), 7);
}

TEST(BitsTest, SingleBitsAndNot) {
  std::string s(2, '\0');
  // Positions 7 and 8 are neighbours across a byte boundary: the lowest bit of byte 0 and the
  // highest of byte 1.
  Set(s, 7, 1);
  Set(s, 8, 1);
  EXPECT_EQ(s, B({0x01, 0x80}));
  EXPECT_TRUE(Get(s, 7));
  EXPECT_FALSE(Get(s, 6));
  EXPECT_FALSE(Get(s, 1000));  // past the end reads 0
  Set(s, 7, 0);
  Not(s);
  EXPECT_EQ(s, B({0xFF, 0x7F}));
}

TEST(BitsTest, RunBitOpExtendsTheShorterOperand) {
  EXPECT_EQ(RunBitOp("AND", B({0xFF, 0xFF}), B({0x0F})), B({0x0F, 0x00}));
  EXPECT_EQ(RunBitOp("DIFF", B({0xFF}), B({0x0F, 0x0F})), B({0xF0, 0x00}));
  EXPECT_EQ(RunBitOp("DIFF1", B({0x0F}), B({0xFF})), B({0xF0}));
  EXPECT_EQ(RunBitOp("XOR", B({0xF0}), B({0xFF})), B({0x0F}));
  EXPECT_EQ(RunBitOp("OR", "", ""), "");
  std::string a = B({0x01});
  RunBitOp("OR", a, B({0x02, 0x03}));
  EXPECT_EQ(a, B({0x01}));  // operands are never changed
}

TEST(BitsTest, BitfieldsReadAndWriteMostSignificantBitFirst) {
  EXPECT_EQ(GetUnsignedBitfield(B({0xF0}), 0, 4), 15u);
  EXPECT_EQ(GetSignedBitfield(B({0xF0}), 0, 4), -1);
  std::string all(8, '\xFF');
  EXPECT_EQ(GetSignedBitfield(all, 0, 64), -1);
  EXPECT_EQ(GetUnsignedBitfield(all, 0, 63), (uint64_t{1} << 63) - 1);
  std::string s(3, '\0');
  // The top four bits, 0xA, fill the low half of byte 0 and 0xBC fills byte 1.
  SetUnsignedBitfield(s, 4, 12, 0xABC);  // crosses a byte boundary
  EXPECT_EQ(s, B({0x0A, 0xBC, 0x00}));
  SetSignedBitfield(s, 16, 8, -56);
  EXPECT_EQ(static_cast<uint8_t>(s[2]), 0xC8);
  EXPECT_EQ(GetSignedBitfield(s, 16, 8), -56);
}

TEST(BitsTest, OverflowChecksFollowTheMode) {
  struct U {
    uint64_t value;
    int64_t incr;
    int mode;
    uint64_t result;
    bool overflow;
  } unsigned_cases[] = {
      {250, 10, kWrap, 4, true},
      {250, 10, kSat, 255, true},
      {250, 10, kFail, 0, true},
      {5, -6, kWrap, 255, true},
      {5, -6, kSat, 0, true},
      {static_cast<uint64_t>(-1), 0, kWrap, 255, true},
      {static_cast<uint64_t>(-1), 0, kSat, 255, true},
      {100, 0, kWrap, 0, false},
      {100, 155, kWrap, 0, false},
  };
  // All of these use 8-bit fields. 100 + 155 lands exactly on 255 and is no overflow; an in-range
  // case expects result 0 because the sum is left to the caller.
  for (const U& c : unsigned_cases) {
    auto [r, of] = CheckUnsignedBitfieldOverflow(c.value, c.incr, 8, c.mode);
    EXPECT_EQ(r, c.result) << c.value << " + " << c.incr << " mode " << c.mode;
    EXPECT_EQ(of, c.overflow) << c.value << " + " << c.incr;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct S {
    int64_t value, incr;
    uint64_t bits;
    int mode;
    int64_t result;
    bool overflow;
  } signed_cases[] = {
      {120, 10, 8, kWrap, -126, true},       {120, 10, 8, kSat, 127, true},
      {-120, -10, 8, kWrap, 126, true},      {-120, -10, 8, kSat, -128, true},
      {200, 0, 8, kWrap, -56, true},         {200, 0, 8, kSat, 127, true},
      {kMax, 1, 64, kWrap, -kMax - 1, true}, {kMax, 1, 64, kSat, kMax, true},
      {-5, 0, 8, kWrap, 0, false},           {100, 27, 8, kFail, 0, false},
  };
  // 200 does not fit a signed 8-bit field, so it overflows with increment 0: its byte 0xC8 reads
  // as -56 when wrapped.
  for (const S& c : signed_cases) {
    auto [r, of] = CheckSignedBitfieldOverflow(c.value, c.incr, c.bits, c.mode);
    EXPECT_EQ(r, c.result) << c.value << " + " << c.incr << " mode " << c.mode;
    EXPECT_EQ(of, c.overflow) << c.value << " + " << c.incr;
  }
}

}  // namespace
}  // namespace kv::store::bits
