/*
 * Pins down the exact bytes, errors and texts of the length-prefixed codec and of Size. Both parts
 * concentrate on boundaries: data that ends at or inside a value, and sizes at or just past a
 * unit.
 */
#include <gtest/gtest.h>

#include <string>

#include "kv/shared/bytes/data_buffer.h"
#include "kv/shared/bytes/size.h"

namespace kv::shared::bytes {
namespace {

TEST(DataBufferTest, LengthPrefixedStrings) {
  DataBuffer b;
  b.WriteStringWithLen("abc");
  // The length is given explicitly because the text holds zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(b.Bytes(), std::string("\0\0\0\3abc", 7));
  EXPECT_EQ(b.ReadStringWithLen().value(), "abc");
  EXPECT_EQ(b.Len(), 0u);
  auto again = b.ReadStringWithLen();
  EXPECT_TRUE(again.error().Is(ErrUnexpectedEOF()));

  DataBuffer short_body(std::string("\0\0\0\5ab", 6));
  EXPECT_TRUE(short_body.ReadStringWithLen().error().Is(ErrUnexpectedEOF()));
  EXPECT_EQ(short_body.Len(), 0u);

  DataBuffer empty(std::string("\0\0\0\0", 4));
  EXPECT_EQ(empty.ReadStringWithLen().value(), "");
  // A header with nothing after it gives ErrEOF, unlike the partly present body above.
  DataBuffer header_only(std::string("\0\0\0\7", 4));
  EXPECT_TRUE(header_only.ReadStringWithLen().error().Is(ErrEOF()));

  DataBuffer two;
  two.WriteStringWithLen("");
  // 300 needs two length bytes, 1 and 44 (256 + 44), so their order is tested too.
  two.WriteStringWithLen(std::string(300, 'x'));
  EXPECT_EQ(two.ReadStringWithLen().value(), "");
  EXPECT_EQ(two.ReadStringWithLen().value(), std::string(300, 'x'));
}

TEST(SizeTest, SetAndString) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  for (const Case& c :
       {Case{"10", true, 10}, Case{"10kb", true, 10240}, Case{"10KB", true, 10240},
        Case{"3mB", true, 3 * kMiB}, Case{"1GB", true, kGiB}, Case{"KB", false, 7},
        Case{"10B", false, 7}, Case{"-1", false, 7}, Case{"+1", false, 7}, Case{"", true, 0}}) {
    // Starting from 7 shows that a failed Set leaves the old value. "KB" fails because a unit
    // needs at least one character before it.
    Size s(7);
    EXPECT_EQ(s.Set(c.text).ok(), c.ok) << c.text;
    EXPECT_EQ(s.Bytes(), c.bytes) << c.text;
  }
  Size s;
  EXPECT_EQ(s.Set("10B").error().ToString(), "strconv.ParseUint: parsing \"10B\": invalid syntax");
  EXPECT_EQ(Size(0).String(), "0.000B");
  // A unit is used only above its size, so exactly 1024 still prints in bytes and 1025 moves to
  // KB.
  EXPECT_EQ(Size(1024).String(), "1024.000B");
  EXPECT_EQ(Size(1025).String(), "1.001KB");
  EXPECT_EQ(Size(kMiB).String(), "1024.000KB");
  EXPECT_EQ(Size(kMiB + 1).String(), "1.000MB");
  EXPECT_EQ(Size(kMiB * 3 / 2).String(), "1.500MB");
  EXPECT_EQ(Size(kGiB + 1).String(), "1.000GB");
  EXPECT_EQ(Size(1500).Truncate(1024), 1024u);
  EXPECT_DOUBLE_EQ(Size(kMiB).KiloBytes(), 1024.0);
}

}  // namespace
}  // namespace kv::shared::bytes
