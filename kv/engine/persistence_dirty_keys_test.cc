#include "kv/engine/persistence_dirty_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::engine {
namespace {

// Keys kept in place and keys kept apart (longer than MarkKey::kInline, a key as long as the
// limit and one byte past it, the empty key, keys that differ in their last byte only): each
// keeps its own mark through growth of the maps, drops and purges.
TEST(DirtyKeysTest, KeysOfEveryLengthKeepTheirOwnMarks) {
  DirtyKeys d;
  std::vector<std::string> keys = {"",
                                   "a",
                                   std::string(MarkKey::kInline, 'x'),
                                   std::string(MarkKey::kInline + 1, 'x'),
                                   std::string(MarkKey::kInline - 1, 'x') + "y",
                                   std::string(MarkKey::kInline, 'x') + "y",
                                   std::string(1000, 'z'),
                                   std::string("nul\0inside", 10)};
  for (int i = 0; i < 3000; ++i)
    keys.push_back("key:" + std::string(i % 40, '0') + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) d.Mark(keys[i], 2 * i + 2, i % 3 == 0);
  ASSERT_EQ(d.Size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto m = d.Find(keys[i]);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->sequence, 2 * i + 2) << i;
    EXPECT_EQ(m->deleted, i % 3 == 0) << i;
  }
  EXPECT_FALSE(d.Find(std::string(MarkKey::kInline + 2, 'x')));
  EXPECT_FALSE(d.Find("nul"));
  // A newer mark replaces the flag too; an older one is ignored.
  d.Mark(keys[4], 1, true);
  EXPECT_FALSE(d.Find(keys[4])->deleted);
  d.Mark(keys[4], 1u << 20, true);
  EXPECT_EQ(d.Find(keys[4])->sequence, 1u << 20);
  EXPECT_TRUE(d.Find(keys[4])->deleted);
  d.DropIf(keys[6], 14);
  EXPECT_FALSE(d.Find(keys[6]));
  // Half the marks are written: the purge keeps the others, the long keys among them.
  d.Purge(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool kept = 2 * i + 2 > keys.size() || i == 4;
    EXPECT_EQ(d.Find(keys[i]).has_value(), kept) << i;
  }
  d.Purge(uint64_t{1} << 40);
  EXPECT_EQ(d.Size(), 0u);
  for (const std::string& k : keys) d.Mark(k, 7, false);
  d.Clear();
  EXPECT_EQ(d.Size(), 0u);
  EXPECT_FALSE(d.Find(keys[7]));
}

}  // namespace
}  // namespace kv::engine
