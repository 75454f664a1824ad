#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/util/collections/set.h"
#include "service/util/collections/sync_map.h"
#include "service/util/collections/sync_set.h"

namespace zolvex::util::collections {
namespace {

using ::testing::AnyOf;
using ::testing::UnorderedElementsAre;

TEST(SetTest, Basics) {
  Set<std::string> s;
  EXPECT_EQ(s.String(), "set[]");
  EXPECT_TRUE(s.Empty());
  s.Add("a");
  s.Add("a");
  EXPECT_EQ(s.String(), "set[a]");
  s.AddMany({"b", "c"});
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_THAT(s.String(), AnyOf("set[a,b,c]", "set[a,c,b]", "set[b,a,c]", "set[b,c,a]",
                                "set[c,a,b]", "set[c,b,a]"));
  EXPECT_TRUE(s.ContainsAll(Set<std::string>()));
  EXPECT_TRUE(s.ContainsAll(Set<std::string>{"a", "c"}));
  EXPECT_FALSE(s.ContainsAll(Set<std::string>{"a", "z"}));
  Set<std::string> copy = s.Clone();
  s.RemoveAll(Set<std::string>{"a", "z"});
  s.Remove("absent");
  EXPECT_THAT(s.ToArray(), UnorderedElementsAre("b", "c"));
  EXPECT_EQ(copy.Len(), 3u);
  copy.Clear();
  EXPECT_TRUE(copy.Empty());
}

TEST(SyncSetTest, Basics) {
  SyncSet<std::string> s;
  EXPECT_EQ(s.String(), "syncSet[]");
  EXPECT_TRUE(s.Add("a"));
  EXPECT_FALSE(s.Add("a"));
  EXPECT_EQ(s.String(), "syncSet[a]");
  EXPECT_FALSE(s.Remove("absent"));
  EXPECT_TRUE(s.ContainsAll(Set<std::string>()));
  s.AddAll(Set<std::string>{"b", "c"});
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_TRUE(s.ContainsAll(Set<std::string>{"a", "b"}));
  EXPECT_THAT(s.ToArray(), UnorderedElementsAre("a", "b", "c"));
  EXPECT_EQ(s.ToSet().Len(), 3u);
  s.RemoveAll(Set<std::string>{"a"});
  EXPECT_TRUE(s.Remove("b"));
  EXPECT_EQ(s.String(), "syncSet[c]");
  s.Clear();
  EXPECT_EQ(s.Len(), 0u);
}

TEST(SyncMapTest, AtomicOperations) {
  SyncMap<std::string, int> m;
  EXPECT_EQ(m.GetOrPut("k", 1), std::make_pair(1, false));
  EXPECT_EQ(m.GetOrPut("k", 2), std::make_pair(1, true));
  EXPECT_EQ(m.Swap("s", 5), std::make_pair(0, false));
  EXPECT_TRUE(m.Contains("s"));
  EXPECT_EQ(m.Swap("s", 6), std::make_pair(5, true));
  EXPECT_FALSE(m.CompareAndRemove("s", 5));
  EXPECT_EQ(m.Get("s"), std::make_pair(6, true));
  EXPECT_FALSE(m.CompareAndSwap("s", 5, 7));
  EXPECT_TRUE(m.CompareAndSwap("s", 6, 7));
  EXPECT_FALSE(m.CompareAndSwap("absent", 0, 1));
  EXPECT_FALSE(m.Contains("absent"));
  EXPECT_TRUE(m.CompareAndRemove("s", 7));
  EXPECT_EQ(m.Get("s"), std::make_pair(0, false));
  EXPECT_EQ(m.GetAndRemove("k"), std::make_pair(1, true));
  EXPECT_EQ(m.GetAndRemove("k"), std::make_pair(0, false));
  m.Remove("absent");
  EXPECT_EQ(m.Len(), 0u);
}

TEST(SyncMapTest, RemoveValueRemovesExactlyOneDeeplyEqual) {
  SyncMap<std::string, std::shared_ptr<std::string>> m;
  m.Put("a", std::make_shared<std::string>("same"));
  m.Put("b", std::make_shared<std::string>("same"));
  m.Put("c", std::make_shared<std::string>("other"));
  m.RemoveValue(std::make_shared<std::string>("same"));  // another pointer, equal value
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_TRUE(m.Contains("c"));
  EXPECT_NE(m.Contains("a"), m.Contains("b"));
  m.RemoveValue(std::make_shared<std::string>("none"));
  EXPECT_EQ(m.Len(), 2u);
}

TEST(SyncMapTest, WalksMayChangeTheMap) {
  SyncMap<int, int> m;
  for (int i = 0; i < 1000; ++i) m.Put(i, i);
  EXPECT_EQ(m.Keys().size(), 1000u);
  EXPECT_EQ(m.ToMap().size(), 1000u);
  int visited = 0;
  m.ForEach([&](const int& k, const int&) {
    m.Remove(k);
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 1000);
  EXPECT_EQ(m.Len(), 0u);
  for (int i = 0; i < 10; ++i) m.Put(i, i);
  int seen = 0;
  m.ForEach([&](const int&, const int&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
  m.Clear();
  EXPECT_TRUE(m.Values().empty());
}

TEST(SyncMapTest, ConcurrentComputeCountsEveryAddition) {
  SyncMap<std::string, uint64_t> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        m.Compute(i % 2 ? "odd" : "even",
                  [](std::optional<uint64_t>& v) { v = v.value_or(0) + 1; });
        if (i % 100 == 0) m.Put("t" + std::to_string(t) + "-" + std::to_string(i), 1);
        if (i % 250 == 0) (void)m.Len();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Get("odd").first + m.Get("even").first, 40000u);
  EXPECT_EQ(m.Len(), 2u + 8 * 50);
}

}  // namespace
}  // namespace zolvex::util::collections
