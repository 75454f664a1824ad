/*
 * Checks the path parser, the byte form and the string escaper, mostly through tables of input and
 * expected output. Parsed expressions are compared as the short text that Describe makes of them,
 * so a failing row shows which fragment differs. Byte-form tests go both ways, from fragments to
 * bytes and back, because those bytes name the stored fields of a document.
 */
#include "kv/util/json/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::util::json {
namespace {

using Kind = PathFragment::Kind;

// Union, slice and filter fragments show their kind without their contents: "$['a','b']" and "$[0,
// 2]" both give "<root><union>". A test that cares about the contents has to read the fragment's
// own fields.
std::string Describe(const PathExpression& e) {
  std::string out;
  for (const auto& f : e) {
    out += "<";
    out += f.KindName();
    if (f.kind == Kind::kMember) out += ":" + f.key;
    if (f.kind == Kind::kIndex) out += ":" + std::to_string(f.index);
    out += ">";
  }
  return out;
}

// "$.a.[0]" and "$.[0]" parse because the dot before the bracket is dropped first, while "$..[0]"
// keeps both dots and stays a descendant step. "$.0" is a member named 0, not an index.
TEST(PathTest, ParsesClientTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"$", "<root>"},
      {"$.a.b[2]", "<root><member:a><member:b><index:2>"},
      {"$.a.[0]", "<root><member:a><index:0>"},
      {"$.[0]", "<root><index:0>"},
      {"$..[0]", "<root><descendant><index:0>"},
      {"$..x", "<root><descendant><member:x>"},
      {"$..*", "<root><descendant><wildcard>"},
      {"$.*", "<root><wildcard>"},
      {"$[*]", "<root><wildcard>"},
      {"$[-1]", "<root><index:-1>"},
      {"$['a b']", "<root><member:a b>"},
      {"$[\"x\\\"y\"]", "<root><member:x\"y>"},
      {"$['a','b']", "<root><union>"},
      {"$[0, 2]", "<root><union>"},
      {"$[1:3]", "<root><slice>"},
      {"$.a[?(@.price > 10)]", "<root><member:a><filter>"},
      {"$.0", "<root><member:0>"},
      {"$..", "<root><descendant>"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseJsonPathString(text);
    // Ends the test at the first refused text, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(Describe(*r), want) << text;
  }
}

// An omitted start is stored as 0 and an omitted end as kSliceEndOpen. The step has no default
// entry: "$[1:]" gives two numbers and "$[::2]" gives three, so readers must check the size before
// taking the third.
TEST(PathTest, SliceNumbersAndDefaults) {
  auto r = ParseJsonPathString("$[1:]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[1].slice, (std::vector<int64_t>{1, kSliceEndOpen}));
  r = ParseJsonPathString("$[::2]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[1].slice, (std::vector<int64_t>{0, kSliceEndOpen, 2}));
  r = ParseJsonPathString("$[0:6:2]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[1].slice, (std::vector<int64_t>{0, 6, 2}));
}

TEST(PathTest, RefusesBadTexts) {
  EXPECT_EQ(ParseJsonPathString("").error().Message(), kErrEmptyPath);
  EXPECT_EQ(ParseJsonPathString("a.b").error().Message(), kErrLegacyPath);
  EXPECT_EQ(BytesToPath("").error().Message(), kErrEmptyPath);
  EXPECT_EQ(BytesToPath(".a").error().Message(), kErrLegacyPath);
  // "$x" passes the check for a leading $ and is left for the parser to refuse. The twenty-digit
  // index is beyond int64_t, whose largest value is 9223372036854775807, and must fail instead of
  // wrapping.
  for (const char* bad : {"$.", "$[", "$[1", "$['a]", "$.a b", "$[?(@.a >)]", "$[\"\\q\"]",
                          "$[99999999999999999999]", "$x", "$[?(@.a == 1]", "$[?($.a)]"}) {
    EXPECT_FALSE(ParseJsonPathString(bad).ok()) << bad;
  }
}

TEST(PathTest, CleanupDotBeforeBracket) {
  EXPECT_EQ(CleanupDotBeforeBracket("$.a.[0]"), "$.a[0]");
  EXPECT_EQ(CleanupDotBeforeBracket("$.[0]"), "$[0]");
  EXPECT_EQ(CleanupDotBeforeBracket("$..[0]"), "$..[0]");
  // The rewrite works on plain text and does not look at quotes, so the dot goes inside a quoted
  // key too.
  EXPECT_EQ(CleanupDotBeforeBracket("$[\"a.[b\"]"), "$[\"a[b\"]");
}

// In a stored name two dots in a row mean an empty key, whereas in a client's text they mean
// descendant. Dots within quotes stay, even after an escaped quote.
TEST(PathTest, ConvertEmptyChildToBracket) {
  EXPECT_EQ(ConvertEmptyChildToBracket("$..a"), "$[\"\"].a");
  EXPECT_EQ(ConvertEmptyChildToBracket("$.a."), "$.a[\"\"]");
  EXPECT_EQ(ConvertEmptyChildToBracket("$.a[\"b.\"]."), "$.a[\"b.\"][\"\"]");
  EXPECT_EQ(ConvertEmptyChildToBracket("$.a[\"x\\\".\"]"), "$.a[\"x\\\".\"]");
  EXPECT_EQ(ConvertEmptyChildToBracket("$.a.b"), "$.a.b");
}

// A change to an expected text here means that fields already stored under the old name are no
// longer found.
TEST(PathTest, ByteFormOfConcretePaths) {
  using F = PathFragment;
  const std::pair<PathExpression, const char*> cases[] = {
      {{F::Root()}, "$"},
      {{F::Root(), F::Member("a")}, "$.a"},
      {{F::Root(), F::Member("a"), F::Member("b c")}, "$.a[\"b c\"]"},
      {{F::Root(), F::Member("b c"), F::Index(1), F::Member("")}, "$[\"b c\"][1]."},
      {{F::Root(), F::Member("x-y")}, "$[\"x-y\"]"},
      {{F::Root(), F::Member("0")}, "$.0"},
      {{F::Root(), F::Member("$")}, "$[\"$\"]"},
      {{F::Root(), F::Member("\t")}, "$[\"\\t\"]"},
      {{F::Root(), F::Index(-3)}, "$[-3]"},
      {{F::Root(), F::Member("#%:;?^_{|}~\xc3\xa9")}, "$.#%:;?^_{|}~\xc3\xa9"},
  };
  for (const auto& [expr, want] : cases) {
    const std::string bytes = PathToBytes(expr);
    EXPECT_EQ(bytes, want);
    auto back = BytesToPath(bytes);
    ASSERT_TRUE(back.ok()) << bytes << ": " << back.error();
    EXPECT_EQ(Describe(*back), Describe(expr)) << bytes;
  }
}

// The empty member after the tested key adds a final dot, which shows that the reader finds where
// the key ends. For the key "" the bytes are "$..", which must come back as two empty keys.
TEST(PathTest, KeysComeBackThroughTheByteForm) {
  using F = PathFragment;
  const std::pair<std::string, std::string> keys[] = {
      {"q\"b\\s", "q\"b\\s"},
      {std::string("\x01\x1f\x7f\b\f\n\r", 7), std::string("\x01\x1f\x7f\b\f\n\r", 7)},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"a.b", "a.b"},
      {"bad \xff", "bad \xef\xbf\xbd"},  // the bracket form escapes invalid UTF-8
      {"bad\xff", "bad\xff"},            // bytes from 0x80 up stand after a dot as they are
      {"", ""},
      {"..", ".."},
      {"[\"", "[\""},
  };
  for (const auto& [key, want] : keys) {
    const std::string bytes = PathToBytes({F::Root(), F::Member(key), F::Member("")});
    auto back = BytesToPath(bytes);
    ASSERT_TRUE(back.ok()) << bytes << ": " << back.error();
    ASSERT_EQ(back->size(), 3u) << bytes;
    EXPECT_EQ((*back)[1].key, want) << bytes;
    EXPECT_EQ((*back)[2].key, "") << bytes;
  }
  auto r = BytesToPath("$.a[\"b.c\"].");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Describe(*r), "<root><member:a><member:b.c><member:>");
}

TEST(PathTest, StringEscaper) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"A\n", "\\\"A\\n"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd"},
      {"\xef\xbf\xbd", "\\ufffd"},
      {"</&>", "</&>"},
      {std::string("\x00\x7f", 2), "\\u0000\\u007f"},
      {"\b\t\f\r\\", "\\b\\t\\f\\r\\\\"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendStringEscaped(out, in);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace kv::util::json
