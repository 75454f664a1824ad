/*
 * Checks paging and filtering of the key scan over a keyspace the fixture fills. One test follows
 * cursors until they run out and compares the joined pages with the sorted keys; the other looks
 * at single pages under expiry, type, glob and the visit limit. Fixture members are built anew for
 * each test, so no keys carry over.
 */
#include "kv/store/resident_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/store/test_kinds.h"

namespace kv::store {
namespace {

class ResidentKeysTest : public ::testing::Test {
 protected:
  ResidentKeysTest() : db(nullptr, nullptr, false, "rk", Config{}) {}
  void Put(const std::string& k, std::shared_ptr<Entry> e = nullptr) {
    db.setNewEntry(k, e ? e : std::make_shared<testing::TestString>("v"));
  }
  RedisDB db;
  // Holds a reference to db, so db must stay declared first: members are built in order and
  // destroyed in reverse.
  ResidentKeys keys{db};
};

TEST_F(ResidentKeysTest, PagesWalkInByteOrderAndResumeAtTheNextKey) {
  std::vector<std::string> all;
  for (int i = 0; i < 50; ++i) all.push_back("k" + std::to_string(1000 + i));
  // Stored in descending order, so ascending pages cannot come from insertion order.
  for (auto it = all.rbegin(); it != all.rend(); ++it) Put(*it);
  Put(libraryKey());
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    auto page = keys.ScanKeys(cursor, "", "", 7, false);
    ASSERT_FALSE(page.error);
    EXPECT_LE(page.keys.size(), 7u);
    seen.insert(seen.end(), page.keys.begin(), page.keys.end());
    cursor = page.next_cursor;
    ++pages;
  } while (!cursor.empty());
  EXPECT_EQ(seen, all);
  // Seven full pages give 49 keys and the eighth gives the last one.
  EXPECT_EQ(pages, 8);
  EXPECT_EQ(keys.Size(), 50);
}

TEST_F(ResidentKeysTest, FiltersCountAsVisited) {
  auto expired = std::make_shared<testing::TestString>("v");
  Put("a1");
  Put("b-expired", expired);
  // Modified ten seconds ago, expiring one step (50 ms) after that.
  expired->attributes().SetRaw(NowNanos() - 10'000'000'000, 1, 0);
  Put("c-list", std::make_shared<ListEntry>());
  Put("d2");
  auto page = keys.ScanKeys("", "", "", 10, true);
  EXPECT_EQ(page.keys,
            (std::vector<std::string>{"a1", "string", "c-list", "list", "d2", "string"}));
  EXPECT_TRUE(page.next_cursor.empty());
  page = keys.ScanKeys("", "", "list", 10, false);
  EXPECT_EQ(page.keys, std::vector<std::string>{"c-list"});
  page = keys.ScanKeys("b", "d*", "", 10, false);
  EXPECT_EQ(page.keys, std::vector<std::string>{"d2"});
  // A page stops after 1000 visited keys even when none matched.
  for (int i = 0; i < 1100; ++i) Put("m" + std::to_string(10000 + i));
  page = keys.ScanKeys("m", "nothing", "", 10, false);
  EXPECT_TRUE(page.keys.empty());
  // The page visits m10000 to m10999, so the cursor is the 1001st key.
  EXPECT_EQ(page.next_cursor, "m11000");
  // A glob that does not compile gives an empty page that ends the walk.
  page = keys.ScanKeys("", "[", "", 10, false);
  EXPECT_TRUE(page.keys.empty());
}

}  // namespace
}  // namespace kv::store
