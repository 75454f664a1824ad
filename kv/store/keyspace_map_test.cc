#include "kv/store/keyspace_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/eventually.h"
#include "kv/store/string_entry.h"

namespace kv::store {
namespace {

using namespace std::chrono_literals;

// Keys up to 47 bytes sit inline, longer ones on the heap; both forms keep every byte, survive
// copies and moves, and are found by any probe of the same bytes.
TEST(KeyspaceMapTest, InlineAndHeapKeysRoundTrip) {
  const std::vector<std::string> keys = {"",
                                         "k",
                                         std::string("a\0b", 3),
                                         std::string(46, 'i'),
                                         std::string(47, 'j'),
                                         std::string(48, 'h'),
                                         std::string(300, 'l') + std::string("\0z", 2)};
  for (const std::string& k : keys) {
    KeyText t(k);
    EXPECT_EQ(t.view(), k);
    EXPECT_EQ(t.inlined(), k.size() <= KeyText::kInline) << k.size();
    KeyText copy(t);
    KeyText moved(std::move(t));
    EXPECT_EQ(copy.view(), k);
    EXPECT_EQ(moved.view(), k);
    // The stored form's hash (kept for a heap key) is the probe's, under any map seed.
    for (uint64_t seed : {uint64_t{0}, uint64_t{0x9e3779b97f4a7c15}}) {
      const uint64_t probe = KeyTextHash{}(std::string_view(k), seed);
      EXPECT_EQ(KeyTextHash{}(copy, seed), probe) << k.size();
      EXPECT_EQ(KeyTextHash{}(moved, seed), probe) << k.size();
    }
    EXPECT_NE(KeyTextHash{}(copy, 1), KeyTextHash{}(copy, 2));
    copy = moved;
    moved = KeyText("other");
    EXPECT_EQ(copy.view(), k);
    EXPECT_EQ(moved.view(), "other");
  }

  KeyspaceMap m;
  for (size_t i = 0; i < keys.size(); ++i) {
    m.Store(keys[i], std::make_shared<StringEntry>(std::to_string(i)));
  }
  EXPECT_EQ(m.Size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EntryPtr e;
    ASSERT_TRUE(m.Load(std::string_view(keys[i]), &e)) << keys[i].size();
    EXPECT_EQ(static_cast<StringEntry&>(*e).Value(), std::to_string(i));
  }
  EXPECT_FALSE(m.Load(std::string(47, 'i'), nullptr));
  EXPECT_FALSE(m.Load(std::string(300, 'l') + "\0y", nullptr));

  std::set<std::string> walked;
  m.Range([&](std::string_view k, const EntryPtr&) {
    walked.emplace(k);
    return true;
  });
  EXPECT_EQ(walked, std::set<std::string>(keys.begin(), keys.end()));

  EXPECT_TRUE(m.LoadAndDelete(keys[6], nullptr));
  EXPECT_FALSE(m.LoadAndDelete(keys[6], nullptr));
  size_t gone = m.DeleteMatching(
      [](std::string_view k, const EntryPtr&) { return std::make_pair(k.size() > 40, false); });
  EXPECT_EQ(gone, 3u);
  EXPECT_EQ(m.Size(), 3u);
}

// Long keys that share a long prefix (as generated ids do) are found through the grows that
// move them by the hash they keep, and again in the new table a clear starts.
TEST(KeyspaceMapTest, LongKeysFoundThroughResizesAndClear) {
  const std::string prefix(140, 'p');
  constexpr int kKeys = 30000;
  KeyspaceMap m;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kKeys; ++i) {
      m.Store(prefix + std::to_string(i), std::make_shared<StringEntry>(std::to_string(round)));
    }
    ASSERT_EQ(m.Size(), static_cast<size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      EntryPtr e;
      ASSERT_TRUE(m.Load(prefix + std::to_string(i), &e)) << i;
      EXPECT_EQ(static_cast<StringEntry&>(*e).Value(), std::to_string(round));
    }
    EXPECT_FALSE(m.Load(prefix + std::to_string(kKeys), nullptr));
    for (int i = 0; i < kKeys; i += 2)
      ASSERT_TRUE(m.LoadAndDelete(prefix + std::to_string(i), nullptr));
    EXPECT_EQ(m.Size(), static_cast<size_t>(kKeys / 2));
    for (int i = 1; i < kKeys; i += 2)
      ASSERT_TRUE(m.Load(prefix + std::to_string(i), nullptr)) << i;
    m.Clear();
  }
}

// A large value deleted or replaced in the map is freed within moments, however few entries the
// thread retires after it (a small one waits for its thread's next few hundred retirements).
TEST(KeyspaceMapTest, LargeValuesLeaveTheMapPromptly) {
  KeyspaceMap m;
  for (const bool replace : {false, true}) {
    auto big = std::make_shared<StringEntry>(std::string(2 << 20, 'x'));
    std::weak_ptr<Entry> watch = big;
    m.Store("big", std::move(big));
    if (replace) {
      m.Store("big", std::make_shared<StringEntry>("small"));
    } else {
      ASSERT_TRUE(m.LoadAndDelete("big", nullptr));
    }
    EXPECT_TRUE(base::testing::Eventually([&] { return watch.expired(); }, 5s))
        << (replace ? "replaced" : "deleted");
  }
}

// Prefetches read buckets and entries without a lock while other threads grow the map through
// several table moves, replace values and delete keys (and the map shrinks as it empties): the
// map ends exactly as the writers left it. Run under the sanitizers, this guards the lock-free
// reads (a stale table or a retired entry must stay readable for the prefetch).
TEST(KeyspaceMapTest, PrefetchDuringResizesAndDeletesLeavesTheMapExact) {
  KeyspaceMap m;
  constexpr int kKeys = 20000;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("key:" + std::to_string(i));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      size_t at = static_cast<size_t>(r) * 7;
      while (!done.load(std::memory_order_relaxed)) {
        const size_t n = 1 + at % 20;  // past the 16 a prefetch looks at, too
        if (at + n > keys.size()) at = 0;
        m.Prefetch(std::span<const std::string>(keys).subspan(at, n));
        at += n;
      }
    });
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kKeys; ++i) m.Store(keys[i], std::make_shared<StringEntry>("a"));
    for (int i = 0; i < kKeys; i += 2) m.Store(keys[i], std::make_shared<StringEntry>("b"));
    for (int i = 0; i < kKeys; i += 3) EXPECT_TRUE(m.LoadAndDelete(keys[i], nullptr));
    if (round == 0) m.Clear();
  }
  done.store(true);
  for (auto& t : readers) t.join();
  size_t present = 0;
  for (int i = 0; i < kKeys; ++i) {
    EntryPtr e;
    const bool found = m.Load(keys[i], &e);
    EXPECT_EQ(found, i % 3 != 0) << i;
    if (!found) continue;
    ++present;
    EXPECT_EQ(static_cast<StringEntry&>(*e).Value(), i % 2 == 0 ? "b" : "a") << i;
  }
  EXPECT_EQ(m.Size(), present);
}

}  // namespace
}  // namespace kv::store
