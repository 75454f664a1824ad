#include "lua/pm/pm.h"

#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace lua::pm {
namespace {

// Renders matches as "[start,end)" with captures: "cap" for a text capture, "@n" for a position
// capture; matches are separated by " ".
std::string Render(std::string_view subject, const std::vector<MatchData>& ms) {
  std::string out;
  for (const auto& m : ms) {
    if (!out.empty()) out += ' ';
    out += "[" + std::to_string(m.Capture(0)) + "," + std::to_string(m.Capture(1)) + ")";
    for (size_t i = 2; i + 1 < m.CaptureLength(); i += 2) {
      if (m.IsPosCapture(i)) {
        out += "@" + std::to_string(m.Capture(i));
      } else {
        out +=
            "'" + std::string(subject.substr(m.Capture(i), m.Capture(i + 1) - m.Capture(i))) + "'";
      }
    }
  }
  return out;
}

std::string Match(std::string_view pattern, std::string_view subject, int64_t offset = 0,
                  int64_t limit = -1) {
  auto r = Find(pattern, subject, offset, limit);
  if (!r) return "error: " + r.error().Message();
  if (r->empty()) return "none";
  return Render(subject, *r);
}

struct Case {
  const char* pattern;
  const char* subject;
  const char* want;
  int64_t limit = -1;
  int64_t offset = 0;
};

TEST(LuaPatternMatcher, Table) {
  const Case cases[] = {
      // Anchors.
      {"^a", "aaa", "[0,1)"},
      {"a$", "aaa", "[2,3)"},
      {"a$b", "xa$b", "[1,4)"},
      {"^$", "", "[0,0)"},
      {"^$", "x", "none"},
      {"b^", "ab^", "[1,3)"},
      {"(a$)", "a$", "[0,2)'a$'"},
      // Classes.
      {"%d+", "ab123c45", "[2,5) [6,8)"},
      {"%a%A", "a1", "[0,2)"},
      {"%s", "a\tb", "[1,2)"},
      {"%x+", "zzfF09g", "[2,6)"},
      {"%p", "a.b", "[1,2)"},
      {"%c", "a\x01", "[1,2)"},
      {"%u%l", "aBcD", "[1,3)"},
      {"%w+", "_ab9_", "[1,4)"},
      {"%.", "a.b", "[1,2)"},
      {"%%", "50%", "[2,3)"},
      {"%g", "ag", "[1,2)"},
      {".", "ab", "[0,1) [1,2)"},
      // Bytes 128 to 255 belong to no lower-case class, only to the complements.
      {"%A", "\xc3", "[0,1)"},
      {"%a", "\xc3", "none"},
      // No frontier pattern: "%f" is the byte f.
      {"%f[%w]", "f1 fa", "[0,2) [3,5)"},
      // Sets.
      {"[a-]", "-a", "[0,1) [1,2)"},
      {"[-a]+", "x-a-", "[1,4)"},
      {"[%a-z]", "abz-", "none"},
      {"[]]", "a]", "[1,2)"},
      {"[^%d.]+", "12.ab3", "[3,5)"},
      {"[a-c]+", "xabcd", "[1,4)"},
      {"[c-a]", "abc", "none"},
      {"[^]]", "]a", "[1,2)"},
      {"[a%]]+", "a]b", "[0,2)"},
      {"[.]", "a.", "[1,2)"},
      {"[%]", "]%", "error: unexpected EOS at 2"},
      // Repetitions.
      {"a-b", "aaab", "[0,4)"},
      {"a*", "bbb", "[0,0) [1,1) [2,2) [3,3)"},
      {"x*", "abc", "[0,0) [1,1) [2,2) [3,3)"},
      {"a*", "aab", "[0,2) [2,2) [3,3)"},
      {"a+", "baab", "[1,3)"},
      {"a?b", "ab b", "[0,2) [3,4)"},
      {"a.-b", "axxbyb", "[0,4)"},
      {"a.*b", "axxbyb", "[0,6)"},
      {"a*a", "aaa", "[0,3)"},
      {"^a-$", "aaa", "[0,3)"},
      {"*a", "*a", "[0,2)"},
      {"a**", "aa**", "[0,3) [3,4)"},
      {"(a)*", "a*", "[0,2)'a'"},
      // Captures.
      {"(%w+)=(%w+)", "key=val", "[0,7)'key''val'"},
      {"()a()", "xa", "[1,2)@2@3"},
      {"()", "ab", "[0,0)@1 [1,1)@2 [2,2)@3"},
      {"((a)(b))", "ab", "[0,2)'ab''a''b'"},
      {"(a)%1", "aaxa", "[0,2)'a'"},
      {"(a*)b%1", "aabaa ab", "[0,5)'aa' [7,8)''"},
      {"()%1", "ab", "[0,0)@1 [1,1)@2 [2,2)@3"},  // a position capture refers to nothing
      // Balance.
      {"%b()", "x(a(b)c)y", "[1,8)"},
      {"%b()", "(a(b)c", "[2,5)"},
      {"^%b()", "(a(b)c", "none"},
      {"%b''", "a'b'c'", "[1,4)"},
      {"%b(", "(()", "none"},
      {"%b", "%b", "none"},
      // The string library's own examples, at the matcher's level.
      {"", "abc", "[0,0) [1,1) [2,2) [3,3)"},
      {"(l)(l)", "hello", "[2,4)'l''l'"},
      {"()b", "abc", "[1,2)@2"},
      {"o", "hello world", "[4,5) [7,8)"},
      {"%$(%w+)", "$name", "[0,5)'name'"},
      {"%w", "abc", "[0,1) [1,2)", 2},
      {"^b", "abc", "none"},
      {"c", "abc", "[2,3)", -1, 2},
      // Offsets and limits.
      {"a", "aaa", "[1,2)", 1, 1},
      {"a", "aaa", "none", 0},
      {"a", "aaa", "[0,1) [1,2)", 2},
      {"", "abc", "[3,3)", -1, 3},
      {"a", "abc", "none", -1, 4},
      // A "%" at the end matches nothing.
      {"a%", "a%", "none"},
      // Errors.
      {"(a", "a", "error: unfinished capture at EOS"},
      {"a)", "a", "error: invalid ')' at 0"},
      {")", "a", "error: invalid ')' at 0"},
      {"ab)", "a", "error: invalid ')' at 1"},
      {"%0", "a", "error: invalid capture index at 0"},
      {"a%0", "a", "error: invalid capture index at 1"},
      {"[]", "a", "error: unexpected EOS at 1"},
      {"[", "a", "error: unexpected EOS at 0"},
      {"[a", "a", "error: unexpected EOS at 1"},
      {"[%", "a", "error: unexpected EOS at EOS"},
      {"%1", "a", "error: invalid capture index"},
      {"%1(a)", "a", "error: invalid capture index"},
      {"(a)%2", "aa", "error: invalid capture index"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.subject, c.offset, c.limit), c.want)
        << "pattern " << c.pattern << " on " << c.subject;
  }
}

TEST(LuaPatternMatcher, ZeroByteSubject) {
  std::string s("a\0b", 3);
  EXPECT_EQ(Match("%z", s), "[1,2)");
  EXPECT_EQ(Match("%Z+", s), "[0,1) [2,3)");
  EXPECT_EQ(Match(std::string("\0", 1), s), "[1,2)");
}

TEST(LuaPatternMatcher, MatchDataWords) {
  auto r = Find("(a)()", "xa", 0, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const MatchData& m = (*r)[0];
  ASSERT_EQ(m.CaptureLength(), 6u);
  EXPECT_EQ(m.NumCaptures(), 2u);
  EXPECT_FALSE(m.IsPosCapture(2));
  EXPECT_EQ(m.Words()[2], 1u << 1);
  EXPECT_TRUE(m.IsPosCapture(4));
  EXPECT_EQ(m.Words()[4], (3u << 1) | 1);
  EXPECT_EQ(m.Words()[5], (3u << 1) | 1);
}

TEST(LuaPatternMatcher, DepthLimit) {
  std::string big(1000001, 'a');
  for (const char* p : {"a*", "a+", "(a*)", ".*b", "[^b]*"}) {
    auto r = Find(p, big, 0, 1);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().Message(), "pattern/input too complex") << p;
  }
  // Well below the limit the same patterns match in full.
  std::string ok(999000, 'a');
  for (const char* p : {"a*", "a+", "^a-$", "(a*)"}) {
    auto r = Find(p, ok, 0, 1);
    ASSERT_TRUE(r.ok()) << p << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Capture(1), ok.size()) << p;
  }
}

TEST(LuaPatternMatcher, DepthLimitBoundary) {
  // "a*" over n bytes nests n + 3 levels: the outer try, Save 0, one per repetition and the
  // last failing try of the class. Save 1 adds one more once the repetition is done.
  auto at = [](size_t n) { return Find("a*", std::string(n, 'a'), 0, 1).ok(); };
  EXPECT_TRUE(at(kMaxDepth - 3));
  EXPECT_FALSE(at(kMaxDepth - 2));
  // The Saves after a repetition nest too: with two of them the limit falls inside the rest.
  // ("^((a*))b": the outer try, Save 0, 2 and 4, then the repetition at level 5.)
  auto saves = [](size_t n) { return Find("^((a*))b", std::string(n, 'a') + "c", 0, 1).ok(); };
  EXPECT_TRUE(saves(kMaxDepth - 6));
  EXPECT_FALSE(saves(kMaxDepth - 5));
  // A lazy repetition tries the rest first and repeats at the same level: it does not nest.
  EXPECT_TRUE(Find("^a-$", std::string(kMaxDepth + 10, 'a'), 0, 1).ok());
}

TEST(LuaPatternMatcher, CaptureNestingIsBounded) {
  // Parsing, compiling and freeing recurse per nesting level on the caller's stack, which may
  // be a coroutine's: deep nesting is refused instead of running out of stack.
  auto nested = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  auto r = Find(nested(kMaxCaptureNesting), "a", 0, 1);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)[0].NumCaptures(), static_cast<size_t>(kMaxCaptureNesting));
  for (const std::string& p : {nested(kMaxCaptureNesting + 1), std::string(100000, '('),
                               std::string(100000, '(') + std::string(100000, ')')}) {
    auto bad = Find(p, "a", 0, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(),
              "captures nested too deeply at " + std::to_string(kMaxCaptureNesting));
  }
  // Many captures side by side are not nesting.
  std::string flat;
  for (int i = 0; i < 5000; ++i) flat += "(a)";
  EXPECT_TRUE(Find(flat, std::string(5000, 'a'), 0, 1).ok());
}

TEST(LuaPatternMatcher, CheckStopsALongMatch) {
  // Exponential backtracking that would run for ages; the check ends it.
  std::string s(40, 'a');
  int calls = 0;
  CheckFn check = [&]() -> base::Status {
    if (++calls == 3) return base::Error("context deadline exceeded");
    return base::Ok();
  };
  auto r = Find("a-a-a-a-a-a-a-a-a-a-a-a-b", s, 0, -1, check);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_EQ(calls, 3);
  // A quick match never reaches the check.
  calls = 0;
  EXPECT_TRUE(Find("a", "a", 0, -1, check).ok());
  EXPECT_EQ(calls, 0);
}

TEST(LuaPatternMatcher, CheckCountsScannedBytes) {
  // %b over a long unbalanced run scans to the end from every start: the check must fire.
  std::string s(200000, '(');
  int calls = 0;
  CheckFn check = [&]() -> base::Status {
    ++calls;
    return base::Error("context canceled");
  };
  auto r = Find("%b()", s, 0, -1, check);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "context canceled");
}

// The optimised machine (greedy runs in one step, skipped start positions and repetition
// counts, no frames for the whole match) against a literal reading of the instructions.
TEST(LuaPatternMatcher, AgreesWithThePlainMachine) {
  const char* frags[] = {"a", "b", "x", ".", "%a", "%d",  "%s", "%w", "[ab]", "[^a]",
                         "*", "+", "-", "?", "(",  ")",   "()", "%1", "%2",   "%b()",
                         "^", "$", "%", "[", "]",  "[a-", "%f", "=",  "(a*)", "(%w+)"};
  const char alphabet[] = "ab x1=() ";
  std::mt19937 rng(7);
  int matched = 0;
  for (int it = 0; it < 30000; ++it) {
    std::string pat, subj;
    for (int i = 0, n = rng() % 7; i < n; ++i) pat += frags[rng() % std::size(frags)];
    for (int i = 0, n = rng() % 24; i < n; ++i) subj += alphabet[rng() % (sizeof(alphabet) - 1)];
    int64_t offset = static_cast<int64_t>(rng() % 4);
    int64_t limit = static_cast<int64_t>(rng() % 4) - 1;
    auto fast = Find(pat, subj, offset, limit);
    auto plain = internal::FindPlain(pat, subj, offset, limit);
    ASSERT_EQ(fast.ok(), plain.ok()) << pat << " on " << subj;
    if (!fast.ok()) {
      EXPECT_EQ(fast.error().Message(), plain.error().Message()) << pat << " on " << subj;
      continue;
    }
    ASSERT_EQ(fast->size(), plain->size()) << pat << " on " << subj;
    for (size_t i = 0; i < fast->size(); ++i) {
      EXPECT_EQ((*fast)[i].Words(), (*plain)[i].Words()) << pat << " on " << subj;
    }
    matched += !fast->empty();
  }
  EXPECT_GT(matched, 5000);  // the generator reaches real matches, not only errors
}

TEST(LuaPatternMatcher, ChargesMatchListsBeforeBuildingThem) {
  // An empty pattern matches at every position: 100,001 matches for 100,000 bytes.
  std::string s(100000, 'a');
  int64_t charged = 0;
  FindOptions counting;
  counting.charge = [&](int64_t bytes) -> base::Status {
    charged += bytes;
    return base::Ok();
  };
  auto all = Find("", s, 0, -1, counting);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), s.size() + 1);
  EXPECT_GE(charged, static_cast<int64_t>(all->size() * sizeof(MatchData)));

  // Under a budget the match stops with the budget's error.
  int64_t left = 1 << 20;
  FindOptions limited;
  limited.charge = [&](int64_t bytes) -> base::Status {
    left -= bytes;
    if (left < 0) return base::Error("memory limit exceeded");
    return base::Ok();
  };
  auto r = Find("", s, 0, -1, limited);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "memory limit exceeded");
}

TEST(LuaPatternMatcher, CompiledPatternIsReusable) {
  auto p = Pattern::Compile("(%d+)");
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = p->Find("a12b345", 0, -1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Render("a12b345", *r), "[1,3)'12' [4,7)'345'");
  }
  EXPECT_FALSE(Pattern::Compile("(").ok());
  EXPECT_TRUE(Pattern::Compile("^x")->MustHead());
}

}  // namespace
}  // namespace lua::pm
