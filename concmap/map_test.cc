#include "concmap/map.h"

#include <gtest/gtest.h>
#if defined(ZV_SANITIZER_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "concmap/huge_pages.h"

// Counts this thread's allocations, to check that lookups allocate nothing. (g++ flags the
// free() of the replacement delete wherever it inlines it next to a new.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
thread_local int64_t tls_allocations = 0;
void* operator new(size_t n) {
  ++tls_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace concmap {
namespace {

using internal::NextPowOf2;

// Puts key k into root bucket k / 1000 (modulo the table length), tag from k % 1000, so tests
// can build chains of a chosen length.
struct BucketHash {
  uint64_t operator()(int64_t k, uint64_t) const {
    return (static_cast<uint64_t>(k / 1000) << 7) | static_cast<uint64_t>((k % 1000) & 0x7f);
  }
};
using ChainMap = Map<int64_t, int64_t, BucketHash>;

// Fills root buckets first..last with `per` keys each.
void Fill(ChainMap& m, int first, int last, int per) {
  for (int b = first; b <= last; ++b) {
    for (int i = 0; i < per; ++i) m.Store(b * 1000 + i, b * 1000 + i);
  }
}

struct KvKey {
  uint64_t owner;
  std::string key;
  bool operator==(const KvKey&) const = default;
  friend uint64_t HashWithSeed(const KvKey& k, uint64_t seed) {
    return RecordHasher(seed).Add(k.owner).Add(k.key).Finish();
  }
};

TEST(MapConstructionTest, TableSizes) {
  struct Case {
    int64_t hint;
    int64_t buckets;
    int64_t stripes;
  } cases[] = {{0, 32, 8},    {-7, 32, 8},    {160, 32, 8},       {161, 64, 8},
               {480, 128, 8}, {1000, 512, 8}, {61440, 16384, 16}, {200000, 65536, 32}};
  for (const Case& c : cases) {
    Map<std::string, int> m{WithPresize(c.hint)};
    MapStats st = m.Stats();
    EXPECT_EQ(st.root_buckets, c.buckets) << c.hint;
    EXPECT_EQ(st.counter_len, c.stripes) << c.hint;
    EXPECT_EQ(m.min_table_len(), c.buckets) << c.hint;
  }
  auto m = NewMap<std::string, int>();
  EXPECT_EQ(m->Stats().root_buckets, 32);
  EXPECT_EQ((NewMap<int64_t, int>(WithPresize(1000))->Stats().root_buckets), 512);
}

TEST(MapConstructionTest, BitHelpersAndIntegerHash) {
  EXPECT_EQ(NextPowOf2(0), 1u);
  EXPECT_EQ(NextPowOf2(64), 64u);
  EXPECT_EQ(NextPowOf2(65), 128u);
  EXPECT_EQ(HashUint64(0, 0), 0u);
  EXPECT_EQ(HashUint64(1, 0), 0x9E3779B185EBCA87ull);
  EXPECT_EQ(HashUint64(0xdeadbeef, 0xdeadbeef), 0u);
  // A tag matches only its own slot bytes; empty slots are free.
  uint64_t meta = internal::SetByte(internal::SetByte(0, 0x85, 0), 0x91, 3);
  EXPECT_EQ(internal::MarkZeroBytes(meta ^ internal::Broadcast(0x91)), 0x80ull << 24);
  EXPECT_EQ(internal::FirstMarkedByteIndex(~meta & internal::kMetaSlotMask), 1);

  EXPECT_EQ((Map<int64_t, int>().hash_kind()), kHashKindInt64);
  EXPECT_EQ((Map<uint64_t, int>().hash_kind()), kHashKindUint64);
  EXPECT_EQ((Map<std::string, int>().hash_kind()), kHashKindGeneric);
  EXPECT_EQ((Map<KvKey, int>().hash_kind()), kHashKindGeneric);
  EXPECT_EQ((Map<const void*, int>().hash_kind()), kHashKindGeneric);
}

TEST(MapConstructionTest, RecordAndPointerKeys) {
  Map<KvKey, std::string> m;
  m.Store({1, "a"}, "one-a");
  m.Store({2, "a"}, "two-a");
  EXPECT_EQ(m.Load(KvKey{1, "a"}).first, "one-a");
  EXPECT_EQ(m.Load(KvKey{2, "a"}).first, "two-a");
  EXPECT_FALSE(m.Load(KvKey{3, "a"}).second);

  int a = 0, b = 0;
  Map<const int*, int> p;
  p.Store(&a, 1);
  EXPECT_EQ(p.Load(&a), std::make_pair(1, true));
  EXPECT_FALSE(p.Load(&b).second);
}

TEST(MapTest, StatsOfNewMapAndToString) {
  Map<std::string, int> m;
  MapStats st = m.Stats();
  EXPECT_EQ(st.root_buckets, 32);
  EXPECT_EQ(st.total_buckets, 32);
  EXPECT_EQ(st.empty_buckets, 32);
  EXPECT_EQ(st.capacity, 160);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.counter, 0);
  EXPECT_EQ(st.counter_len, 8);
  EXPECT_EQ(st.min_entries, 0);
  EXPECT_EQ(st.max_entries, 0);
  EXPECT_EQ(st.total_growths, 0);
  EXPECT_EQ(st.total_shrinks, 0);
  EXPECT_EQ(st.ToString(),
            "MapStats{\n"
            "RootBuckets:  32\n"
            "TotalBuckets: 32\n"
            "EmptyBuckets: 32\n"
            "Capacity:     160\n"
            "Size:         0\n"
            "Counter:      0\n"
            "CounterLen:   8\n"
            "MinEntries:   0\n"
            "MaxEntries:   0\n"
            "TotalGrowths: 0\n"
            "TotalShrinks: 0\n"
            "}\n");

  m.Store("k", 1);
  st = m.Stats();
  EXPECT_EQ(st.empty_buckets, 31);
  EXPECT_EQ(st.size, 1);
  EXPECT_EQ(st.counter, 1);
  EXPECT_EQ(st.max_entries, 1);
  EXPECT_EQ(st.min_entries, 0);
}

TEST(MapTest, LoadStoreAndTheirVariants) {
  Map<std::string, std::string> m;
  EXPECT_EQ(m.Load("k"), std::make_pair(std::string(), false));
  EXPECT_EQ(m.LoadOrStore("k", "a"), std::make_pair(std::string("a"), false));
  EXPECT_EQ(m.LoadOrStore("k", "b"), std::make_pair(std::string("a"), true));
  EXPECT_EQ(m.Load(std::string_view("k")), std::make_pair(std::string("a"), true));

  m.Store("k", "c");
  EXPECT_EQ(m.Load("k").first, "c");
  EXPECT_EQ(m.Size(), 1);

  EXPECT_EQ(m.LoadAndStore("k", "d"), std::make_pair(std::string("c"), true));
  EXPECT_EQ(m.LoadAndStore("j", "e"), std::make_pair(std::string("e"), false));
  EXPECT_EQ(m.Load("k").first, "d");
  EXPECT_EQ(m.Size(), 2);

  EXPECT_EQ(m.LoadAndDelete("j"), std::make_pair(std::string("e"), true));
  EXPECT_EQ(m.LoadAndDelete("j"), std::make_pair(std::string(), false));
  m.Delete("missing");
  m.Delete("k");
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.Load("k").second);
}

// The inline byte comparison of string keys, at every length around its word boundaries: equal
// keys match, and a key that differs in any one byte (or in length) does not.
TEST(MapTest, StringKeysCompareEveryByte) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + (i * 7) % 26);
    std::string same(a.data(), a.size());  // another buffer
    EXPECT_TRUE(internal::BytesEqual(a, same)) << n;
    EXPECT_FALSE(internal::BytesEqual(a, a + "!")) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string d = a;
      d[i] ^= 0x20;
      EXPECT_FALSE(internal::BytesEqual(a, d)) << n << " " << i;
    }
  }
  Map<std::string, int> m;
  m.Store("key:1234567", 1);
  EXPECT_EQ(m.Load(std::string_view("key:1234567")), std::make_pair(1, true));
  EXPECT_FALSE(m.Load(std::string_view("key:1234568")).second);
  EXPECT_FALSE(m.Load(std::string_view("key:123456")).second);
}

TEST(MapTest, LookupsAllocateNothing) {
  Map<std::string, std::shared_ptr<int>> m;
  m.Store("present", std::make_shared<int>(1));
  m.Load("present");  // registers this thread with the reclaimer
  int64_t before = tls_allocations;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(m.Load("present").second);
    EXPECT_FALSE(m.Load(std::string_view("absent")).second);
    EXPECT_TRUE(m.LoadOrStore("present", nullptr).second);
    m.Delete("absent");
    m.RangeRelaxed([](const std::string&, const std::shared_ptr<int>&) { return true; });
    m.Range([](const std::string&, const std::shared_ptr<int>&) { return true; });
  }
  EXPECT_EQ(tls_allocations, before);
  m.Store(std::string(64, 'k'), nullptr);  // a long key allocates: the counter works
  EXPECT_GT(tls_allocations, before);
}

TEST(MapTest, ComputeResults) {
  using R = std::pair<int, bool>;
  struct Case {
    bool present;
    ComputeOp op;
    R result;
    int stored;  // -1: absent afterwards
  } cases[] = {
      {false, ComputeUpdate, {7, true}, 7},   {false, ComputeCancel, {0, false}, -1},
      {false, ComputeDelete, {0, false}, -1}, {true, ComputeUpdate, {7, true}, 7},
      {true, ComputeCancel, {3, true}, 3},    {true, ComputeDelete, {3, false}, -1},
  };
  for (const Case& c : cases) {
    Map<std::string, int> m;
    if (c.present) m.Store("k", 3);
    int calls = 0;
    R r = m.Compute("k", [&](const int& old, bool loaded) {
      ++calls;
      EXPECT_EQ(loaded, c.present);
      EXPECT_EQ(old, c.present ? 3 : 0);
      return std::pair<int, ComputeOp>(7, c.op);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r, c.result) << c.present << " " << c.op;
    auto [v, ok] = m.Load("k");
    EXPECT_EQ(ok ? v : -1, c.stored) << c.present << " " << c.op;
    EXPECT_EQ(m.Size(), c.stored >= 0 ? 1 : 0);
  }
}

TEST(MapTest, LoadOrCompute) {
  Map<std::string, int> m;
  EXPECT_EQ(m.LoadOrCompute("k", [] { return std::make_pair(0, true); }), std::make_pair(0, false));
  EXPECT_FALSE(m.Load("k").second);
  EXPECT_EQ(m.LoadOrCompute("k", [] { return std::make_pair(5, false); }),
            std::make_pair(5, false));
  bool called = false;
  EXPECT_EQ(m.LoadOrCompute("k",
                            [&] {
                              called = true;
                              return std::make_pair(6, false);
                            }),
            std::make_pair(5, true));
  EXPECT_FALSE(called);
}

TEST(MapTest, ThrowingComputeReleasesTheLock) {
  Map<std::string, int> m;
  m.Store("k", 1);
  EXPECT_THROW(m.Compute("k",
                         [](const int&, bool) -> std::pair<int, ComputeOp> {
                           throw std::runtime_error("boom");
                         }),
               std::runtime_error);
  m.Store("k", 2);  // would deadlock on a leaked lock
  EXPECT_EQ(m.Load("k").first, 2);
}

TEST(MapTest, ThrowingDecisionKeepsTheCountRight) {
  ChainMap m;
  Fill(m, 3, 3, 4);
  int seen = 0;
  EXPECT_THROW(m.DeleteMatching([&](const int64_t&, const int64_t&) -> std::pair<bool, bool> {
    if (++seen == 3) throw std::runtime_error("boom");
    return {true, false};
  }),
               std::runtime_error);
  EXPECT_EQ(m.Size(), 2);  // the two deletions made before the throw are counted
  EXPECT_EQ(m.Stats().size, 2);
  m.Store(3000, 1);  // the chain's lock was released
  EXPECT_EQ(m.Size(), 3);
}

TEST(MapChainTest, OverflowBucketsAndSlotReuse) {
  ChainMap m;
  Fill(m, 0, 0, 6);  // the sixth key overflows
  MapStats st = m.Stats();
  EXPECT_EQ(st.total_buckets, st.root_buckets + 1);
  EXPECT_EQ(st.max_entries, 6);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(m.Load(i).second);

  // A freed root slot is taken before the overflow bucket, and the overflow stays linked.
  m.Delete(2);
  m.Store(7, 7);
  m.Delete(5);  // empties the overflow bucket
  EXPECT_EQ(m.Stats().total_buckets, 33);
  m.Store(8, 8);  // no free root slot: lands in the (still linked) overflow bucket
  EXPECT_EQ(m.Stats().total_buckets, 33);
  for (int k : {0, 1, 3, 4, 7, 8}) EXPECT_TRUE(m.Load(k).second) << k;
  EXPECT_EQ(m.Size(), 6);
}

TEST(MapChainTest, GrowThreshold) {
  {
    // 120 entries: a full chain gets an overflow bucket.
    ChainMap m;
    Fill(m, 0, 0, 5);
    Fill(m, 1, 23, 5);
    ASSERT_EQ(m.Size(), 120);
    m.Store(5, 5);
    EXPECT_EQ(m.Stats().root_buckets, 32);
    EXPECT_EQ(m.Stats().total_buckets, 33);
    EXPECT_EQ(m.Stats().total_growths, 0);
  }
  {
    // 121 entries: the same insert doubles the table first.
    ChainMap m;
    Fill(m, 0, 0, 5);
    Fill(m, 1, 23, 5);
    Fill(m, 24, 24, 1);
    ASSERT_EQ(m.Size(), 121);
    // A present key or a cancelled insert into a free slot never grows.
    m.Store(0, 42);
    m.Compute(24001,
              [](const int64_t&, bool) { return std::pair<int64_t, ComputeOp>(0, ComputeCancel); });
    EXPECT_EQ(m.Stats().total_growths, 0);
    // A cancelled insert into a full chain of a loaded map grows before its function runs.
    m.Compute(5,
              [](const int64_t&, bool) { return std::pair<int64_t, ComputeOp>(0, ComputeCancel); });
    MapStats st = m.Stats();
    EXPECT_EQ(st.root_buckets, 64);
    EXPECT_EQ(st.total_growths, 1);
    EXPECT_EQ(m.Size(), 121);
    EXPECT_FALSE(m.Load(5).second);
    m.Store(5, 5);
    EXPECT_EQ(m.Size(), 122);
    EXPECT_EQ(m.Load(0).first, 42);
    for (int b = 1; b <= 23; ++b) {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(m.Load(b * 1000 + i).second);
    }
  }
}

TEST(MapChainTest, ShrinkOnlyWhenNearlyEmpty) {
  for (bool grow_only : {false, true}) {
    ChainMap m(MapConfig{160, grow_only});
    Fill(m, 0, 0, 10);  // a full chain of two buckets
    Fill(m, 1, 23, 5);
    m.Store(10, 10);  // full chain, 125 entries: grows
    ASSERT_EQ(m.Stats().root_buckets, 64);
    for (int b = 23; b >= 2; --b) {
      for (int i = 0; i < 5; ++i) m.Delete(b * 1000 + i);
    }
    for (int i = 0; i <= 10; ++i) m.Delete(i);
    // 5 entries left in bucket 1: above (64*5)>>7 = 2, no shrink yet.
    EXPECT_EQ(m.Stats().root_buckets, 64);
    m.Delete(1004);
    m.Delete(1003);
    EXPECT_EQ(m.Stats().root_buckets, 64);  // bucket 1 not emptied
    m.Delete(1002);
    m.Delete(1001);
    m.Delete(1000);  // empties bucket 1 at size 0
    MapStats st = m.Stats();
    EXPECT_EQ(st.root_buckets, grow_only ? 64 : 32) << grow_only;
    EXPECT_EQ(st.total_shrinks, grow_only ? 0 : 1);
    EXPECT_EQ(m.Size(), 0);
    // At the initial length the map never shrinks.
    Fill(m, 3, 3, 1);
    m.Delete(3000);
    EXPECT_EQ(m.Stats().root_buckets, grow_only ? 64 : 32);
  }
}

TEST(MapTest, ClearReturnsToInitialLength) {
  for (int64_t presize : {0, 1000}) {
    Map<int64_t, int64_t> m{WithPresize(presize)};
    int64_t n = 0;
    while (m.Stats().root_buckets < 1024) {
      for (int i = 0; i < 200; ++i, ++n) m.Store(n, n);
    }
    int64_t growths = m.Stats().total_growths;
    m.Clear();
    MapStats st = m.Stats();
    EXPECT_EQ(st.root_buckets, presize == 0 ? 32 : 512);
    EXPECT_EQ(st.total_growths, growths);
    EXPECT_EQ(m.Size(), 0);
    for (int64_t k = 0; k < n; ++k) ASSERT_FALSE(m.Load(k).second) << k;
    m.Store(1, 2);
    EXPECT_EQ(m.Load(1), std::make_pair(int64_t{2}, true));
    EXPECT_EQ(m.Size(), 1);
  }
}

TEST(MapWalkTest, RangeAndRangeRelaxed) {
  ChainMap m;
  int calls = 0;
  m.Range([&](const int64_t&, const int64_t&) { return ++calls, true; });
  m.RangeRelaxed([&](const int64_t&, const int64_t&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  Fill(m, 3, 3, 90);  // one chain of 18 buckets: more than the inline scratch list holds
  Fill(m, 4, 9, 2);
  std::multiset<int64_t> want;
  for (int i = 0; i < 90; ++i) want.insert(3000 + i);
  for (int b = 4; b <= 9; ++b) want.insert({b * 1000, b * 1000 + 1});
  for (bool relaxed : {false, true}) {
    std::multiset<int64_t> got;
    auto visit = [&](const int64_t& k, const int64_t& v) {
      EXPECT_EQ(k, v);
      got.insert(k);
      return true;
    };
    if (relaxed) {
      m.AllRelaxed()(visit);
    } else {
      m.All()(visit);
    }
    EXPECT_EQ(got, want) << relaxed;
  }

  calls = 0;
  m.Range([&](const int64_t&, const int64_t&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  calls = 0;
  m.RangeRelaxed([&](const int64_t&, const int64_t&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);

  // The visitor may delete from the map: each key is still reported once.
  std::set<int64_t> seen;
  m.Range([&](const int64_t& k, const int64_t&) {
    EXPECT_TRUE(seen.insert(k).second);
    m.Delete(k);
    return true;
  });
  EXPECT_EQ(seen.size(), want.size());
  EXPECT_EQ(m.Size(), 0);
}

TEST(MapWalkTest, DeleteMatching) {
  ChainMap m;
  EXPECT_EQ(m.DeleteMatching([](const int64_t&, const int64_t&) {
    ADD_FAILURE();
    return std::make_pair(true, false);
  }),
            0);

  Fill(m, 0, 31, 1);
  // Delete-and-stop removes exactly one entry; keep-and-stop none.
  EXPECT_EQ(
      m.DeleteMatching([](const int64_t&, const int64_t&) { return std::make_pair(true, true); }),
      1);
  EXPECT_EQ(m.Size(), 31);
  EXPECT_EQ(
      m.DeleteMatching([](const int64_t&, const int64_t&) { return std::make_pair(false, true); }),
      0);
  // Random starts: single deletions come from different places.
  std::set<int64_t> picked;
  for (int i = 0; i < 10; ++i) {
    m.DeleteMatching([&](const int64_t& k, const int64_t&) {
      picked.insert(k);
      return std::make_pair(true, true);
    });
  }
  EXPECT_GE(picked.size(), 3u);
  EXPECT_EQ(m.Size(), 21);

  // Deleting everything from a grown map empties it and halves the table once.
  Map<int64_t, int64_t> big;
  for (int64_t k = 0; k < 5000; ++k) big.Store(k, k);
  int64_t before = big.Stats().root_buckets;
  int64_t odd = big.DeleteMatching(
      [](const int64_t& k, const int64_t&) { return std::make_pair(k % 2 == 1, false); });
  EXPECT_EQ(odd, 2500);
  EXPECT_EQ(big.Size(), 2500);
  EXPECT_EQ(big.DeleteMatching(
                [](const int64_t&, const int64_t&) { return std::make_pair(true, false); }),
            2500);
  EXPECT_EQ(big.Size(), 0);
  EXPECT_EQ(big.Stats().root_buckets, before / 2);
  EXPECT_EQ(big.Stats().total_shrinks, 1);
}

TEST(MapReclamationTest, WalkKeepsReplacedEntriesAlive) {
  Map<int, std::string> m;
  m.Store(1, std::string(100, 'a'));
  m.Range([&](const int&, const std::string& v) {
    std::thread([&] {
      // Enough replacements for the writer's reclamation to run many times: none of them may
      // free, or reuse for a new entry, the one that the walk is looking at.
      for (int i = 0; i < 20000; ++i) m.Store(1, std::string(100, 'b'));
      m.Clear();
      epoch::ReclaimNow();
    }).join();
    EXPECT_EQ(v, std::string(100, 'a'));  // freed memory would fail here (and under ASan)
    return true;
  });
  EXPECT_FALSE(m.Load(1).second);
}

// A reader on another thread that holds the epoch back (a guard) until Release or the end of
// the scope: nothing retired meanwhile is freed.
class EpochHeldBack {
 public:
  EpochHeldBack()
      : reader_([this] {
          epoch::Guard g;
          entered_ = true;
          while (!release_) std::this_thread::yield();
        }) {
    while (!entered_) std::this_thread::yield();
  }
  ~EpochHeldBack() { Release(); }
  void Release() {
    release_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::atomic<bool> entered_{false}, release_{false};
  std::thread reader_;
};

TEST(MapReclamationTest, RetiredObjectsWaitForGuards) {
  static std::atomic<int> freed{0};
  freed = 0;
  EpochHeldBack held;
  int obj = 0;
  epoch::Retire(&obj, [](void*) { freed++; });
  epoch::ReclaimNow();
  EXPECT_EQ(freed.load(), 0);
  held.Release();
  epoch::ReclaimNow();
  EXPECT_EQ(freed.load(), 1);
}

// A busy writer's replaced entries are freed as it goes, without any explicit reclamation (and
// before its backlog would be handed to the background reclaimer).
TEST(MapReclamationTest, ReplacedEntriesFreedWhileWriting) {
  Map<int64_t, int64_t> m;
  int64_t stored = 0;
  // Every store retires the previous entry.
  while (stored < 120000) {
    for (int i = 0; i < 4096; ++i, ++stored) m.Store(1, stored);
    if (epoch::PendingOnThisThread() < static_cast<size_t>(stored / 2)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(epoch::PendingOnThisThread(), static_cast<size_t>(stored / 2)) << stored;
}

// Once its reclamation runs, a busy writer builds new entries in the memory of the ones it
// replaced: a round of stores then allocates next to nothing.
TEST(MapReclamationTest, WriterReusesReclaimedEntries) {
  epoch::ReclaimNow();  // starts with an empty block cache
  Map<int64_t, int64_t> m;
  constexpr int64_t kRound = 4096;
  int64_t allocated = kRound;
  int round = 0;
  for (; round < 60 && allocated >= kRound / 8; ++round) {
    int64_t before = tls_allocations + static_cast<int64_t>(epoch::FreshBlocksOnThisThread());
    for (int64_t i = 0; i < kRound; ++i) m.Store(1, i);
    allocated = tls_allocations + static_cast<int64_t>(epoch::FreshBlocksOnThisThread()) - before;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(allocated, kRound / 8) << round;
  epoch::ReclaimNow();
}

// A cached block serves requests of its own size class only and holds the largest of them; a
// block of up to 64 bytes never spans two cache lines; blocks beyond the cached sizes come from
// the allocator; a thread's cached blocks go to the shared pool, where another thread reuses them
// before it cuts fresh memory.
TEST(MapReclamationTest, BlockSizeClasses) {
  { epoch::Guard g; }  // registers this thread with the reclaimer
  void* p = epoch::AllocateBlock(40);
  epoch::FreeBlock(p, 40);
  void* q = epoch::AllocateBlock(33);
  EXPECT_EQ(q, p);
  std::memset(q, 0xab, 64);  // the top of the class (ASan checks the size)
  epoch::FreeBlock(q, 33);
  void* r = epoch::AllocateBlock(65);
  EXPECT_NE(r, p);
  std::memset(r, 0xab, 80);
  epoch::FreeBlock(r, 65);
  for (size_t size : {1, 16, 17, 32, 40, 64}) {
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) blocks.push_back(epoch::AllocateBlock(size));
    for (void* b : blocks) {
      auto a = reinterpret_cast<uintptr_t>(b);
      EXPECT_EQ(a % 16, 0u) << size;
      EXPECT_EQ(a / 64, (a + size - 1) / 64) << size;
    }
    for (void* b : blocks) epoch::FreeBlock(b, size);
  }
  int64_t before = tls_allocations;
  for (int i = 0; i < 2; ++i) {
    void* big = epoch::AllocateBlock(epoch::kMaxCachedBlock + 1);
    std::memset(big, 0, epoch::kMaxCachedBlock + 1);
    epoch::FreeBlock(big, epoch::kMaxCachedBlock + 1);
  }
  EXPECT_EQ(tls_allocations, before + 2);

  // 200-byte blocks: a class no other test uses, so the pool holds only this thread's.
  std::vector<void*> mine;
  for (int i = 0; i < 100; ++i) mine.push_back(epoch::AllocateBlock(200));
  for (void* b : mine) epoch::FreeBlock(b, 200);
  epoch::ReclaimNow();  // hands them to the pool
  std::thread([&] {
    size_t fresh = epoch::FreshBlocksOnThisThread();
    std::vector<void*> theirs;
    for (int i = 0; i < 100; ++i) theirs.push_back(epoch::AllocateBlock(200));
    // All of them reused: the freed ones and the uncut rest of the first thread's memory.
    EXPECT_EQ(epoch::FreshBlocksOnThisThread(), fresh);
    size_t were_mine = 0;
    for (void* b : theirs) {
      were_mine += std::find(mine.begin(), mine.end(), b) != mine.end();
      std::memset(b, 0, 200);
      epoch::FreeBlock(b, 200);
    }
    EXPECT_GT(were_mine, 0u);
  }).join();
}

// A large retirement that a reader holds back is freed in the background once the reader
// leaves, even though the retiring thread never reclaims again.
TEST(MapReclamationTest, LargeRetirementFreedInBackground) {
  static std::atomic<int> freed{0};
  freed = 0;
  EpochHeldBack held;
  static int obj = 0;
  std::thread([] {
    epoch::Retire(
        &obj, [](void*) { freed++; }, 1 << 20);
  }).join();
  EXPECT_EQ(freed.load(), 0);
  held.Release();
  for (int i = 0; i < 2000 && freed.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(freed.load(), 1);
}

#if defined(ZV_SANITIZER_ADDRESS)
// A large table dropped by a clear waits for reclamation while a reader holds the epoch back, as
// it may still be waiting when the process ends: the leak checker must find its overflow buckets
// through it, where a table on memory the checker does not scan had them all reported as leaked.
TEST(MapReclamationTest, WaitingLargeTableKeepsItsBucketsReachable) {
  ChainMap m({WithPresize(int64_t{1} << 20)});
  ASSERT_GE(m.Stats().root_buckets * 64, int64_t{kHugePageBytes});
  Fill(m, 0, 99, 6);  // a hundred chains with an overflow bucket each
  ASSERT_EQ(m.Stats().total_buckets, m.Stats().root_buckets + 100);
  EpochHeldBack held;
  m.Clear();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

// ---------------------------------------------------------------------------------------------
// Concurrency.

TEST(MapConcurrencyTest, ComputeIncrementsOneKey) {
  Map<std::string, int64_t> m;
  constexpr int kThreads = 8, kOps = 100000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kOps; ++i) {
        m.Compute("counter", [](const int64_t& old, bool) {
          return std::pair<int64_t, ComputeOp>(old + 1, ComputeUpdate);
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Load("counter").first, int64_t{kThreads} * kOps);
}

TEST(MapConcurrencyTest, MillionDistinctStores) {
  Map<int64_t, int64_t> m;
  constexpr int kThreads = 8;
  constexpr int64_t kKeys = 1000000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int64_t k = t; k < kKeys; k += kThreads) m.Store(k, k * 2);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Size(), kKeys);
  for (int64_t k = 0; k < kKeys; ++k) {
    auto [v, ok] = m.Load(k);
    ASSERT_TRUE(ok && v == k * 2) << k;
  }
  MapStats st = m.Stats();
  EXPECT_EQ(st.size, kKeys);
  EXPECT_GE(st.root_buckets, kKeys / 4);
  EXPECT_GT(st.total_growths, 10);
}

TEST(MapConcurrencyTest, RacesOnOneKey) {
  for (int round = 0; round < 50; ++round) {
    Map<std::string, int> m;
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    std::atomic<int> stored{0}, deleted{0};
    std::vector<int> got(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        start.arrive_and_wait();
        auto [v, loaded] = m.LoadOrStore("k", t);
        if (!loaded) stored++;
        got[t] = v;
        start.arrive_and_wait();
        if (m.LoadAndDelete("k").second) deleted++;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(deleted.load(), 1);
    for (int v : got) EXPECT_EQ(v, got[0]);
  }
}

// Writers own disjoint key ranges and churn them through grows and shrinks; readers and walkers
// check that stable keys never disappear and that no walk reports a key twice.
TEST(MapConcurrencyTest, ChurnDuringResizes) {
  Map<std::string, int64_t> m;
  constexpr int kStable = 300, kWriters = 4, kPerWriter = 8000, kRounds = 3;
  auto stable_key = [](int i) { return "s-" + std::to_string(i); };
  auto own_key = [](int w, int i) { return "w" + std::to_string(w) + "-" + std::to_string(i); };
  for (int i = 0; i < kStable; ++i) m.Store(stable_key(i), i);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // All writers delete together, so the table shrinks. A shrink is only offered when a delete
  // empties a chain and no other resize runs, so the rounds go on (up to kMaxRounds) until at
  // least one shrink happened while the others churned.
  constexpr int kMaxRounds = 40;
  int rounds_done = 0;
  bool more_rounds = true;
  std::barrier stores_end(kWriters);
  std::barrier deletes_end(kWriters, [&]() noexcept {
    ++rounds_done;
    more_rounds =
        rounds_done < kRounds || (m.Stats().total_shrinks == 0 && rounds_done < kMaxRounds);
  });
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      while (more_rounds) {
        for (int i = 0; i < kPerWriter; ++i) m.Store(own_key(w, i), i);
        for (int i = 0; i < kStable; i += 7) m.Store(stable_key(i), i);  // replace in place
        stores_end.arrive_and_wait();
        for (int i = 0; i < kPerWriter; ++i) m.Delete(own_key(w, i));
        deletes_end.arrive_and_wait();
      }
      for (int i = 0; i < kPerWriter; ++i) m.Store(own_key(w, i), i);
      for (int i = 1; i < kPerWriter; i += 2) {
        if (!m.LoadAndDelete(own_key(w, i)).second) failures++;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      for (int i = 0; i < kStable; ++i) {
        auto [v, ok] = m.Load(stable_key(i));
        if (!ok || v != i) failures++;
      }
    }
  });
  std::thread walker([&] {
    while (!done) {
      std::unordered_set<std::string> seen;
      int stable_seen = 0;
      m.Range([&](const std::string& k, const int64_t&) {
        if (!seen.insert(k).second) failures++;
        if (k[0] == 's') stable_seen++;
        return true;
      });
      if (stable_seen != kStable) failures++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread relaxed_walker([&] {
    while (!done) {
      std::vector<int> stable_seen(kStable);
      m.RangeRelaxed([&](const std::string& k, const int64_t& v) {
        if (k[0] == 's') stable_seen[v]++;
        return true;
      });
      for (int c : stable_seen) failures += c != 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Bulk deletions across resizes: every marked key is deleted exactly once.
  std::thread bulk([&] {
    while (!done) {
      for (int i = 0; i < 500; ++i) m.Store("d-" + std::to_string(i), i);
      int64_t n = m.DeleteMatching(
          [](const std::string& k, const int64_t&) { return std::make_pair(k[0] == 'd', false); });
      failures += n != 500;
      for (int i = 0; i < 500; i += 50) failures += m.Load("d-" + std::to_string(i)).second;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& t : ts) t.join();
  done = true;
  reader.join();
  walker.join();
  relaxed_walker.join();
  bulk.join();

  EXPECT_EQ(failures.load(), 0);
  int64_t want = kStable + int64_t{kWriters} * (kPerWriter / 2);
  EXPECT_EQ(m.Size(), want);
  int64_t seen = 0;
  m.Range([&](const std::string& k, const int64_t& v) {
    ++seen;
    if (k[0] == 'w') {
      EXPECT_EQ(v % 2, 0) << k;
    }
    return true;
  });
  EXPECT_EQ(seen, want);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      ASSERT_EQ(m.Load(own_key(w, i)).second, i % 2 == 0) << own_key(w, i);
    }
  }
  MapStats st = m.Stats();
  EXPECT_GT(st.total_growths, 0);
  EXPECT_GT(st.total_shrinks, 0);
}

// A grow that starts while DeleteMatching walks: the walk helps or notices it, starts over on the
// new table, offers the pairs it kept again, and counts the deletion made before the restart.
TEST(MapConcurrencyTest, DeleteMatchingRestartsAcrossAGrow) {
  ChainMap m;
  Fill(m, 0, 0, 5);   // full chain: the grower's key goes here
  Fill(m, 1, 31, 4);  // 129 entries, every chain non-empty
  std::map<int64_t, int> offers;
  int64_t victim = -1;
  std::thread grower;
  int64_t n = m.DeleteMatching([&](const int64_t& k, const int64_t&) {
    offers[k]++;
    if (victim < 0 && k / 1000 != 0) {
      // Holding this chain's lock: start a grow, which claims and then waits for this chain.
      victim = k;
      grower = std::thread([&] { m.Store(5, 5); });
      for (int i = 0; i < 5000 && m.Stats().total_growths == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(m.Stats().total_growths, 1);
    }
    return std::make_pair(k == victim, false);
  });
  grower.join();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(offers[victim], 1);
  EXPECT_FALSE(m.Load(victim).second);
  int twice = 0;
  for (auto [k, c] : offers) twice += c == 2;
  EXPECT_GE(twice, 3);  // at least the victim's chain mates were offered again
  EXPECT_EQ(m.Stats().root_buckets, 64);
  EXPECT_EQ(m.Size(), 129);
  for (int b = 1; b <= 31; ++b) {
    for (int i = 0; i < 4; ++i) {
      int64_t k = b * 1000 + i;
      if (k != victim) {
        EXPECT_TRUE(m.Load(k).second) << k;
      }
    }
  }
}

// A clear that meets a running resize waits for it and then empties the map.
TEST(MapConcurrencyTest, ClearDuringResizeEmptiesTheMap) {
  ChainMap m;
  Fill(m, 0, 0, 5);
  Fill(m, 1, 23, 5);
  Fill(m, 24, 24, 1);  // 121 entries: the next full-chain insert grows
  std::atomic<bool> in_compute{false}, release{false};
  std::thread holder([&] {
    m.Compute(5000, [&](const int64_t& old, bool) {
      in_compute = true;
      while (!release) std::this_thread::yield();
      return std::pair<int64_t, ComputeOp>(old + 1, ComputeUpdate);
    });
  });
  while (!in_compute) std::this_thread::yield();
  std::thread grower([&] { m.Store(5, 5); });  // claims the grow, blocks on bucket 5's lock
  while (m.Stats().total_growths == 0) std::this_thread::yield();
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    m.Clear();
    cleared = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(cleared.load());  // waiting for the grow
  release = true;
  holder.join();
  clearer.join();
  grower.join();
  // Only the grower's own key may have been stored after the clear.
  int64_t left = 0;
  m.Range([&](const int64_t& k, const int64_t&) {
    EXPECT_EQ(k, 5);
    return ++left, true;
  });
  EXPECT_LE(left, 1);
  EXPECT_EQ(m.Size(), left);
  EXPECT_EQ(m.Stats().root_buckets, 32);
}

}  // namespace
}  // namespace concmap
