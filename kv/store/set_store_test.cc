#include "kv/store/set_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kv/errors/errors.h"
#include "kv/store/kind_test_disk.h"
#include "kv/store/memory_check_test.h"
#include "kv/store/string_entry.h"

namespace kv::store {
namespace {

using shared::record::Field;
using V = std::vector<std::string>;

V Sorted(V v) {
  std::sort(v.begin(), v.end());
  return v;
}
V Sorted(const SetMembers& m) { return Sorted(V(m.begin(), m.end())); }

class SetStoreTest : public ::testing::Test {
 protected:
  SetStoreTest() : db(&disk, nullptr, false, "t", LimitConfig()), sets(db) {
    RegisterSetEntryKind();
    RegisterStringEntryKind();
  }
  void TearDown() override {
    testing::ExpectAccounted(db);
    // Storage rebuilds every resident set member for member.
    db.ForEachKey([&](const std::string& key, std::string_view type, int64_t, auto) {
      if (type != "set") return true;
      auto resident = sets.Members(key);
      EntryPtr loaded = disk.Load(key);
      EXPECT_NE(loaded, nullptr) << key;
      if (loaded) {
        EXPECT_EQ(Sorted(static_cast<SetEntry&>(*loaded).Value()), Sorted(resident.value)) << key;
      }
      return true;
    });
  }
  static Config LimitConfig() {
    Config c;
    c.MaxValueSize = 100;
    c.SetDefaults();
    return c;
  }
  void PutString(const std::string& key) {
    db.setNewEntry(key, std::make_shared<StringEntry>("text"));
    disk.Took();
  }
  void Put(const std::string& key, const V& members) {
    ASSERT_TRUE(sets.Add(key, members).ok());
    disk.Took();
  }

  testing::RecordingDisk disk;
  RedisDB db;
  SetStore sets;
};

// A member the set holds already has its record: only new members are written.
TEST_F(SetStoreTest, AddWritesOneEmptyRecordPerNewMember) {
  auto r = sets.Add("k", V{"a", "b", "a"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(r.events, kKeyMissed | kKeyCreated);
  EXPECT_EQ(disk.Took(), (V{"set a=", "set b=", "main"}));
  r = sets.Add("k", V{"a"});
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.events, 0);
  EXPECT_TRUE(disk.Took().empty());
  r = sets.Add("k", V{"b", "c"});
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(disk.Took(), (V{"set c="}));
  EXPECT_EQ(disk.MainOf("k").size(), 13u);  // type byte and header, no payload
  EXPECT_EQ(disk.MainOf("k")[0], 7);
}

// The main value of a stored set is its header alone: member changes write their members, and
// the newer header (the modification time a transaction's WATCH compares) is written when the
// key leaves memory.
TEST_F(SetStoreTest, MemberChangesLeaveTheStoredHeaderUntilTheKeyLeavesMemory) {
  Put("k", V{"a", "b"});
  std::shared_ptr<SetEntry> e = sets.Get("k").value;
  ASSERT_TRUE(sets.Add("k", V{"c"}).ok());
  ASSERT_EQ(sets.Remove("k", V{"a"}).value, 1);
  EXPECT_EQ(disk.Took(), (V{"set c=", "rm a"}));
  EXPECT_TRUE(e->header_behind());
  db.dropResident("k", e);
  EXPECT_EQ(disk.Took(), (V{"main"}));
  EntryPtr loaded = disk.Load("k");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Sorted(static_cast<SetEntry&>(*loaded).Value()), (V{"b", "c"}));
  EXPECT_EQ(loaded->attributes().ModTime(), e->attributes().ModTime());
}

TEST_F(SetStoreTest, MemoryCostFollowsTheFormula) {
  Put("k", V{"a", "bb", "ccc"});
  auto e = sets.Get("k").value;
  // 32 + 48 + 8 * ceil(1.65 * 3 / 8) + (1 + 16) + (2 + 16) + (3 + 16).
  EXPECT_EQ(e->MemoryCost(), 32 + 48 + 8 + 54);
}

TEST_F(SetStoreTest, SizeCheckComesBeforeTheKindCheck) {
  PutString("s");
  auto r = sets.Add("s", V{std::string(32769, 'x')});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status.error().Message().find("max single value size exceeded"), std::string::npos);
  EXPECT_TRUE(sets.Add("s", V{"a"}).status.error().Is(errors::kWrongType));
  EXPECT_TRUE(disk.Took().empty());
}

TEST_F(SetStoreTest, RemovingTheLastMemberDeletesTheKey) {
  Put("k", V{"a", "b"});
  auto r = sets.Remove("k", V{"a", "zz"});
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(disk.Took(), (V{"rm a", "rm zz"}));
  r = sets.Remove("k", V{"b"});
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.events, kKeyDeleted);
  EXPECT_EQ(disk.Took(), (V{"del"}));
  EXPECT_FALSE(db.Exists("k"));
  r = sets.Remove("k", V{"b"});
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.events, kKeyMissed);
}

TEST_F(SetStoreTest, PopTakesAtMostTheMembers) {
  Put("k", V{"a", "b", "c"});
  auto none = sets.PopRandomMembers("k", 0);
  EXPECT_TRUE(none.value.empty());
  EXPECT_TRUE(disk.Took().empty());
  auto one = sets.PopRandomMembers("k", 1);
  ASSERT_EQ(one.value.size(), 1u);
  EXPECT_EQ(disk.Took(), (V{"rm " + one.value[0]}));
  auto all = sets.PopRandomMembers("k", 10);
  EXPECT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.events, kKeyDeleted);
  EXPECT_EQ(disk.Took(), (V{"del"}));
}

TEST_F(SetStoreTest, MoveBetweenKeys) {
  Put("src", V{"a", "b"});
  PutString("str");
  // An absent member moves nothing and creates no destination.
  auto r = sets.Move("src", "dst", "zz");
  EXPECT_FALSE(r.value.moved);
  EXPECT_FALSE(db.Exists("dst"));
  // A destination of another kind is refused even for an absent member.
  EXPECT_TRUE(sets.Move("src", "str", "zz").status.error().Is(errors::kWrongType));
  r = sets.Move("src", "dst", "a");
  EXPECT_TRUE(r.value.moved);
  EXPECT_TRUE(IsKeyCreated(r.value.destination));
  EXPECT_EQ(disk.Took(), (V{"rm a", "set a=", "main"}));
  r = sets.Move("src", "dst", "b");
  EXPECT_TRUE(IsKeyDeleted(r.value.source));
  EXPECT_EQ(Sorted(sets.Members("dst").value), (V{"a", "b"}));
  // The only member moved onto its own key stays.
  Put("one", V{"m"});
  r = sets.Move("one", "one", "m");
  EXPECT_TRUE(r.value.moved);
  EXPECT_EQ(r.value.source, 0);
  EXPECT_EQ(sets.Members("one").value, (V{"m"}));
}

TEST_F(SetStoreTest, AlgebraAndCounting) {
  Put("abc", V{"a", "b", "c"});
  Put("a", V{"a"});
  Put("ab", V{"a", "b"});
  Put("bc", V{"b", "c"});
  PutString("str");
  // The intersection stops at an absent first key: a later key of another kind is not seen.
  auto i = sets.Intersection("absent", V{"str"});
  EXPECT_TRUE(i.ok());
  EXPECT_TRUE(i.value.empty());
  EXPECT_TRUE(sets.Union(V{"absent", "str"}).status.error().Is(errors::kWrongType));
  EXPECT_EQ(Sorted(sets.Intersection("abc", V{"ab", "bc"}).value), (V{"b"}));
  EXPECT_EQ(Sorted(sets.Diff("abc", V{"a", "absent"}).value), (V{"b", "c"}));
  EXPECT_EQ(Sorted(sets.Union(V{"a", "bc"}).value), (V{"a", "b", "c"}));
  EXPECT_EQ(sets.DiffCardinality("absent", V{"a"}, kNoExpiry).value, 0);
  EXPECT_TRUE(
      sets.DiffCardinality("absent", V{"str"}, kNoExpiry).status.error().Is(errors::kWrongType));
  EXPECT_EQ(sets.DiffCardinality("abc", V{"a"}, kNoExpiry).value, 2);
  EXPECT_EQ(sets.DiffCardinality("abc", V{"a"}, 1).value, 1);
  EXPECT_EQ(sets.UnionCardinality(V{"ab", "bc"}, kNoExpiry).value, 3);
  EXPECT_EQ(sets.UnionCardinality(V{"ab", "bc"}, 2).value, 2);
  EXPECT_EQ(sets.ApproxUnionCardinality(V{"ab", "bc"}, kNoExpiry).value, 3);
  EXPECT_EQ(sets.ApproxUnionCardinality(V{"ab", "bc"}, 2).value, 2);
}

TEST_F(SetStoreTest, DiffCardinalityAgreesAcrossBothStrategies) {
  V big, small;
  for (int i = 0; i < 60; ++i) big.push_back("m" + std::to_string(i));
  for (int i = 0; i < 30; i += 3) small.push_back("m" + std::to_string(i));
  Put("big", big);
  Put("small", small);
  // Few others against many members probe one scratch union; many others probe per member.
  EXPECT_EQ(sets.DiffCardinality("big", V{"small"}, kNoExpiry).value, 50);
  EXPECT_EQ(sets.DiffCardinality("small", V{"big"}, kNoExpiry).value, 0);
}

TEST_F(SetStoreTest, OverwriteReplacesAnyKindWhole) {
  PutString("d");
  db.SetTTL("d", std::chrono::seconds(100));
  disk.Took();
  SetMembers m{"x", "y"};
  EXPECT_EQ(sets.Overwrite("d", std::move(m)), 0);
  // A resident string is stored as its main value alone: the new main value overwrites it.
  V took = disk.Took();
  ASSERT_EQ(took.size(), 3u);
  EXPECT_EQ(took[0], "main");
  EXPECT_EQ(db.GetTTL("d").first, kMaxDuration);
  // A value with fields is deleted first, so that none of its fields stays on disk.
  EXPECT_EQ(sets.Overwrite("d", SetMembers{"z"}), 0);
  took = disk.Took();
  ASSERT_GE(took.size(), 3u);
  EXPECT_EQ(took[0], "del");
  EXPECT_EQ(sets.Overwrite("fresh", SetMembers{"z"}), kKeyCreated);
  EXPECT_EQ(disk.Took().front(), "del") << "a key not resident may be stored with fields";
}

TEST_F(SetStoreTest, ReplayedRecords) {
  SetEntry e;
  const Config& c = *db.config();
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldSet("k", "a", ""), c).ok());
  EXPECT_FALSE(e.applyFieldUpdate(Field::FieldSet("k", "b", "x"), c).ok());
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldSet("k", "a", "x"), c).ok());
  EXPECT_EQ(Sorted(e.Value()), (V{"a"}));
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldDelete("k", "a"), c).ok());
  EXPECT_TRUE(e.Value().empty());
  EXPECT_EQ(e.cost(), 0);
}

}  // namespace
}  // namespace kv::store
