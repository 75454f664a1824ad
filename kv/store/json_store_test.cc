/*
 * Tests run each JsonStore operation against a real RedisDB whose disk is a recording fake, and
 * check three things: the returned value or error text, the resident document, and the exact
 * records written or removed. Put and Took work as a pair: Put stores a document and drains the
 * record log, so the next Took shows what later operations did. When a test ends, the fixture also
 * reloads the JSON documents still in the database from the recorded storage and compares content
 * and cost, so tests that never look at records still cover them. The last test applies a long run
 * of pseudo-random operations under the same reload check.
 */
#include "kv/store/json_store.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kv/errors/errors.h"
#include "kv/store/kind_test_disk.h"
#include "kv/store/memory_check_test.h"
#include "kv/store/string_entry.h"
#include "kv/util/json/text.h"
#include "kv/util/json/writer.h"

namespace kv::store {
namespace {

namespace json = util::json;
using V = std::vector<std::string>;
using I = std::vector<int64_t>;

class JsonStoreTest : public ::testing::Test {
 protected:
  // RedisDB keeps a pointer to the disk and JsonStore a reference to the database, so the members
  // must stay declared in the order disk, db, js: they are built in that order and destroyed in
  // reverse. Both entry kinds are registered because one test puts a string entry beside the JSON
  // ones.
  JsonStoreTest() : db(&disk, nullptr, false, "t", LimitConfig()), js(db) {
    RegisterJsonEntryKind();
    RegisterStringEntryKind();
  }
  // Runs after every test of the fixture. The visitor returns true to go on to the next key, and
  // skips other kinds because ExpectReloads casts the entry to JsonEntry unchecked.
  void TearDown() override {
    testing::ExpectAccounted(db);
    db.ForEachKey([&](const std::string& key, std::string_view type, int64_t, auto) {
      if (type == "json") ExpectReloads(key);
      return true;
    });
  }
  // What storage holds for the key rebuilds the resident document and its charge.
  void ExpectReloads(const std::string& key) {
    auto resident = std::static_pointer_cast<JsonEntry>(db.GetEntry(key).first);
    ASSERT_NE(resident, nullptr) << key;
    EntryPtr loaded = disk.Load(key);
    ASSERT_NE(loaded, nullptr) << key;
    auto& l = static_cast<JsonEntry&>(*loaded);
    ASSERT_NE(l.Value(), nullptr) << key;
    // Whole floats come back as integers: compare through the stored text form.
    auto want = json::Parse(json::WriteCompact(*resident->Value()));
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(*l.Value(), *want) << key << ": " << json::WriteCompact(*l.Value());
    EXPECT_EQ(l.cost(), resident->cost()) << key;
    // Ties the charge to the document as it is now, so a cost that drifted during in-place changes
    // is caught even if the reloaded entry drifted alike.
    EXPECT_EQ(resident->cost(), 17 + JsonValueSize(*resident->Value())) << key;
  }
  static Config LimitConfig() {
    Config c;
    c.MaxValueSize = 1000;
    c.SetDefaults();
    return c;
  }
  // Replaces the whole document whatever the key held, which lets loops reuse one key. The ASSERT
  // leaves this helper only; the calling test runs on after a failure.
  void Put(const std::string& key, std::string_view doc) {
    auto r = js.Set(key, "$", doc, false, false, {});
    ASSERT_TRUE(r.ok()) << r.status.error();
    disk.Took();
  }
  // Passing no paths yields the bare document instead of a list of matches. Errors and a missing
  // key come back as text, so a failed comparison shows what happened.
  std::string Doc(const std::string& key) {
    std::vector<std::string> none;
    auto r = js.Get(key, none);
    if (!r.ok()) return r.status.error().Message();
    return r.value ? json::WriteCompact(*r.value) : "(none)";
  }
  std::string ErrOf(const OpStatus& st) { return st.ok() ? "" : st.error().Message(); }

  testing::RecordingDisk disk;
  RedisDB db;
  JsonStore js;
};

TEST_F(JsonStoreTest, SetConditionsAndTheRootRule) {
  // XX on a missing key is not an error: nothing is set, the key stays absent and the miss is
  // still reported as an event.
  auto r = js.Set("k", "$", "1", false, true, {});
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.events, kKeyMissed);
  EXPECT_FALSE(db.Exists("k"));
  r = js.Set("k", "$.a", "1", false, false, {});
  EXPECT_EQ(ErrOf(r.status), "ERR new objects must be created at the root");
  EXPECT_FALSE(db.Exists("k"));
  r = js.Set("k", "$", "{\"a\":1}", true, false, {});
  EXPECT_TRUE(r.value);
  EXPECT_EQ(r.events, kKeyMissed | kKeyCreated);
  // Each position has its own record. A container's record holds just its kind, here OBJ, and its
  // members follow separately.
  EXPECT_EQ(disk.Took(), (V{"main", "set $=OBJ", "set $.a=1"}));
  EXPECT_FALSE(js.Set("k", "$", "2", true, false, {}).value);
  EXPECT_TRUE(js.Set("k", "$.b", "2", true, false, {}).value);
  EXPECT_FALSE(js.Set("k", "$.c", "2", false, true, {}).value);
  EXPECT_EQ(Doc("k"), "{\"a\":1,\"b\":2}");
  // Errors before the walk change nothing.
  EXPECT_EQ(ErrOf(js.Set("k", "$.a", "{bad", false, false, {}).status).empty(), false);
  EXPECT_EQ(ErrOf(js.Set("k", "$.x.y", "1", false, false, {}).status),
            "can not follow further as 'x' does not exist");
  EXPECT_EQ(ErrOf(js.Set("k", "a", "1", false, false, {}).status),
            "the legacy path syntax is not supported. JSONPath must start with $");
  // The log was last drained after the key was created, so this one write is from the NX set of
  // $.b. The refused NX and XX sets and the three failing calls left no record.
  EXPECT_EQ(disk.Took(), (V{"main", "set $.b=2"}));
  EXPECT_EQ(Doc("k"), "{\"a\":1,\"b\":2}");
}

TEST_F(JsonStoreTest, ReplacingWritesOnlyTheTouchedRecords) {
  Put("k", "{\"a\":{\"b\":1},\"z\":[1,2]}");
  ASSERT_TRUE(js.Set("k", "$.a", "{\"c\":2}", false, false, {}).ok());
  // The old value's descendants are removed before the new value is written. $.a needs no removal
  // as its own record is overwritten, and the records of z are left alone.
  EXPECT_EQ(disk.Took(), (V{"main", "rm $.a.b", "set $.a=OBJ", "set $.a.c=2"}));
  // Every matched position gets its own copy.
  Put("m", "{\"x\":{},\"y\":{}}");
  ASSERT_TRUE(js.Set("m", "$.*", "{\"v\":1}", false, false, {}).ok());
  ASSERT_TRUE(js.Set("m", "$.x.v", "5", false, false, {}).ok());
  EXPECT_EQ(Doc("m"), "{\"x\":{\"v\":5},\"y\":{\"v\":1}}");
  // A descendant match below another match goes with the outer one.
  Put("n", "{\"a\":{\"a\":1}}");
  ASSERT_TRUE(js.Set("n", "$..a", "7", false, false, {}).ok());
  EXPECT_EQ(Doc("n"), "{\"a\":7}");
}

// The value added is shallow by itself, so the check has to count the depth of the position too.
// The path's 499 steps reach the innermost of 500 arrays; adding 20 levels there makes 520, which
// is refused, while the final two levels make 502 and pass.
TEST_F(JsonStoreTest, NoChangeNestsADocumentTooDeeply) {
  Put("k", std::string(500, '[') + std::string(500, ']'));
  std::string deep = "$";
  for (int i = 0; i < 499; ++i) deep += "[0]";
  const std::string v20 = std::string(20, '[') + std::string(20, ']');
  const std::string want(json::kErrTooDeep);
  EXPECT_EQ(ErrOf(js.ArrAppend("k", deep, V{v20}, {}).status), want);
  ASSERT_TRUE(js.ArrAppend("k", deep, V{"1"}, {}).ok());
  EXPECT_EQ(ErrOf(js.Set("k", deep + "[0]", v20, false, false, {}).status), want);
  EXPECT_EQ(ErrOf(js.Merge("k", deep + "[0]", v20, {}).status), want);
  EXPECT_TRUE(js.Set("k", deep + "[0]", "[[]]", false, false, {}).ok());
}

TEST_F(JsonStoreTest, GetShapes) {
  Put("k", "{\"a\":[1,2],\"b\":\"s\"}");
  auto one = js.Get("k", V{"$.a[0]"});
  EXPECT_EQ(json::WriteCompact(*one.value), "[1]");
  EXPECT_EQ(json::WriteCompact(*js.Get("k", V{"$.none"}).value), "[]");
  // The result is an object keyed by path text, so a path given twice yields one member.
  auto two = js.Get("k", V{"$.b", "$.b"});
  EXPECT_EQ(json::WriteCompact(*two.value), "{\"$.b\":[\"s\"]}");
  // The key is looked up before the path is parsed, so an invalid path on a missing key is
  // reported as a plain miss.
  auto miss = js.Get("nope", V{"bad path"});
  EXPECT_TRUE(miss.ok());
  EXPECT_FALSE(miss.value.has_value());
  EXPECT_EQ(miss.events, kKeyMissed);
  db.setNewEntry("str", std::make_shared<StringEntry>("x"));
  EXPECT_EQ(ErrOf(js.Get("str", V{}).status), errors::kWrongType.Message());
  EXPECT_EQ(ErrOf(js.Set("str", "$", "1", false, false, {}).status), errors::kWrongType.Message());
}

TEST_F(JsonStoreTest, DeleteForms) {
  struct Case {
    const char* doc;
    const char* path;
    int64_t count;
    const char* after;
  };
  // Each row gives the document, the path, the number removed and the document left. A repeated
  // index counts once and one past the end is ignored, so [0,0,5] removes one element. A slice
  // with step 0 selects nothing, and a path through a missing member removes 0 without an error,
  // where Set would fail.
  const Case cases[] = {
      {"{\"arr\":[10,20,30]}", "$.arr[1]", 1, "{\"arr\":[10,30]}"},
      {"{\"arr\":[10,20,30]}", "$.arr[-1]", 1, "{\"arr\":[10,20]}"},
      {"{\"arr\":[1,2]}", "$.arr[0,0,5]", 1, "{\"arr\":[2]}"},
      {"{\"a\":1,\"b\":2}", "$.*", 2, "{}"},
      {"[1,2,3]", "$.*", 3, "[]"},
      {"{\"arr\":[1,2,3,4]}", "$.arr[0:2]", 2, "{\"arr\":[3,4]}"},
      {"{\"arr\":[1,2,3]}", "$.arr[0:3:0]", 0, "{\"arr\":[1,2,3]}"},
      // Negative slice bounds count from the end, the end excluded.
      {"{\"a\":[0,1,2,3,4]}", "$.a[-2:4]", 1, "{\"a\":[0,1,2,4]}"},
      {"{\"a\":1}", "$.b", 0, "{\"a\":1}"},
      {"{\"a\":1}", "$.x.y", 0, "{\"a\":1}"},
      {"{\"a\":[{\"x\":1},{\"x\":2},3]}", "$.a[?(@.x > 1)]", 1, "{\"a\":[{\"x\":1},3]}"},
      {"{\"o\":{\"p\":1,\"q\":2}}", "$.o['p','z']", 1, "{\"o\":{\"q\":2}}"},
      {"{\"x\":{\"a\":1},\"y\":{\"a\":2}}", "$..a", 2, "{\"x\":{},\"y\":{}}"},
  };
  for (const Case& c : cases) {
    Put("k", c.doc);
    auto r = js.Del("k", c.path, {});
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r.value, c.count) << c.doc << " " << c.path;
    EXPECT_EQ(Doc("k"), c.after) << c.doc << " " << c.path;
    // Checked inside the loop because the next Put replaces this document before TearDown could
    // see it.
    ExpectReloads("k");
  }
  Put("k", "{\"arr\":[10,20,30]}");
  js.Del("k", "$.arr[1]", {});
  // Elements after the removed one move down: 30 is rewritten at index 1, the now unused last
  // index is removed, and index 0 is not touched.
  EXPECT_EQ(disk.Took(), (V{"main", "rm $.arr[2]", "set $.arr[1]=30"}));
  auto gone = js.Del("k", "$", {});
  EXPECT_EQ(gone.value, 1);
  EXPECT_FALSE(db.Exists("k"));
  EXPECT_EQ(disk.Took(), (V{"del"}));
  EXPECT_EQ(js.Del("k", "$", {}).value, 0);
}

TEST_F(JsonStoreTest, ArrayOperations) {
  Put("k", "[\"a\",\"b\",\"c\"]");
  auto r = js.ArrInsert("k", "$", 1, V{"\"x\""}, {});
  EXPECT_EQ(r.value, I{4});
  // Inserting at 1 shifts b and c, so indexes 1 to 3 are rewritten and index 0 keeps its record.
  EXPECT_EQ(disk.Took(), (V{"main", "set $[1]=\"x\"", "set $[2]=\"b\"", "set $[3]=\"c\""}));
  EXPECT_EQ(ErrOf(js.ArrInsert("k", "$", 5, V{"1"}, {}).status), "ERR index out of range");
  EXPECT_EQ(ErrOf(js.ArrInsert("k", "$", -5, V{"1"}, {}).status), "ERR index out of range");
  // A negative index counts from the end: with 4 elements, -1 means 3, so the value lands before
  // the last element.
  EXPECT_EQ(js.ArrInsert("k", "$", -1, V{"0"}, {}).value, I{5});
  EXPECT_EQ(Doc("k"), "[\"a\",\"x\",\"b\",0,\"c\"]");
  Put("a", "{\"a\":[0]}");
  EXPECT_EQ(js.ArrAppend("a", "$.a", V{"1", "2"}, {}).value, I{3});
  EXPECT_EQ(disk.Took(), (V{"main", "set $.a[1]=1", "set $.a[2]=2"}));
  // A missing last member gives one result of -2, whereas the path below that breaks off earlier
  // gives an empty list.
  EXPECT_EQ(js.ArrAppend("a", "$.b", V{"1"}, {}).value, I{-2});
  EXPECT_EQ(js.ArrLen("a", "$.a").value, I{3});
  EXPECT_EQ(js.ArrLen("a", "$.x.y").value, I{});
  EXPECT_EQ(ErrOf(js.ArrLen("none", "$").status), "ERR no such key");

  Put("p", "[\"x\",{\"k\":[1]},\"y\"]");
  auto p = js.ArrPop("p", "$", 1, {});
  ASSERT_EQ(p.value.size(), 1u);
  EXPECT_EQ(*p.value[0], "{\"k\":[1]}");
  // The last index goes first, then the popped object's nested records from the deepest up, and
  // then y takes over index 1.
  EXPECT_EQ(disk.Took(), (V{"main", "rm $[2]", "rm $[1].k[0]", "rm $[1].k", "set $[1]=\"y\""}));
  // Two elements remain, and an index past the end pops the last one.
  EXPECT_EQ(*js.ArrPop("p", "$", 10, {}).value[0], "\"y\"");
  Put("e", "[]");
  EXPECT_FALSE(js.ArrPop("e", "$", -1, {}).value[0].has_value());

  struct Trim {
    int64_t start, stop, len;
    const char* after;
  };
  // Both bounds are inclusive, so 1 to 1 keeps one element. A start after the stop empties the
  // array, a stop of 99 is cut to the end, and -2 to -1 means 1 to 2 here.
  for (const Trim& t : {Trim{1, 1, 1, "[\"b\"]"}, Trim{2, 1, 0, "[]"},
                        Trim{0, 99, 3, "[\"a\",\"b\",\"c\"]"}, Trim{-2, -1, 2, "[\"b\",\"c\"]"}}) {
    Put("t", "[\"a\",\"b\",\"c\"]");
    EXPECT_EQ(js.ArrTrim("t", "$", t.start, t.stop, {}).value, I{t.len});
    EXPECT_EQ(Doc("t"), t.after);
    ExpectReloads("t");
  }

  Put("i", "[1.0,1,2,3]");
  // Integer 1 does not match the float 1.0 at index 0, so the answer is 1. A stop of 0 means up to
  // the end; otherwise index 1 would be out of reach.
  EXPECT_EQ(js.ArrIndex("i", "$", "1", 0, 0).value, I{1});
  EXPECT_EQ(js.ArrIndex("i", "$", "1.0", 0, 0).value, I{0});
  EXPECT_EQ(js.ArrIndex("i", "$", "3", 0, 2).value, I{-1});
  // A start past the end is pulled back to the last element, index 3, which matches.
  EXPECT_EQ(js.ArrIndex("i", "$", "3", 5, 0).value, I{3});
}

TEST_F(JsonStoreTest, NumbersStringsBooleansAndClear) {
  Put("k", "{\"n\":1,\"f\":1.5,\"s\":\"ab\",\"b\":true,\"big\":9223372036854775807}");
  auto n = js.NumIncrBy("k", "$.n", "1", {});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(
      json::WriteCompact(json::Value(json::Array(n.value.values.begin(), n.value.values.end()))),
      "[2]");
  EXPECT_EQ(disk.Took(), (V{"main", "set $.n=2"}));
  EXPECT_EQ(json::WriteCompact(js.NumMultBy("k", "$.f", "2", {}).value.values[0]), "3");
  // The member holds the largest int64, so adding 1 is refused rather than turned into a float.
  EXPECT_EQ(ErrOf(js.NumIncrBy("k", "$.big", "1", {}).status),
            "ERR increment or decrement would overflow");
  EXPECT_EQ(ErrOf(js.NumIncrBy("k", "$.n", "x", {}).status),
            "ERR value is not an integer or out of range");
  EXPECT_TRUE(js.NumIncrBy("k", "$.s", "1", {}).value.values[0].is_null());
  disk.Took();

  // The operand is JSON text, quotes included, which is why a bare 1 is refused further down. The
  // stored record escapes the < character, yet the length counts it as one: ab plus <c is 4.
  EXPECT_EQ(js.StrAppend("k", "$.s", "\"<c\"", {}).value, I{4});
  EXPECT_EQ(disk.Took(), (V{"main", "set $.s=\"ab\\u003cc\""}));
  EXPECT_EQ(js.StrLen("k", "$.s").value, I{4});
  EXPECT_EQ(js.StrLen("k", "$.n").value, I{-2});
  EXPECT_EQ(ErrOf(js.StrAppend("k", "$.s", "1", {}).status),
            "WRONGTYPE wrong type of path value - expected string but found 1");

  EXPECT_EQ(js.Toggle("k", "$.b", {}).value, I{0});
  EXPECT_EQ(js.Toggle("k", "$.n", {}).value, I{-2});
  auto types = js.Type("k", "$.*");
  EXPECT_EQ(types.value->size(), 5u);
  EXPECT_EQ(*js.Type("k", "$.f").value, V{"integer"});  // 3.0 is whole
  EXPECT_FALSE(js.Type("none", "$").value.has_value());

  Put("c", "{\"a\":[1,2],\"o\":{\"x\":1},\"n\":5,\"z\":0,\"s\":\"t\"}");
  // The array, the object and the number 5 count. The 0 is already cleared and the string is not a
  // kind Clear changes.
  EXPECT_EQ(js.Clear("c", "$.*", {}).value, 3);
  EXPECT_EQ(json::Parse(Doc("c")).value(),
            json::Parse("{\"a\":[],\"o\":{},\"n\":0,\"z\":0,\"s\":\"t\"}").value());
  EXPECT_EQ(js.ObjLen("c", "$.o").value, I{0});
  EXPECT_EQ(js.ObjLen("c", "$.a").value, I{-2});
}

TEST_F(JsonStoreTest, MergeAndMemory) {
  Put("k", "{\"a\":1,\"b\":2}");
  EXPECT_TRUE(js.Merge("k", "$", "{\"a\":null,\"c\":{\"d\":1}}", {}).value);
  EXPECT_EQ(json::Parse(Doc("k")).value(), json::Parse("{\"b\":2,\"c\":{\"d\":1}}").value());
  // A null in a patch removes a member of an existing document, but when the merge creates the key
  // the patch is stored as it stands, null included.
  EXPECT_TRUE(js.Merge("m", "$", "{\"a\":null}", {}).value);
  EXPECT_EQ(Doc("m"), "{\"a\":null}");
  Put("d", "{\"a\":[1,2]}");
  auto mem = js.DebugMemory("d", "$");
  EXPECT_EQ(mem.value->at(0), 81);
}

// Random changes at random positions: after each one, storage rebuilds the same document and
// charge (checked at the end of each round and by TearDown).
TEST_F(JsonStoreTest, RandomChangesReplayToTheSameDocument) {
  // The fixed seed and the plain modulo draws repeat the same sequence on each run, so a failing
  // round can be reproduced.
  std::mt19937 rng(41);
  const char* paths[] = {"$",     "$.a",      "$.a[0]",       "$.a[-1]", "$.b",
                         "$.b.c", "$..c",     "$.*",          "$.a[*]",  "$.a[0:2]",
                         "$.b.*", "$.a[0,1]", "$.b['c','d']", "$..[0]"};
  const char* values[] = {"1",    "2.5",  "\"s<&>\"", "[1,[2,3]]", "{\"c\":[1],\"d\":{}}",
                          "true", "null", "[]",       "{}",        "1000000.0"};
  Put("k", "{\"a\":[1,2,3],\"b\":{\"c\":[4,{\"c\":5}]}}");
  for (int round = 0; round < 400; ++round) {
    const std::string p = paths[rng() % std::size(paths)];
    const std::string v = values[rng() % std::size(values)];
    // Results are ignored on purpose: many pairs of path and operation do not fit and return
    // errors, and after those the storage must still match the document.
    switch (rng() % 9) {
      case 0:
        js.Set("k", p, v, false, false, {});
        break;
      case 1:
        js.Del("k", p, {});
        break;
      case 2:
        js.ArrAppend("k", p, V{v, "7"}, {});
        break;
      case 3:
        // The cast comes before the subtraction so that the index can go negative; it ranges from
        // -2 to 2.
        js.ArrInsert("k", p, static_cast<int64_t>(rng() % 5) - 2, V{v}, {});
        break;
      case 4:
        js.ArrPop("k", p, static_cast<int64_t>(rng() % 5) - 2, {});
        break;
      case 5:
        js.ArrTrim("k", p, static_cast<int64_t>(rng() % 4) - 1, 2, {});
        break;
      case 6:
        js.Merge("k", p, v, {});
        break;
      case 7:
        js.Clear("k", p, {});
        break;
      case 8:
        js.NumIncrBy("k", p, "3", {});
        break;
    }
    // Deleting the root removes the key, so the document is put back to give the reload check and
    // later rounds something to work on.
    if (!db.Exists("k")) Put("k", "{\"a\":[1,2,3],\"b\":{\"c\":[4,{\"c\":5}]}}");
    ExpectReloads("k");
    // Stops at the first bad round, since later rounds would build on a state already known to
    // differ.
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round << " path " << p << " value " << v;
      return;
    }
  }
}

}  // namespace
}  // namespace kv::store
