/*
 * Feeds short JSON texts through the readers, the writers and the merge, and compares the outcome
 * with literal values. The writer and merge tests build their inputs with Parse, so a break in
 * reading shows up there as well. The strict reader is checked mainly where it differs: text after
 * the value, and numbers kept as text.
 */
#include "kv/util/json/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kv/util/json/writer.h"

namespace kv::util::json {
namespace {

// The spelling decides the kind, not the value: 1.0 and 1e3 are whole numbers, but their texts are
// not plain integers, so both read as doubles. -0 is a plain integer text and reads as integer 0,
// which has no sign to keep.
TEST(ParseTest, NumberRule) {
  auto v = Parse("[1, 2.5, {\"x\": 3}, -0, 1.0, 1e3, 9223372036854775807, 9223372036854775808]");
  ASSERT_TRUE(v.ok()) << v.error();
  const auto& a = v->get_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_double());
  EXPECT_TRUE(a[2].get_object().at("x").is_int64());
  EXPECT_TRUE(a[3].is_int64());
  EXPECT_EQ(a[3].get_int64(), 0);
  EXPECT_TRUE(a[4].is_double());
  EXPECT_TRUE(a[5].is_double());
  EXPECT_EQ(a[6].get_int64(), INT64_MAX);
  EXPECT_TRUE(a[7].is_double());
  EXPECT_TRUE(Parse("-9223372036854775808")->is_int64());
  EXPECT_TRUE(Parse("123456789012345678901")->is_double());
  // A number too large for a double is an error, at the top or inside an array, but one too small
  // is not: 1e-400 becomes 0.0.
  EXPECT_EQ(Parse("1e999").error().Message(), kErrNotAFloat);
  EXPECT_EQ(Parse("[1, -1e400]").error().Message(), kErrNotAFloat);
  EXPECT_EQ(Parse("1e-400")->get_double(), 0.0);
}

TEST(ParseTest, TextAfterTheValueAndStrictReading) {
  EXPECT_EQ(Parse("12abc")->get_int64(), 12);
  EXPECT_TRUE(Parse("{\"a\":1} xyz")->is_object());
  EXPECT_EQ(UnmarshalWithNumber("12abc").error().Message(), kErrTrailing);
  EXPECT_EQ(UnmarshalWithNumber("1 2").error().Message(), kErrTrailing);
  auto twelve = UnmarshalWithNumber("12 \n");
  ASSERT_TRUE(twelve.ok());
  EXPECT_EQ(*twelve->NumberText(twelve->value), "12");
  for (const char* bad : {"", "{", "[1,]", "{\"a\"}", "tru", "'x'", "{\"a\":1,}"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
}

TEST(ParseTest, StrictReadingKeepsNumberTexts) {
  // Numbers that Parse refuses or converts read as their exact texts, wherever they stand.
  auto v = UnmarshalWithNumber(
      R"({"a":[1e400,-1e999,18446744073709551615,-0,1.0,1E2],"b":{"c":-9223372036854775809},)"
      R"("s":"7","t":true,"n":null})");
  ASSERT_TRUE(v.ok()) << v.error();
  const Object& o = v->value.get_object();
  std::vector<std::string> texts;
  for (const Value& e : o.at("a").get_array()) texts.push_back(*v->NumberText(e));
  // -0 keeps its sign and 1E2 its capital letter here; conversion to a number would lose both.
  EXPECT_EQ(texts, (std::vector<std::string>{"1e400", "-1e999", "18446744073709551615", "-0", "1.0",
                                             "1E2"}));
  EXPECT_EQ(*v->NumberText(o.at("b").get_object().at("c")), "-9223372036854775809");
  EXPECT_EQ(v->NumberText(o.at("s")), nullptr);
  EXPECT_EQ(o.at("s").get_string(), "7");
  EXPECT_TRUE(o.at("t").get_bool());
  EXPECT_TRUE(o.at("n").is_null());
  // Even an exponent too long for the parser to count; bad numbers beside one are still refused.
  auto huge = UnmarshalWithNumber(R"({"e":[1e99999999999,"1e9",-2.5E+99999999999,3]})");
  ASSERT_TRUE(huge.ok()) << huge.error();
  const Array& e = huge->value.get_object().at("e").get_array();
  EXPECT_EQ(*huge->NumberText(e[0]), "1e99999999999");
  EXPECT_EQ(e[1].get_string(), "1e9");
  EXPECT_EQ(*huge->NumberText(e[2]), "-2.5E+99999999999");
  EXPECT_EQ(*huge->NumberText(e[3]), "3");
  // Each text pairs a huge exponent with a second error, so accepting the exponent must not switch
  // off the other checks.
  for (const char* bad : {"[1e99999999999,1.]", "[1e99999999999,01]", "[1e99999999999,-]",
                          "[1e99999999999 2]", "1e99999999999x"}) {
    EXPECT_FALSE(UnmarshalWithNumber(bad).ok()) << bad;
  }
}

TEST(ParseTest, StringsAndKeys) {
  // The two keys are equal once their escapes are decoded, so the object ends with one member and
  // the later value wins.
  auto v = Parse("{\"k\\u00e9\":\"a\\n\\ud83d\\ude00\",\"k\\u00e9\":\"last\"}");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->get_object().size(), 1u);
  EXPECT_EQ(v->get_object().at("k\xc3\xa9").get_string(), "last");
  auto bad = Parse("\"x\xff\"");  // invalid UTF-8 is kept and escaped on the way out
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(WriteCompact(*bad), "\"x\\ufffd\"");
}

TEST(ParseTest, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(kMaxJsonDepth)).ok());
  EXPECT_EQ(Parse(nested(kMaxJsonDepth + 1)).error().Message(), kErrTooDeep);
  // None of these brackets is closed, yet the error is about depth: the limit is met while
  // reading, before the missing ends are noticed.
  EXPECT_EQ(Parse(std::string(100000, '[')).error().Message(), kErrTooDeep);
  std::string objs;
  for (int i = 0; i < kMaxJsonDepth + 1; ++i) objs += "{\"a\":";
  objs += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_EQ(Parse(objs).error().Message(), kErrTooDeep);
  EXPECT_EQ(Depth(*Parse(nested(7))), 7);
  EXPECT_EQ(Depth(*Parse("3")), 0);
}

TEST(WriterTest, Floats) {
  // Apart from zero, the plain form covers sizes from 0.0001 up to but not including 1000000, as
  // the cases near both bounds show; outside them the exponent has at least two digits.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},
      {1000000.5, "1.0000005e+06"},
      {0.00001, "1e-05"},
      {100000.0, "100000"},
      {1000000.0, "1e+06"},
      {0.0001, "0.0001"},
      {123456.5, "123456.5"},
      {1.5e-07, "1.5e-07"},
      {1.2345e+21, "1.2345e+21"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatJsonFloat(d), want) << want;
  // The plain form has the digits of the shortest fixed notation, over the whole plain range.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // The right shift leaves 53 random bits, which a double holds exactly, and the power of two
    // spreads the sizes from far above the plain range to far below it.
    const double d = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 84)) *
                     (rng() % 2 ? 1 : -1);
    if (std::fabs(d) < 1e-4 || std::fabs(d) >= 1e6) continue;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    ASSERT_EQ(FormatJsonFloat(d), std::string(buf, r.ptr)) << d;
  }
  EXPECT_EQ(WriteCompact(*Parse("[2.0,1000000.5,0.00001]")), "[2,1.0000005e+06,1e-05]");
}

TEST(WriterTest, CompactAndIndentedForms) {
  auto v = Parse("{\"a\":[1,\"<b>&\",{}],\"b\":{\"c\":[]},\"d\":null,\"e\":true}");
  ASSERT_TRUE(v.ok());
  // The compact form leaves angle brackets and ampersands as they are; the indented form below
  // escapes them. Empty containers stay on one line in both.
  EXPECT_EQ(WriteCompact(*v), "{\"a\":[1,\"<b>&\",{}],\"b\":{\"c\":[]},\"d\":null,\"e\":true}");
  EXPECT_EQ(WriteIndented(*v),
            "{\n\t\"a\": [\n\t\t1,\n\t\t\"\\u003cb\\u003e\\u0026\",\n\t\t{}\n\t],\n"
            "\t\"b\": {\n\t\t\"c\": []\n\t},\n\t\"d\": null,\n\t\"e\": true\n}");
  EXPECT_EQ(WriteIndented(*Parse("[]")), "[]");
  EXPECT_EQ(WriteIndented(*Parse("7")), "7");
  // Indentation stops growing at 30 tabs.
  const std::string deep = WriteIndented(*Parse(std::string(40, '[') + "1" + std::string(40, ']')));
  EXPECT_NE(deep.find("\n" + std::string(30, '\t') + "1"), std::string::npos);
  EXPECT_EQ(deep.find(std::string(31, '\t')), std::string::npos);
  std::string leaf;
  AppendLeafString(leaf, "<\"OBJ\">");
  EXPECT_EQ(leaf, "\"\\u003c\\\"OBJ\\\"\\u003e\"");
}

TEST(MergeTest, Patches) {
  struct Case {
    const char* current;
    const char* patch;
    const char* want;
  };
  // In the second case y is removed by its null, z is added and x is carried over from the current
  // value. In the third, a null for a member that the current value lacks stays in the result.
  // Arrays are replaced whole, not joined.
  const Case cases[] = {
      {"5", "{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":{\"x\":1,\"y\":2}}", "{\"a\":{\"y\":null,\"z\":3}}", "{\"a\":{\"z\":3,\"x\":1}}"},
      {"{\"a\":1}", "{\"b\":null}", "{\"b\":null,\"a\":1}"},
      {"{\"a\":1}", "{\"a\":null}", "{}"},
      {"{\"a\":[1,2]}", "{\"a\":[3]}", "{\"a\":[3]}"},
      {"{\"a\":1}", "{\"a\":{\"b\":1}}", "{\"a\":{\"b\":1}}"},
      {"{\"a\":{\"b\":1}}", "{\"a\":2}", "{\"a\":2}"},
      {"{\"a\":1}", "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    auto cur = Parse(c.current);
    auto patch = Parse(c.patch);
    const std::string patch_before = WriteCompact(*patch);
    const std::string cur_before = WriteCompact(*cur);
    // Values are compared rather than texts, because equality of objects does not depend on the
    // order of their members.
    EXPECT_EQ(MergeValues(*cur, *patch), *Parse(c.want)) << c.current << " " << c.patch;
    EXPECT_EQ(WriteCompact(*patch), patch_before);
    EXPECT_EQ(WriteCompact(*cur), cur_before);
  }
}

}  // namespace
}  // namespace kv::util::json
