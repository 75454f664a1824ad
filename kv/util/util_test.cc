/*
 * Tests glob matching through three entry points: the translated expression, the predicate and the
 * key filter. They differ on purpose at the edges, in how they treat an empty glob, a glob that
 * cannot be translated and one that is invalid, and the last test pins those differences down.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/util/glob.h"

namespace kv::util {
namespace {

using V = std::vector<std::string>;

TEST(GlobTest, Matching) {
  struct Case {
    const char* glob;
    V match;
    V no_match;
  };
  const std::vector<Case> cases = {
      {"h?llo", {"hello", "hallo", "h\xC3\xA9llo"}, {"hllo", "heello"}},
      {"h*llo", {"hllo", "heeello"}, {"hlo"}},
      {"h[ae]llo", {"hello", "hallo"}, {"hillo"}},
      {"h[^e]llo", {"hallo"}, {"hello"}},
      {"h[a-b]llo", {"hallo", "hbllo"}, {"hcllo"}},
      {"a*", {"a", "a\nb"}, {"b"}},
      {"a.b", {"a.b"}, {"axb"}},
      {"a\\*", {"a*"}, {"ab"}},
      {"a\\\\Eb", {"a\\Eb"}, {"aEb"}},
      {"(x)+|{1}$^", {"(x)+|{1}$^"}, {"x"}},
      {"h[\\]]llo", {"h]llo"}, {"hallo"}},
      {"", {""}, {"a"}},
  };
  for (const auto& c : cases) {
    auto re = GlobToRegexp(c.glob);
    ASSERT_TRUE(re.ok()) << c.glob;
    // An ok result may still hold a null pointer, so both are checked before the expression is
    // used.
    ASSERT_NE(*re, nullptr) << c.glob;
    for (const auto& s : c.match) EXPECT_TRUE(FullMatch(**re, s)) << c.glob << " ~ " << s;
    for (const auto& s : c.no_match) EXPECT_FALSE(FullMatch(**re, s)) << c.glob << " !~ " << s;
    // Only the matching texts are tried here: for the empty glob the predicate accepts everything,
    // while the expression accepts just the empty text.
    auto pred = GlobToPredicate(c.glob);
    for (const auto& s : c.match) EXPECT_TRUE(pred(s)) << c.glob;
  }
}

TEST(GlobTest, BinaryKeysMatch) {
  auto re = GlobToRegexp("a*");
  EXPECT_TRUE(FullMatch(**re, std::string("a\xff\xfe", 3)));
  auto one = GlobToRegexp("a?b");
  // The literal is split because "\xffb" would be read as one long hex escape that swallows the b.
  EXPECT_TRUE(FullMatch(**one, std::string("a\xff"
                                           "b",
                                           3)));  // an invalid byte is one
  EXPECT_TRUE(FullMatch(**one, std::string("a\xc3\xa9"
                                           "b",
                                           4)));  // so is a UTF-8 character
  EXPECT_FALSE(FullMatch(**GlobToRegexp("a??b"), std::string("a\xc3\xa9"
                                                             "b",
                                                             4)));
  auto binary_glob = GlobToRegexp(std::string("k\xff*", 3));
  ASSERT_TRUE(binary_glob.ok());
  EXPECT_TRUE(FullMatch(**binary_glob, std::string("k\xff\x01", 3)));
  EXPECT_FALSE(FullMatch(**binary_glob, "k"));
}

TEST(GlobTest, UntranslatableAndInvalid) {
  // An unclosed bracket, a trailing backslash or an empty class gives ok with a null expression.
  // The predicate then accepts only text equal to the glob, while MatchKeys returns nothing, even
  // for a key spelled like the glob.
  for (const char* g : {"abc[", "abc\\", "h[]llo", "h[ab\\"}) {
    auto re = GlobToRegexp(g);
    ASSERT_TRUE(re.ok()) << g;
    EXPECT_EQ(*re, nullptr) << g;
    EXPECT_TRUE(MatchKeys(V{g, "abc"}, g).empty());
    auto pred = GlobToPredicate(g);
    EXPECT_TRUE(pred(g));
    EXPECT_FALSE(pred("abc"));
  }
  std::optional<base::Error> err;
  // A reversed range is an error instead, and its predicate rejects everything, including the
  // glob's own text.
  auto pred = GlobToPredicate("h[z-a]llo", &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(pred("hallo"));
  EXPECT_FALSE(pred("h[z-a]llo"));
  EXPECT_FALSE(GlobToRegexp("h[z-a]llo").ok());
  EXPECT_TRUE(MatchKeys(V{"hallo"}, "h[z-a]llo").empty());
  for (const char* all : {"", "*"}) {
    auto p = GlobToPredicate(all);
    EXPECT_TRUE(p(""));
    EXPECT_TRUE(p("anything\n"));
  }
  EXPECT_EQ(MatchKeys(V{"k1", "x", "k2"}, "k*"), (V{"k1", "k2"}));
}

}  // namespace
}  // namespace kv::util
