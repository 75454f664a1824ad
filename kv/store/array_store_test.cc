/*
 * Drives ArrayStore against a real database object that writes to a recording disk, checking
 * results, key events and stored records. After each test the fixture verifies the memory
 * accounting, then reloads every array key from the disk and compares it with the one in memory. A
 * test that changes an array therefore also checks that the change was recorded, without asserting
 * it itself.
 */
#include "kv/store/array_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kv/errors/errors.h"
#include "kv/store/kind_test_disk.h"
#include "kv/store/memory_check_test.h"

namespace kv::store {
namespace {

using V = std::vector<std::string>;
using Opt = std::vector<std::optional<std::string>>;
using P = std::vector<std::pair<uint64_t, std::string>>;

class ArrayStoreTest : public ::testing::Test {
 protected:
  // The database takes the disk's address and the store takes the database, so the members must
  // stay declared in the order disk, db, as. The kind is registered here so it is known before any
  // test body runs.
  ArrayStoreTest() : db(&disk, nullptr, false, "t", Cfg()), as(db) { RegisterArrayEntryKind(); }
  void TearDown() override {
    testing::ExpectAccounted(db);
    // Storage rebuilds every resident array: indexes, values and cursor.
    db.ForEachKey([&](const std::string& key, std::string_view type, int64_t, auto) {
      // Returning true continues the walk, so keys of other types are passed over.
      if (type != "array") return true;
      auto& r = static_cast<ArrayEntry&>(*db.GetEntry(key).first);
      EntryPtr loaded = disk.Load(key);
      EXPECT_NE(loaded, nullptr) << key;
      // EXPECT_NE doesn't stop the test, so a missing stored entry has to be skipped here before
      // it is dereferenced.
      if (!loaded) return true;
      auto& l = static_cast<ArrayEntry&>(*loaded);
      EXPECT_EQ(Items(l), Items(r)) << key;
      EXPECT_EQ(l.cursor(), r.cursor()) << key;
      // The charge follows the resident array's own size (a reload may hold less spare
      // capacity than an array that grew and shrank).
      EXPECT_EQ(r.Value().ComputeMemSize(), r.Value().MemSize()) << key;
      return true;
    });
  }
  static Config Cfg() {
    Config c;
    // A small limit lets the tests trigger the size check with a string of just 101 characters.
    c.MaxValueSize = 100;
    c.SetDefaults();
    return c;
  }
  static V Items(const ArrayEntry& e) {
    V out;
    e.Value().Each([&](uint64_t i, std::string_view v) {
      out.push_back(std::to_string(i) + "=" + std::string(v));
      return true;
    });
    return out;
  }
  // A missing key gives an empty list, the same as an entry without values, so tests that care
  // about existence ask the database.
  V Items(const std::string& key) {
    auto e = db.GetEntry(key).first;
    return e ? Items(static_cast<ArrayEntry&>(*e)) : V{};
  }

  testing::RecordingDisk disk;
  RedisDB db;
  ArrayStore as;
};

TEST_F(ArrayStoreTest, InsertSeekAndTheTopOfTheRange) {
  auto r = as.Insert("k", V{"a", "b"});
  EXPECT_EQ(r.value, 1u);
  // One call reports both that the key was not found and that it was then created.
  EXPECT_EQ(r.events, kKeyMissed | kKeyCreated);
  EXPECT_EQ(as.Seek("k", 10).value, 1);
  EXPECT_EQ(as.Insert("k", V{"c", "d"}).value, 11u);
  EXPECT_EQ(as.Next("k").value.first, 11u);
  EXPECT_EQ(as.Seek("k", 0).value, 1);
  // After the seek to 0 the cursor is unset, so "z" overwrites "a" at index 0 rather than
  // following index 11.
  EXPECT_EQ(as.Insert("k", V{"z"}).value, 0u);
  EXPECT_EQ(as.Seek("none", 3).value, 0);
  EXPECT_FALSE(db.Exists("none"));
  ASSERT_EQ(as.Seek("k", ~uint64_t{0} - 1).value, 1);  // cursor 2^64 - 3
  // The value takes 2^64 - 2, the last usable index; the next insert has nowhere to go and is
  // refused.
  EXPECT_EQ(as.Insert("k", V{"top"}).value, ~uint64_t{0} - 1);
  EXPECT_EQ(as.Insert("k", V{"over"}).status.error().Message(), "ERR insert index overflow");
  // One past the highest index is 2^64 - 1, which still fits in 64 bits.
  EXPECT_EQ(as.MaxIndex("k").value, ~uint64_t{0});
  // A refused insert on a new key leaves no key behind.
  EXPECT_FALSE(as.Insert("n", V{std::string(101, 'x')}).ok());
  EXPECT_FALSE(db.Exists("n"));
}

TEST_F(ArrayStoreTest, RingsAndTheirRework) {
  EXPECT_EQ(as.Ring("r", 3, V{"a", "b", "c", "d"}).value, 0u);
  EXPECT_EQ(Items("r"), (V{"0=d", "1=b", "2=c"}));
  EXPECT_EQ(as.LastItems("r", 3, false).value, (Opt{"b", "c", "d"}));
  EXPECT_EQ(as.LastItems("r", 3, true).value, (Opt{"d", "c", "b"}));
  // A ring of five that wrapped (0 and 1 newest) re-sized to three keeps 4, 0, 1.
  ASSERT_TRUE(as.Ring("w", 5, V{"o2", "o3", "o4", "x", "y", "n0", "n1"}).ok());
  db.SetTTL("w", std::chrono::seconds(100));
  EXPECT_EQ(Items("w"), (V{"0=n0", "1=n1", "2=o4", "3=x", "4=y"}));
  EXPECT_EQ(as.Ring("w", 3, V{"next"}).value, 0u);
  // The rework lays y, n0, n1 on 0, 1, 2 with the cursor at 2. "next" then wraps to 0 and replaces
  // y, the oldest of the three.
  EXPECT_EQ(Items("w"), (V{"0=next", "1=n0", "2=n1"}));
  EXPECT_GT(db.GetTTL("w").first.count(), 0);  // the rework keeps the expiry
  EXPECT_EQ(as.Ring("w", 0, V{"x"}).status.error().Message(), "ERR index out of range");
}

TEST_F(ArrayStoreTest, SetsDeletesAndScans) {
  // The empty string at 9 counts as a set index, which also makes the maximum 10.
  EXPECT_EQ(as.MSet("k", P{{5, "x"}, {7, "y"}, {9, ""}}).value, 3);
  EXPECT_EQ(as.Count("k").value, 3u);
  EXPECT_EQ(as.MaxIndex("k").value, 10u);
  // Overwriting an index adds nothing, so the count returned is 0.
  EXPECT_EQ(as.MSet("k", P{{5, "x2"}}).value, 0);
  EXPECT_FALSE(as.MSet("k", P{{1, std::string(101, 'x')}}).ok());
  auto down = as.Scan("k", 10, 0, 2);
  ASSERT_EQ(down.value.size(), 2u);
  EXPECT_EQ(down.value[0].Index, 9u);
  EXPECT_EQ(down.value[1].Index, 7u);
  EXPECT_EQ(as.Scan("k", 0, 10, 0, [](std::string_view v) { return v == "y"; }).value.size(), 1u);
  // The walk visits 9, 8 and 7: an empty value, a hole and "y". An empty string and an unset index
  // stay distinguishable.
  EXPECT_EQ(as.LastItems("k", 3, true).value, (Opt{"", std::nullopt, "y"}));
  EXPECT_EQ(as.MDel("k", std::vector<uint64_t>{7, 7, 8}).value, 1);
  // Drains the records logged so far, so the check below sees only what DelRange writes.
  disk.Took();
  auto r = as.DelRange("k", 100, 0);
  // The bounds are given in reverse and still cover 5 and 9, the two indexes left after the MDel.
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(r.events, kKeyDeleted);
  EXPECT_EQ(disk.Took(), (V{"del"}));
  EXPECT_FALSE(db.Exists("k"));
  EXPECT_EQ(as.MGet("k", std::vector<uint64_t>{1, 2}).value, (Opt{std::nullopt, std::nullopt}));
}

TEST_F(ArrayStoreTest, LargeIndexesLeaveTheFlatDirectory) {
  // 8388607 is 2^23 - 1, the highest index that keeps the flat layout; 8388608 in the next step is
  // the first one beyond it.
  ASSERT_TRUE(as.MSet("k", P{{8388607, "flat"}}).ok());
  EXPECT_TRUE(static_cast<ArrayEntry&>(*db.GetEntry("k").first).Value().IsFlat());
  ASSERT_TRUE(as.MSet("k", P{{8388608, "super"}, {uint64_t{1} << 63, "high"}}).ok());
  EXPECT_FALSE(static_cast<ArrayEntry&>(*db.GetEntry("k").first).Value().IsFlat());
  EXPECT_EQ(as.MaxIndex("k").value, (uint64_t{1} << 63) + 1);
  EXPECT_EQ(as.MDel("k", std::vector<uint64_t>{uint64_t{1} << 63}).value, 1);
  // With the top value gone the maximum falls back to the next set index, 8388608, plus one.
  EXPECT_EQ(as.MaxIndex("k").value, 8388609u);
}

}  // namespace
}  // namespace kv::store
