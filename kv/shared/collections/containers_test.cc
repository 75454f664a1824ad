/*
 * Exercises Deque on one thread, then SyncList and SyncMap both alone and with writer threads.
 * Steps build on each other, so an expected length or position depends on the calls before it.
 * Threaded totals are checked after the joins, when they are fixed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kv/shared/collections/deque.h"
#include "kv/shared/collections/sync_list.h"
#include "kv/shared/collections/sync_map.h"

namespace kv::shared::collections {
namespace {

struct Item {
  std::string value;
  int64_t score = 0;
  friend std::ostream& operator<<(std::ostream& os, const Item& i) {
    return os << "{" << i.value << " " << i.score << "}";
  }
};

TEST(DequeTest, CheckedAccessAndPositions) {
  Deque<int> d;
  EXPECT_EQ(d.String(), "[]");
  EXPECT_EQ(d.TryFront(), std::make_pair(0, false));
  EXPECT_EQ(d.TryPopBack(), std::make_pair(0, false));
  int calls = 0;
  // The comparator would report a match if called, so -1 and zero calls show that an empty queue
  // skips it.
  EXPECT_EQ(d.Find([&](int) { return ++calls, 0; }), -1);
  EXPECT_EQ(calls, 0);
  // Wrap around the ring: push at both ends past the initial capacity.
  for (int i = 0; i < 40; ++i) d.PushBack(i);
  // The forty pushes grew the ring to 64 slots with the head at slot 0, so the first front push
  // wraps to slot 63.
  for (int i = 1; i <= 10; ++i) d.PushFront(-i);
  ASSERT_EQ(d.Len(), 50u);
  EXPECT_EQ(d.TryAt(0), std::make_pair(-10, true));
  EXPECT_EQ(d.TryAt(49), std::make_pair(39, true));
  for (int64_t bad : {int64_t{-1}, int64_t{50}}) {
    EXPECT_FALSE(d.TryAt(bad).second);
    EXPECT_FALSE(d.TryRemove(bad).second);
    EXPECT_FALSE(d.TrySet(bad, 7));
  }
  // Insertion accepts one position more than access does: with 50 elements, 50 appends while 51 is
  // refused.
  EXPECT_FALSE(d.TryInsert(51, 1));
  EXPECT_FALSE(d.TryInsert(-1, 1));
  EXPECT_TRUE(d.TryInsert(50, 100));  // appends
  EXPECT_EQ(d.TryBack(), std::make_pair(100, true));
  // Position 3 lies in the front half, so the head side shifts; 45 lies in the back half, so the
  // tail side does.
  EXPECT_TRUE(d.TryInsert(3, 555));
  EXPECT_TRUE(d.TryInsert(45, 777));
  EXPECT_EQ(d.At(3), 555);
  EXPECT_EQ(d.At(45), 777);
  EXPECT_EQ(d.TryRemove(3), std::make_pair(555, true));
  EXPECT_EQ(d.TryRemove(44), std::make_pair(777, true));
  std::vector<int> seen;
  d.ForEach([&](int x) { seen.push_back(x); });
  std::vector<int> want;
  for (int i = -10; i < 0; ++i) want.push_back(i);
  for (int i = 0; i < 40; ++i) want.push_back(i);
  want.push_back(100);
  EXPECT_EQ(seen, want);
  // Find on the sorted queue.
  EXPECT_EQ(d.Find([](int x) { return 17 < x ? -1 : (17 > x ? 1 : 0); }), 27);
  EXPECT_EQ(d.Find([](int x) { return 1000 < x ? -1 : (1000 > x ? 1 : 0); }), -1);
  // Popping to empty also shrinks the ring: 64 slots become 32 at 16 elements, then 16 at 8.
  while (d.TryPopFront().second) {
  }
  EXPECT_TRUE(d.Empty());

  Deque<Item> items;
  items.PushBack({"a", 1});
  items.PushBack({"b", 2});
  EXPECT_EQ(items.String(), "[{a 1},{b 2}]");
}

TEST(SyncListTest, DrainsAboveThreshold) {
  SyncList<int> l;
  std::vector<int> dest = {-1};
  l.Add(1);
  EXPECT_EQ(l.RemoveAllInto(dest, 0), (std::vector<int>{-1, 1}));
  EXPECT_EQ(l.Size(), 0u);
  for (int i = 0; i < 200; ++i) l.Add(i);
  std::vector<int> untouched;
  // The threshold is strict: 200 items are not more than 200, so they stay and count towards the
  // final total.
  EXPECT_TRUE(l.RemoveAllInto(untouched, 200).empty());
  EXPECT_EQ(l.Size(), 200u);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) l.Add(i);
    });
  }
  std::vector<int> all;
  // These drains race with the writers; the one after the joins collects the rest, giving 200 + 4
  // * 1000 = 4200.
  for (int i = 0; i < 100; ++i) l.RemoveAllInto(all, 0);
  for (auto& t : ts) t.join();
  l.RemoveAllInto(all, 0);
  EXPECT_EQ(all.size(), 4200u);
}

TEST(SyncMapTest, SingleKeyOperations) {
  SyncMap<std::string, int> m;
  EXPECT_EQ(m.GetOrPut("a", 1), std::make_pair(1, false));
  EXPECT_EQ(m.GetOrPut("a", 2), std::make_pair(1, true));
  EXPECT_EQ(m.Swap("b", 5), std::make_pair(0, false));
  EXPECT_EQ(m.Swap("b", 6), std::make_pair(5, true));
  EXPECT_FALSE(m.CompareAndSwap("b", 5, 9));
  EXPECT_TRUE(m.CompareAndSwap("b", 6, 9));
  EXPECT_FALSE(m.CompareAndRemove("b", 6));
  EXPECT_TRUE(m.CompareAndRemove("b", 9));
  m.Put("c", 3);
  m.Put("d", 3);
  EXPECT_EQ(m.Len(), 3u);
  // Both c and d hold 3, but one call removes just one; which one depends on the walk.
  m.RemoveValue(3);
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(m.GetAndRemove("a"), std::make_pair(1, true));
  EXPECT_EQ(m.GetAndRemove("a"), std::make_pair(0, false));
  EXPECT_EQ(m.Keys().size(), 1u);
  m.Clear();
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Get("c"), std::make_pair(0, false));
}

TEST(SyncMapTest, EqualityKinds) {
  // Plain equality for the conditional operations, deep equality for RemoveValue.
  SyncMap<std::string, std::shared_ptr<int>> m;
  auto a = std::make_shared<int>(7);
  auto twin = std::make_shared<int>(7);
  m.Put("k", a);
  // twin points to an equal 7 but is another object, so == on the handles fails.
  EXPECT_FALSE(m.CompareAndSwap("k", twin, std::make_shared<int>(1)));
  EXPECT_FALSE(m.CompareAndRemove("k", twin));
  EXPECT_FALSE(m.CompareAndSwap("absent", a, a));
  EXPECT_FALSE(m.Contains("absent"));
  m.Put("k2", std::make_shared<int>(7));
  // Matches by pointee, so twin removes either k or k2 though it is stored under neither.
  m.RemoveValue(twin);
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_TRUE(m.CompareAndRemove(m.Keys()[0], m.Values()[0]));
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_TRUE(m.ToMap().empty());
}

TEST(SyncMapTest, ConcurrentCounters) {
  SyncMap<std::string, std::shared_ptr<std::atomic<int64_t>>> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Threads racing on a new key must all get the one stored counter, or increments would be
        // missing from the total.
        auto [c, loaded] =
            m.GetOrPut("u" + std::to_string(i % 50), std::make_shared<std::atomic<int64_t>>(0));
        c->fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  int64_t total = 0;
  m.ForEach([&](const std::string&, const std::shared_ptr<std::atomic<int64_t>>& c) {
    total += c->load();
    return true;
  });
  EXPECT_EQ(m.Len(), 50u);
  EXPECT_EQ(total, 8000);
}

}  // namespace
}  // namespace kv::shared::collections
