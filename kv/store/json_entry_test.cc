/*
 * Checks that flattening a document and rebuilding it agree, that the running cost follows the
 * size model, and that single updates replay as expected. The tests feed record lists to
 * setFieldValues or applyFieldUpdate and compare the resulting document and cost with expected
 * ones. Many expected costs are written out as sums, so a change to the size formula can be traced
 * term by term. A seeded random test at the end covers shapes the tables do not.
 */
#include "kv/store/json_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kv/store/config.h"
#include "kv/util/json/text.h"
#include "kv/util/json/walker.h"
#include "kv/util/json/writer.h"

namespace kv::store {
namespace {

namespace json = util::json;
using Fields = std::vector<record::RecordField>;

// Dereferences the parse result unchecked, so it is meant for text known to parse.
json::Value J(std::string_view text) { return *json::Parse(text); }

std::string Doc(const JsonEntry& e) {
  return e.Value() == nullptr ? "<none>" : json::WriteCompact(*e.Value());
}

Fields Sorted(Fields f) {
  // Byte order puts a name ahead of the names that extend it, so "$.a" comes before "$.a[0]", but
  // it also puts "$[10]" before "$[2]".
  std::sort(f.begin(), f.end(), [](const auto& a, const auto& b) { return a.k < b.k; });
  return f;
}

TEST(JsonEntryTest, FieldsOfADocument) {
  const auto fields = ValueToPathLeaf(J(R"({"a":[1,"x",2.5],"b":{},"c":null})"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"$", "OBJ"},      {"$.a", "ARR"}, {"$.a[0]", "1"}, {"$.a[1]", "\"x\""},
      {"$.a[2]", "2.5"}, {"$.b", "OBJ"}, {"$.c", "null"}};
  EXPECT_EQ(fields, want);
  EXPECT_EQ(ValueToPathLeaf(J("7")),
            (std::vector<std::pair<std::string, std::string>>{{"$", "7"}}));
  // The quotes are what tells a string whose text is OBJ from the bare container marker.
  EXPECT_EQ(JsonFieldValue(J("\"OBJ\"")), "\"OBJ\"");
  EXPECT_EQ(JsonFieldValue(J("\"<a&b>\"")), "\"\\u003ca\\u0026b\\u003e\"");
  EXPECT_EQ(JsonFieldValue(J("2.0")), "2");
  EXPECT_EQ(JsonFieldValue(J("1000000.0")), "1e+06");
  EXPECT_EQ(JsonFieldValue(J("-3")), "-3");
}

TEST(JsonEntryTest, RebuildFromFields) {
  struct Case {
    Fields fields;
    const char* doc;
    int64_t cost;
  };
  // The first sum is 17 for the root, 24 for the array, 3 * 4 for its slots and 16 for the 5, 69
  // in all. In the second, no field names "$.a", so the object there is created on the way and its
  // member pays 16 + 1.
  const Case cases[] = {
      {{{"$", "ARR"}, {"$[2]", "5"}}, "[null,null,5]", 17 + 24 + 12 + 16},
      {{{"$", "OBJ"}, {"$.a.b", "1"}}, R"({"a":{"b":1}})", 17 + 16 + 1 + 16 + 1 + 16},
      {{{"$", "OBJ"}, {"$.a[1]", "1"}}, R"({"a":[null,1]})", 17 + 16 + 1 + 24 + 8 + 16},
      {{{"$", "OBJ"}}, "{}", 17},
      {{{"$", "OBJ"}, {"$.ab", "\"xyz\""}}, R"({"ab":"xyz"})", 54},
      {{{"$", "2"}}, "2", 33},
      {{{"$", "1e+06"}}, "1e+06", 33},
      {{{"$", "OBJ"}, {"$.", "1"}, {"$[\"a b\"]", "ARR"}, {"$[\"a b\"][0]", "true"}},
       R"({"":1,"a b":[true]})",
       17 + 16 + 16 + 16 + 3 + 24 + 4 + 16},
  };
  for (const auto& c : cases) {
    JsonEntry e;
    Fields f = Sorted(c.fields);
    ASSERT_TRUE(e.setFieldValues(f).ok()) << c.doc;
    EXPECT_EQ(Doc(e), c.doc);
    // Padded slots count 4 each and their nulls nothing until a field fills them.
    EXPECT_EQ(e.cost(), c.cost) << c.doc;
  }
  // Floats: 2.0 was stored as "2" and reloads as an integer; 1e+06 stays a float.
  JsonEntry e;
  Fields f = {{"$", "ARR"}, {"$[0]", "2"}, {"$[1]", "1e+06"}};
  ASSERT_TRUE(e.setFieldValues(f).ok());
  EXPECT_TRUE(e.Value()->get_array()[0].is_int64());
  EXPECT_TRUE(e.Value()->get_array()[1].is_double());
  JsonEntry empty;
  EXPECT_EQ(empty.MemoryCost(), 32);
}

TEST(JsonEntryTest, ModelSizes) {
  // 16 + 1 for the member, 24 + 2 * 4 for the array and 2 * 16 for the numbers make 81.
  EXPECT_EQ(JsonValueSize(J(R"({"a":[1,2]})")), 81);
  EXPECT_EQ(JsonValueSize(J("{}")), 0);
  EXPECT_EQ(JsonValueSize(J("[]")), 24);
  EXPECT_EQ(JsonValueSize(J("\"abc\"")), 19);
  EXPECT_EQ(JsonValueSize(J("true")), 16);
}

// The deepest document the reader accepts goes through fields, rebuild and walks.
TEST(JsonEntryTest, DeepestDocument) {
  std::string text;
  // kMaxJsonDepth - 1 objects around one array nest exactly kMaxJsonDepth levels. The fields go in
  // unsorted, in walk order, where parents still precede children.
  for (int i = 0; i < json::kMaxJsonDepth - 1; ++i) text += "{\"x\":";
  text += "[1]" + std::string(json::kMaxJsonDepth - 1, '}');
  const json::Value doc = J(text);
  Fields f;
  ValueToPathLeafCallback(doc, [&](std::string_view n, std::string_view v) {
    f.push_back({std::string(n), std::string(v)});
  });
  JsonEntry e;
  ASSERT_TRUE(e.setFieldValues(f).ok());
  EXPECT_EQ(*e.Value(), doc);
  auto expr = json::ParseJsonPathString("$..x");
  int visits = 0;
  ASSERT_TRUE(json::VisitPath(*expr, e.Holder(), [&](const json::Node&) {
                ++visits;
                return base::Status();
              }).ok());
  EXPECT_EQ(visits, json::kMaxJsonDepth - 1);  // the x of every object
  EXPECT_EQ(json::WriteCompact(*std::static_pointer_cast<JsonEntry>(e.Duplicate())->Value()), text);
}

TEST(JsonEntryTest, RebuildErrors) {
  // An empty expected message asks only that the rebuild fails; the parser's wording is not pinned
  // down.
  const std::pair<Fields, std::string> cases[] = {
      {{{"$.a", "1"}}, std::string(kErrMissingRootObject)},
      {{{"$", "null"}, {"$.a", "1"}}, std::string(kErrMissingRootObject)},
      {{{"$", "5"}, {"$.a", "1"}}, "expected an object at member 'a' but found integer"},
      {{{"$", "OBJ"}, {"$[0]", "1"}}, "expected an array at index 0 but found object"},
      {{{"$", "OBJ"}, {"$.a", "nope"}}, ""},
      {{{"$", "OBJ"}, {"$.a", "null"}, {"$.a.b", "1"}},
       "expected an object at member 'b' but found null"},
      {{{"$", "ARR"}, {"$[99999999999]", "1"}}, "array index 99999999999 out of range"},
      {{{"$", "OBJ"}, {"$.a[*]", "1"}}, "unexpected current path wildcard on PathLeafPairToValue"},
  };
  for (const auto& [fields, want] : cases) {
    JsonEntry e;
    Fields f = fields;
    auto st = e.setFieldValues(f);
    ASSERT_FALSE(st.ok()) << want;
    if (!want.empty()) {
      EXPECT_EQ(st.error().Message(), want);
    }
    EXPECT_EQ(e.cost(), 0);
  }
  // The root here is non-null, so the call gets past the missing-root check and reaches the one on
  // path length.
  json::Value holder = J(R"({"$":1})");
  EXPECT_EQ(PathLeafPairToValue(holder, "$", "1").error().Message(), kErrTwoLevels);
}

TEST(JsonEntryTest, ReplayOfUpdates) {
  Config config;
  JsonEntry e;
  Fields f = {{"$", "OBJ"}, {"$.a", "ARR"}, {"$.a[0]", "1"}, {"$.a[1]", "2"}, {"$.a[2]", "3"}};
  ASSERT_TRUE(e.setFieldValues(f).ok());
  using shared::record::Field;
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldDelete("k", "$.a[0]"), config).ok());
  EXPECT_EQ(Doc(e), R"({"a":[2,3]})");
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldDelete("k", "$.x"), config).ok());
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldDelete("k", "$.q.b"), config).ok());
  EXPECT_EQ(Doc(e), R"({"a":[2,3]})");
  EXPECT_EQ(e.cost(), 17 + JsonValueSize(*e.Value()));
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldSet("k", "$.b", "\"s\""), config).ok());
  EXPECT_EQ(e.cost(), 17 + JsonValueSize(*e.Value()));
  EXPECT_EQ(e.applyFieldUpdate(Field::MainValue("k", "x"), config).error().Message(),
            kUnexpectedJsonField);
  // The leaf is parsed before it is placed, and "$.c" needs no new container on its way, so
  // document and cost both stay the same.
  EXPECT_FALSE(e.applyFieldUpdate(Field::FieldSet("k", "$.c", "{bad"), config).ok());
  EXPECT_EQ(e.cost(), 17 + JsonValueSize(*e.Value()));
  // Replaying an insert at 1 into [a, b, c]: deletions from the top, then the writes.
  JsonEntry r;
  Fields g = {{"$", "ARR"}, {"$[0]", "\"a\""}, {"$[1]", "\"b\""}, {"$[2]", "\"c\""}};
  ASSERT_TRUE(r.setFieldValues(g).ok());
  // Going down from the highest index keeps the remaining names valid: deleting "$[1]" first would
  // move c into slot 1, and "$[2]" would then match nothing.
  for (const char* del : {"$[2]", "$[1]"}) {
    ASSERT_TRUE(r.applyFieldUpdate(Field::FieldDelete("k", del), config).ok());
  }
  EXPECT_EQ(Doc(r), R"(["a"])");
  for (auto [n, v] : {std::pair{"$[1]", "\"x\""}, {"$[2]", "\"b\""}, {"$[3]", "\"c\""}}) {
    ASSERT_TRUE(r.applyFieldUpdate(Field::FieldSet("k", n, v), config).ok());
  }
  EXPECT_EQ(Doc(r), R"(["a","x","b","c"])");
  EXPECT_EQ(r.cost(), 17 + JsonValueSize(*r.Value()));
  // Deleting "$" removes the whole document.
  ASSERT_TRUE(r.applyFieldUpdate(Field::FieldDelete("k", "$"), config).ok());
  EXPECT_EQ(r.Value(), nullptr);
  EXPECT_EQ(r.cost(), 0);
}

TEST(JsonEntryTest, DuplicateGoesThroughText) {
  JsonEntry e;
  Fields f = {{"$", "ARR"}, {"$[0]", "3.5"}};
  ASSERT_TRUE(e.setFieldValues(f).ok());
  e.Holder().get_object()["$"].get_array().push_back(3.0);
  // The direct push_back bypasses the accounting, so the test adds the 4 for the slot and the 16
  // for the number itself.
  e.addCost(20);
  auto d = std::static_pointer_cast<JsonEntry>(e.Duplicate());
  EXPECT_EQ(Doc(*d), "[3.5,3]");
  EXPECT_TRUE(d->Value()->get_array()[1].is_int64());
  EXPECT_EQ(d->cost(), e.cost());
  d->Holder().get_object()["$"].get_array().clear();
  EXPECT_EQ(Doc(e), "[3.5,3]");
}

// Random documents written whole and read back through their fields, in sorted (disk) order
// and in walk order, give the same document and the same cost.
TEST(JsonEntryTest, FieldsRoundTrip) {
  // The fixed seed gives the same documents on each run, so a failing round can be repeated.
  std::mt19937_64 rng(11);
  std::function<json::Value(int)> gen = [&](int depth) -> json::Value {
    // Past depth 3 the modulus leaves only the four scalar cases, which ends the recursion.
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0:
        return json::Value(static_cast<int64_t>(rng() % 2000) - 1000);
      case 1:
        return json::Value(static_cast<double>(rng() % 1000) / 8.0);
      case 2:
        return json::Value(std::string(rng() % 3, "a<\"\xff"[rng() % 4]));
      case 3:
        return rng() % 2 ? json::Value(nullptr) : json::Value(rng() % 2 == 0);
      case 4: {
        json::Array a;
        for (int i = static_cast<int>(rng() % 13); i > 0; --i) a.push_back(gen(depth + 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Object o;
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
          // These keys contain characters that are also path syntax, such as dots, brackets and
          // quotes, so the names must escape them to be read back.
          o[std::string(1, "ab .$[\""[rng() % 7]) + std::to_string(rng() % 3)] = gen(depth + 1);
        }
        return json::Value(std::move(o));
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    // Going through text first turns integral floats such as 16 / 8.0 into integers. Without it
    // the rebuilt document would differ from `doc` in those numbers.
    const json::Value doc = *json::Parse(json::WriteCompact(gen(0)));
    Fields f;
    ValueToPathLeafCallback(doc, [&](std::string_view n, std::string_view v) {
      f.push_back({std::string(n), std::string(v)});
    });
    // Arrays reach 12 elements, so in sorted order "$[10]" can arrive before "$[2]". The array is
    // then padded first and filled later, and the cost must come out the same.
    for (Fields order : {Sorted(f), f}) {
      JsonEntry e;
      ASSERT_TRUE(e.setFieldValues(order).ok()) << json::WriteCompact(doc);
      ASSERT_EQ(*e.Value(), doc) << json::WriteCompact(doc);
      EXPECT_EQ(e.cost(), 17 + JsonValueSize(doc));
    }
  }
}

}  // namespace
}  // namespace kv::store
