#include "kv/store/search_documents.h"

#include <gtest/gtest.h>

#include "kv/store/hash_entry.h"
#include "kv/store/json_entry.h"
#include "kv/util/json/text.h"

namespace kv::store {
namespace {

using search::FieldType;

// What a document holds for one field, as text: "s:a", "i:42", "f:3", "o:1", "d:<nanos>".
std::vector<std::string> ValuesOf(const OptionalDocument& d, uint32_t id) {
  std::vector<std::string> out;
  if (!d) return out;
  for (const auto& e : d->Fields()) {
    if (e.fieldId != id) continue;
    std::string v = std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return x;
          } else if constexpr (std::is_same_v<T, double>) {
            char buf[32];
            snprintf(buf, sizeof buf, "%g", x);
            return buf;
          } else {
            return std::to_string(x);
          }
        },
        e.value);
    out.push_back(std::string(1, static_cast<char>(e.fieldType)) + ":" + v);
  }
  return out;
}

search::Schema OneField(FieldType t, std::string alias = "") {
  search::Schema s;
  search::FieldOptions o;
  o.Type = t;
  o.Alias = std::move(alias);
  s.Add("f", 1, o);
  return s;
}

OptionalDocument FromHashValue(FieldType t, const std::string& value) {
  HashEntry h;
  h.MutableValue()["f"].value = value;
  auto d = HashEntryToDocument("k", h, OneField(t), 0);
  EXPECT_TRUE(d) << d.error();
  return d ? std::move(*d) : OptionalDocument();
}

OptionalDocument FromJson(FieldType t, const std::string& text, std::string alias = "") {
  auto v = util::json::UnmarshalWithNumber(text);
  EXPECT_TRUE(v) << text;
  auto d = JsonObjectToDocument("k", *v, OneField(t, std::move(alias)));
  EXPECT_TRUE(d) << d.error();
  return d ? std::move(*d) : OptionalDocument();
}

TEST(SearchDocumentsTest, TextValuesByKind) {
  using V = std::vector<std::string>;
  struct Case {
    FieldType type;
    std::string value;
    V want;
  };
  const std::string k256(256, 'k');
  const Case cases[] = {
      {FieldType::kText, R"(["a","b",1])", {"s:a", "s:b"}},
      {FieldType::kText, "[1,2]", {"s:[1,2]"}},
      {FieldType::kText, "[unclosed", {"s:[unclosed"}},
      {FieldType::kI64, "42", {"i:42"}},
      {FieldType::kI64, "4.2", {}},
      {FieldType::kI64, "", {}},
      {FieldType::kI64, "[1,2]", {"i:1", "i:2"}},
      {FieldType::kI64, "99999999999999999999", {}},
      {FieldType::kU64, "-1", {}},
      {FieldType::kU64, "18446744073709551615", {"u:18446744073709551615"}},
      {FieldType::kF64, "0x10", {"f:16"}},
      {FieldType::kF64, "inf", {"f:inf"}},
      {FieldType::kF64, " 1", {}},
      {FieldType::kBool, "True", {"o:1"}},
      {FieldType::kBool, "F", {"o:0"}},
      {FieldType::kBool, "yes", {}},
      {FieldType::kKeyword, k256, {"k:" + k256}},
      {FieldType::kKeyword, k256 + "k", {}},
      {FieldType::kDate, "2024-02-30T00:00:00Z", {}},
      {FieldType::kDate, "1970-01-01T02:00:01.5+02:00", {"d:1500000000"}},
      {FieldType::kFacet, "/a/b", {"h:/a/b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValuesOf(FromHashValue(c.type, c.value), 1), c.want)
        << static_cast<char>(c.type) << " " << c.value;
  }
}

TEST(SearchDocumentsTest, JsonValuesByKind) {
  using V = std::vector<std::string>;
  struct Case {
    FieldType type;
    std::string doc;
    V want;
  };
  const Case cases[] = {
      {FieldType::kI64, R"({"f":3.0})", {}},
      {FieldType::kF64, R"({"f":3.0})", {"f:3"}},
      {FieldType::kI64, R"({"f":3})", {"i:3"}},
      {FieldType::kF64, R"({"f":3})", {"f:3"}},
      {FieldType::kI64, R"({"f":"3"})", {}},
      {FieldType::kU64, R"({"f":-3})", {}},
      {FieldType::kBool, R"({"f":true})", {"o:1"}},
      {FieldType::kBool, R"({"f":"true"})", {}},
      {FieldType::kText, R"({"f":["x",2,"y"]})", {"s:x", "s:y"}},
      {FieldType::kText, R"({"f":"[\"x\"]"})", {"s:x"}},
      {FieldType::kText, R"({"f":null})", {}},
      {FieldType::kText, R"({"f":""})", {}},
      {FieldType::kFacet, R"({"f":1})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValuesOf(FromJson(c.type, c.doc), 1), c.want)
        << static_cast<char>(c.type) << " " << c.doc;
  }
}

TEST(SearchDocumentsTest, NumbersOfJsonTextsConvertFromTheirText) {
  // A string value, or a hash field holding an array text, with numbers that no double or
  // signed integer holds: each converts from its own text as its field's kind takes it, one that
  // does not convert is skipped, and the rest of the document is still indexed.
  using V = std::vector<std::string>;
  struct Case {
    FieldType type;
    bool hash;  // the value is a hash field's text, else what follows "f": in a string value
    std::string value;
    V want;
  };
  const Case cases[] = {
      {FieldType::kI64, false, R"(5,"n":1e400)", {"i:5"}},  // n is in no schema
      {FieldType::kU64, false, "18446744073709551615", {"u:18446744073709551615"}},
      {FieldType::kU64, false, "9223372036854775808", {"u:9223372036854775808"}},
      {FieldType::kU64,
       false,
       "[18446744073709551615,1,18446744073709551616]",
       {"u:18446744073709551615", "u:1"}},
      {FieldType::kI64, false, "[1e400,5,9223372036854775808]", {"i:5"}},
      {FieldType::kI64, false, "1e400", {}},
      {FieldType::kI64, false, "[1e99999999999,7]", {"i:7"}},
      {FieldType::kF64, false, "[1e400,-1e999,2.5]", {"f:inf", "f:-inf", "f:2.5"}},
      {FieldType::kText, false, R"("[\"a\",1e400]")", {"s:a"}},
      {FieldType::kU64, true, "[18446744073709551615, 1]", {"u:18446744073709551615", "u:1"}},
      {FieldType::kI64, true, "[1e400, 5]", {"i:5"}},
      {FieldType::kF64, true, "[1e400, 5]", {"f:inf", "f:5"}},
      {FieldType::kText, true, R"(["a",1e400])", {"s:a"}},
  };
  for (const Case& c : cases) {
    search::Schema schema = OneField(c.type);
    search::FieldOptions text;
    text.Type = FieldType::kText;
    schema.Add("t", 2, text);
    auto d = [&] {
      if (!c.hash) {
        return StringEntryToDocument("k", R"({"t":"x","f":)" + c.value + "}", schema);
      }
      HashEntry h;
      h.MutableValue()["f"].value = c.value;
      h.MutableValue()["t"].value = "x";
      return HashEntryToDocument("k", h, schema, 0);
    }();
    const std::string what = std::string(1, static_cast<char>(c.type)) + " " + c.value;
    if (!d) {
      ADD_FAILURE() << what << ": " << d.error();
      continue;
    }
    EXPECT_EQ(ValuesOf(*d, 1), c.want) << what;
    EXPECT_EQ(ValuesOf(*d, 2), V{"s:x"}) << what;
  }
}

TEST(SearchDocumentsTest, StringTextsThatDoNotDecodeAreNoDocument) {
  // Texts that begin as an object but do not decode: no document and no error, so that the
  // write storing them answers as it does for any text that is not an object.
  search::Schema schema = OneField(FieldType::kText);
  const std::string cases[] = {
      R"({"f":"y","n":"\ud800"})",
      std::string(R"({"f":"y","n":)") + std::string(512, '[') + std::string(512, ']') + "}",
      R"({"f":"y",)",
  };
  for (const std::string& text : cases) {
    auto d = StringEntryToDocument("k", text, schema);
    ASSERT_TRUE(d.ok()) << text.substr(0, 40) << ": " << d.error();
    EXPECT_FALSE(d->has_value()) << text.substr(0, 40);
  }
}

TEST(SearchDocumentsTest, SourcesAndMissingDocuments) {
  // A dotted source walks nested objects; a member whose name has the dot is never read.
  EXPECT_EQ(ValuesOf(FromJson(FieldType::kText, R"({"a":{"b":"in"},"a.b":"flat"})", "a.b"), 1),
            std::vector<std::string>{"s:in"});
  EXPECT_FALSE(FromJson(FieldType::kText, R"({"a":"x"})", "a.b"));
  // FROM names the hash field read.
  HashEntry h;
  h.MutableValue()["title"].value = "t";
  auto d = HashEntryToDocument("k", h, OneField(FieldType::kText, "title"), 0);
  EXPECT_EQ(ValuesOf(*d, 1), std::vector<std::string>{"s:t"});
  // An expired hash field is no value.
  h.MutableValue()["f"] = HashField{5, "gone"};
  EXPECT_FALSE(*HashEntryToDocument("k", h, OneField(FieldType::kText), 10));
  // Stream entries: a later pair wins, an odd last name is ignored; no match, no document.
  auto s = StreamEntryToDocument("1-1", {"f", "a", "f", "b", "f"}, OneField(FieldType::kText));
  EXPECT_EQ(s->value().Key(), "1-1");
  EXPECT_EQ(ValuesOf(*s, 1), std::vector<std::string>{"s:b"});
  EXPECT_FALSE(*StreamEntryToDocument("1-2", {"other", "x"}, OneField(FieldType::kText)));
  // Strings must hold a JSON object.
  EXPECT_FALSE(*StringEntryToDocument("k", "  [1]", OneField(FieldType::kText)));
  EXPECT_EQ(ValuesOf(*StringEntryToDocument("k", R"( {"f":"x"})", OneField(FieldType::kText)), 1),
            std::vector<std::string>{"s:x"});
  // A JSON document whose root is not an object has no document.
  EXPECT_FALSE(FromJson(FieldType::kText, R"([{"f":"x"}])"));
}

}  // namespace
}  // namespace kv::store
