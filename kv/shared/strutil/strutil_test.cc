#include <gtest/gtest.h>

#include <utility>

#include "kv/shared/strutil/escape.h"
#include "kv/shared/strutil/hash_tag.h"

namespace kv::shared::strutil {
namespace {

TEST(HashTagTest, Cases) {
  EXPECT_EQ(ExtractHashTag("{user1000}.following"), "user1000");
  EXPECT_EQ(ExtractHashTag("foo{}{bar}"), "foo{}{bar}");
  EXPECT_EQ(ExtractHashTag("foo{{bar}}zap"), "{bar");
  EXPECT_EQ(ExtractHashTag("foo{bar"), "foo{bar");
  EXPECT_EQ(ExtractHashTag("{"), "{");
  EXPECT_EQ(ExtractHashTag(""), "");
  EXPECT_EQ(ExtractHashTag("plain"), "plain");
}

}  // namespace
}  // namespace kv::shared::strutil

namespace kv::shared::strutil {
namespace {

TEST(EscapeTest, JsonStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is invalid
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(EscapeTest, QuotedText) {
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
  for (const auto& [in, want] : cases) EXPECT_EQ(Quoted(in), want) << in;
}

}  // namespace
}  // namespace kv::shared::strutil

namespace kv::shared::strutil {
namespace {

TEST(EscapeTest, JsonStringBodies) {
  struct Case {
    std::string in, plain, html;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"\"A\n", "\\\"A\\n", "\\\"A\\n"},
      {"<a&b>/", "<a&b>/", "\\u003ca\\u0026b\\u003e/"},
      {std::string("\b\f\x01\x1f\x7f\x00", 6), "\\b\\f\\u0001\\u001f\\u007f\\u0000",
       "\\b\\f\\u0001\\u001f\\u007f\\u0000"},
      {"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9", "\xc3\xa9\\u2028\\u2029", "\xc3\xa9\\u2028\\u2029"},
      {"x\xff\xc3", "x\\ufffd\\ufffd", "x\\ufffd\\ufffd"},
      {"\xef\xbf\xbd", "\\ufffd", "\\ufffd"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string plain, html;
    AppendJsonStringBody(plain, c.in);
    AppendJsonStringBody(html, c.in, JsonBodyMode::kHtmlSafe);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(html, c.html);
  }
}

}  // namespace
}  // namespace kv::shared::strutil
