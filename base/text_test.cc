// The shared text helpers: UTF-8, JSON string escaping in each form the writers use, and the
// quoted "%q" form.
#include <gtest/gtest.h>

#include <string>

#include "base/json_escape.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace base {
namespace {

TEST(Utf8Test, DecodeAcceptsOnlyTheStandardForm) {
  struct Case {
    std::string in;
    size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\xc3(", 0, 0},             // bad continuation
      {"\x80", 0, 0},
      {"\xff", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.in, 0, &cp), c.len) << c.in;
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << c.in;
    }
  }
  EXPECT_TRUE(IsValidUtf8("plain ascii text, longer than eight bytes \xc3\xa9"));
  EXPECT_FALSE(IsValidUtf8("plain ascii text, longer than eight bytes \xc3"));
  // Texts shorter than eight bytes, and the tails of longer ones, are checked byte by byte.
  for (std::string_view ok : {"", "a", "1h",
                              "a\xc3\xa9"
                              "b",
                              "\xe2\x82\xac", "0123456789\xc3\xa9z"}) {
    EXPECT_TRUE(IsValidUtf8(ok)) << ok;
  }
  for (std::string_view bad : {"\xff", "ab\x80", "abc\xc3", "\xc3(x", "01234567ab\xed\xa0\x80"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
  }
  std::string out;
  for (char32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0xD800u, 0x110000u}) AppendUtf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Test, UnicodeEscapes) {
  struct Case {
    std::string in;  // what follows "\u"
    UnicodeEscape result;
    char32_t cp;
    size_t end;  // where reading stopped
  };
  const Case cases[] = {
      {"00e9rest", UnicodeEscape::kOk, 0xE9, 4},
      {"D83D\\uDE00x", UnicodeEscape::kOk, 0x1F600, 10},  // a surrogate pair
      {"d83d\\ude00", UnicodeEscape::kOk, 0x1F600, 10},
      {"D83Dx", UnicodeEscape::kOk, 0xFFFD, 4},        // a high surrogate alone
      {"D83D\\u0041", UnicodeEscape::kOk, 0xFFFD, 4},  // its partner is not a low surrogate
      {"D83D\\uZZZZ", UnicodeEscape::kOk, 0xFFFD, 4},  // the next escape is the caller's
      {"DE00", UnicodeEscape::kOk, 0xFFFD, 4},         // a low surrogate alone
      {"12G4", UnicodeEscape::kBadHex, 0, 0},
      {"12", UnicodeEscape::kTruncated, 0, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    char32_t cp = 0;
    EXPECT_EQ(ReadUnicodeEscape(c.in, pos, &cp), c.result) << c.in;
    EXPECT_EQ(pos, c.end) << c.in;
    if (c.result == UnicodeEscape::kOk) {
      EXPECT_EQ(cp, c.cp) << c.in;
    }
  }
}

// One input through every form: where the forms differ is what the writers' readers rely on.
TEST(JsonEscapeTest, EachFormWritesItsBytes) {
  const std::string in =
      std::string("q\"\\\n\b\f\x01\x7f<&>\xe2\x80\xa8\xef\xbf\xbd\xff\xc3\xa9", 20);
  struct Case {
    const char* name;
    JsonEscape form;
    std::string want;
  };
  const Case cases[] = {
      {"minimal", kJsonMinimal,
       "q\\\"\\\\\\n\\u0008\\u000c\\u0001\x7f<&>\xe2\x80\xa8\xef\xbf\xbd\xff\xc3\xa9"},
      {"safe text", kJsonSafeText,
       "q\\\"\\\\\\n\\u0008\\u000c\\u0001\x7f\\u003c\\u0026\\u003e\\u2028\xef\xbf\xbd\xef\xbf\xbd"
       "\xc3\xa9"},
      {"service", kJsonService,
       "q\\\"\\\\\\n\\b\\f\\u0001\x7f<&>\\u2028\xef\xbf\xbd\\ufffd\xc3\xa9"},
      {"service html", WithHtml(kJsonService),
       "q\\\"\\\\\\n\\b\\f\\u0001\x7f\\u003c\\u0026\\u003e\\u2028\xef\xbf\xbd\\ufffd\xc3\xa9"},
      {"document", kJsonDocument,
       "q\\\"\\\\\\n\\b\\f\\u0001\\u007f<&>\\u2028\\ufffd\\ufffd\xc3\xa9"},
      {"document html", WithHtml(kJsonDocument),
       "q\\\"\\\\\\n\\b\\f\\u0001\\u007f\\u003c\\u0026\\u003e\\u2028\\ufffd\\ufffd\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, in, c.form);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.name;
  }
}

TEST(JsonEscapeTest, RunsAndEdges) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text with no escape at all", "plain text with no escape at all"},
      {std::string("\0", 1), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate, byte by byte
      {"\xe2\x82", "\\ufffd\\ufffd"},             // cut short at the end
      {"\xe2\x80\xa9!", "\\u2029!"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonBody(out, in, kJsonDocument);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(QuoteTest, PercentQForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"k", "\"k\""},
      {"v \"q\"\n", "\"v \\\"q\\\"\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\a\b\f\v\\", "\"\\a\\b\\f\\v\\\\\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xff", "\"\\xff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

}  // namespace
}  // namespace base
