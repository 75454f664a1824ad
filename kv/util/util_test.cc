#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/util/glob.h"
#include "kv/util/key_visitor_sampler.h"
#include "kv/util/max_watcher.h"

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
    ASSERT_NE(*re, nullptr) << c.glob;
    for (const auto& s : c.match) EXPECT_TRUE(FullMatch(**re, s)) << c.glob << " ~ " << s;
    for (const auto& s : c.no_match) EXPECT_FALSE(FullMatch(**re, s)) << c.glob << " !~ " << s;
    auto pred = GlobToPredicate(c.glob);
    for (const auto& s : c.match) EXPECT_TRUE(pred(s)) << c.glob;
  }
}

TEST(GlobTest, BinaryKeysMatch) {
  auto re = GlobToRegexp("a*");
  EXPECT_TRUE(FullMatch(**re, std::string("a\xff\xfe", 3)));
  auto one = GlobToRegexp("a?b");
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

TEST(KeyVisitorSamplerTest, AdjustsWithinBounds) {
  KeyVisitorSampler s;
  s.Init(10, 10, 1000);
  s.Update(0);
  EXPECT_EQ(s.Count(), 10);
  s.Update(10);  // all found: grows
  EXPECT_EQ(s.Count(), 20);
  s.Update(5);  // ratio 0.25 below 1.0: shrinks
  EXPECT_EQ(s.Count(), 10);
  for (int i = 0; i < 200; ++i) s.Update(s.Count());
  EXPECT_EQ(s.Count(), 1000);
}

TEST(KeyVisitorSamplerDeathTest, BadBounds) {
  KeyVisitorSampler s;
  EXPECT_DEATH(s.Init(10, 0, 1000), "invalid min/max");
  EXPECT_DEATH(s.Init(10, 100, 100), "invalid min/max");
  EXPECT_DEATH(s.Init(5, 10, 1000), "invalid initial value");
}

TEST(MaxWatcherTest, CallsBackForEachNewHourlyMaximum) {
  MaxWatcher w;
  int calls = 0;
  auto cb = [&](std::chrono::nanoseconds) { ++calls; };
  const auto now = MaxWatcher::Clock::now();
  w.ExecuteOnMax(now - std::chrono::milliseconds(50), cb);
  EXPECT_EQ(calls, 1);
  w.ExecuteOnMax(now - std::chrono::milliseconds(1), cb);  // shorter: no call
  EXPECT_EQ(calls, 1);
  w.ExecuteOnMax(now - std::chrono::milliseconds(100), cb);
  EXPECT_EQ(calls, 2);
  // Another hour starts afresh, even with a shorter duration.
  w.ExecuteOnMax(now - std::chrono::hours(1), cb);
  EXPECT_EQ(calls, 3);
  const auto elapsed = w.ExecuteOnMax(now - std::chrono::milliseconds(1), cb);
  EXPECT_EQ(calls, 4);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace kv::util
