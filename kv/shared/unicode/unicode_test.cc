/*
 * Compares properties and mappings with known characters of several scripts, then lower-cases a
 * mixed UTF-8 string. The cases include letters, digits without case, and punctuation that must
 * stay unchanged.
 */
#include "kv/shared/unicode/unicode.h"

#include <gtest/gtest.h>

namespace kv::unicode {
namespace {

TEST(UnicodeTest, Properties) {
  struct Case {
    char32_t cp;
    bool alnum;
    char32_t lower;
  };
  const Case cases[] = {
      {'A', true, 'a'},        {'z', true, 'z'},         {'5', true, '5'},
      {'-', false, '-'},       {0xC4, true, 0xE4},  // Ä
      {0x391, true, 0x3B1},                         // Greek Alpha
      {0x410, true, 0x430},                         // Cyrillic A
      {0x661, true, 0x661},                         // Arabic-Indic digit one
      {0x4E00, true, 0x4E00},                       // CJK ideograph (a range in the data file)
      {0x2014, false, 0x2014}, {0x10400, true, 0x10428},  // Deseret
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAlphanumeric(c.cp), c.alnum) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(ToLower(c.cp), c.lower) << std::hex << static_cast<uint32_t>(c.cp);
  }
  EXPECT_EQ(ToUpper(0xE4), 0xC4u);
}

TEST(UnicodeTest, LowerUtf8) {
  // The last letter changes its lead byte too: D0 A0 (U+0420) becomes D1 80 (U+0440), so adding 32
  // to single bytes would not do.
  EXPECT_EQ(ToLowerUtf8("H\xC3\x84USER \xD0\x9C\xD0\x98\xD0\xA0"),
            "h\xC3\xA4user \xD0\xBC\xD0\xB8\xD1\x80");
}

}  // namespace
}  // namespace kv::unicode
