#include "service/util/bytes/size.h"

#include <gtest/gtest.h>

namespace zolvex::util::bytes {
namespace {

TEST(SizeTest, String) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.000B"},
      {512, "512.000B"},
      {1024, "1024.000B"},
      {1025, "1.001KB"},
      {1536, "1.500KB"},
      {1048576, "1024.000KB"},
      {1048577, "1.000MB"},
      {1073741824, "1024.000MB"},
      {1073741825, "1.000GB"},
      {3221225472, "3.000GB"},
      {UINT64_MAX, "17179869184.000GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Size(c.bytes).String(), c.text) << c.bytes;
}

TEST(SizeTest, Set) {
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  const Case good[] = {
      {"", 0},         {"100", 100},        {"10kb", 10240},  {"10KB", 10240},
      {"10Kb", 10240}, {"2GB", 2147483648}, {"3mB", 3145728}, {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : good) {
    Size s(7);
    ASSERT_TRUE(s.Set(c.text).ok()) << c.text;
    EXPECT_EQ(s.Bytes(), c.bytes) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"KB", "strconv.ParseUint: parsing \"KB\": invalid syntax"},
      {"10 KB", "strconv.ParseUint: parsing \"10 \": invalid syntax"},
      {"10B", "strconv.ParseUint: parsing \"10B\": invalid syntax"},
      {" 10", "strconv.ParseUint: parsing \" 10\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out "
       "of range"},
      {"17179869184GB", "strconv.ParseUint: parsing \"17179869184GB\": value out of range"},
  };
  for (const auto& c : bad) {
    Size s(7);
    base::Status st = s.Set(c.text);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().ToString(), c.error);
    EXPECT_EQ(s.Bytes(), 7u) << "unchanged after a failed parse";
  }
}

TEST(SizeTest, UnitsAndTruncate) {
  Size s(3 * Size::kGB + 512 * Size::kMB);
  EXPECT_DOUBLE_EQ(s.GigaBytes(), 3.5);
  EXPECT_DOUBLE_EQ(s.MegaBytes(), 3584);
  EXPECT_DOUBLE_EQ(Size(1536).KiloBytes(), 1.5);
  EXPECT_EQ(s.Truncate(Size(Size::kGB)), Size(3 * Size::kGB));
  EXPECT_EQ(Size(1023).Truncate(Size(Size::kKB)), Size(0));
  EXPECT_DEATH((void)Size(1).Truncate(Size(0)), "unit of 0");
}

TEST(TrimTest, StringAndSlice) {
  EXPECT_EQ(TrimString("hello", -1), "hello");
  EXPECT_EQ(TrimString("hello", 0), "");
  EXPECT_EQ(TrimString("hello", 3), "hel");
  EXPECT_EQ(TrimString("hello", 10), "hello");
  std::vector<char> v = {'a', 'b', 'c'};
  EXPECT_EQ(TrimSlice(v, -5), v);
  EXPECT_TRUE(TrimSlice(v, 0).empty());
  EXPECT_EQ(TrimSlice(v, 2), (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(TrimSlice(v, 3), v);
}

}  // namespace
}  // namespace zolvex::util::bytes
