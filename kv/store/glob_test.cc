#include "kv/store/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::store {
namespace {

const std::string kE = "\xc3\xa9";             // é, two bytes
const std::string kClef = "\xf0\x9d\x84\x9e";  // U+1D11E, four bytes

TEST(KeyGlobTest, MatchesByTheGlobRules) {
  struct Case {
    std::string glob, text;
    bool match;
  };
  const Case cases[] = {
      {"h?llo", "hello", true},
      {"h?llo", "hllo", false},
      {"h*llo", "hllo", true},
      {"h[ae]llo", "hallo", true},
      {"h[ae]llo", "hillo", false},
      {"h[^e]llo", "hallo", true},
      {"h[^e]llo", "hello", false},
      {"h[a-b]llo", "hbllo", true},
      {"a*", "a\nb", true},
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"a\\\\Eb", "a\\Eb", true},
      {"*a*b", "xxaxxb", true},
      {"*a*b", "xxbxa", false},
      {"", "", true},
      {"*", "", true},
      {"*", "any\nthing", true},
      // A class with no "]" runs to the end of the glob.
      {"a[b", "ab", true},
      {"a[b", "a[b", false},
      {"[[]", "[", true},
      {"[a", "a", true},
      // Untranslatable globs match only their own text.
      {"[", "[", true},
      {"[", "a", false},
      {"abc[", "abc[", true},
      {"abc[", "abc", false},
      {"abc\\", "abc\\", true},
      {"abc\\", "abc", false},
      {"h[]llo", "h[]llo", true},
      {"h[]llo", "h]llo", false},
      {"h[]llo", "hllo", false},
      {"a[bc\\", "a[bc\\", true},
      {"a[bc\\", "ab", false},
      // "?" and classes take one UTF-8 character; a stray byte counts as one.
      {"?", kE, true},
      {"??", kE, false},
      {"?", "\xff", true},
      {"?", "", false},
      {"*?", kClef, true},
      {"*??", kClef, false},
      {"x*???", "x" + kClef, false},
      {"[^a]", kE, true},
      {"[" + kE + "]", kE, true},
      {"[\xc3\xa0-\xc3\xbc]", kE, true},  // à-ü
      {"[a-z]", kE, false},
      {"[^a]", "\xff", true},
      // Escapes, "-" and "]" inside a class.
      {"[\\]]", "]", true},
      {"[a\\-c]", "-", true},
      {"[a\\-c]", "b", false},
      {"[a-]", "-", true},
      {"[a-c-e]", "-", true},
      {"[a-c-e]", "d", false},
      {"[\\d]x", "5x", true},
      {"[\\d]x", "dx", false},
      // Binary keys.
      {std::string("k\xff*", 3), std::string("k\xff\x00", 3), true},
      {std::string("k\x00?", 3), std::string("k\x00z", 3), true},
  };
  for (const Case& c : cases) {
    auto pred = CompileGlob(c.glob);
    ASSERT_TRUE(pred.ok()) << c.glob;
    EXPECT_EQ((*pred)(c.text), c.match) << "glob '" << c.glob << "' on '" << c.text << "'";
  }
}

TEST(KeyGlobTest, ClassThatDoesNotCompileIsAnError) {
  for (std::string g : {"[z-a]", "h[z-a]llo", "a*[b-a]?", "[^]"}) {
    auto pred = CompileGlob(g);
    ASSERT_FALSE(pred.ok()) << g;
    EXPECT_EQ(pred.error().ToString(), "invalid glob pattern");
    EXPECT_FALSE(GlobMatch(g, "m")) << g;
  }
  // Untranslatable wins over a bad class before it: no error, only its own text.
  auto lit = CompileGlob("[z-a]\\");
  ASSERT_TRUE(lit.ok());
  EXPECT_TRUE((*lit)("[z-a]\\"));
}

TEST(KeyGlobTest, LiteralPrefix) {
  EXPECT_EQ(GlobLiteralPrefix("ab*"), "ab");
  EXPECT_EQ(GlobLiteralPrefix("a\\*b?c"), "a*b");
  EXPECT_EQ(GlobLiteralPrefix("[a]x"), "");
  EXPECT_EQ(GlobLiteralPrefix("abc"), "abc");
  // An untranslatable glob is its own only match, escapes and all.
  EXPECT_EQ(GlobLiteralPrefix("a\\*b["), "a\\*b[");
  EXPECT_EQ(GlobLiteralPrefix("ab\\c\\"), "ab\\c\\");
}

}  // namespace
}  // namespace kv::store
