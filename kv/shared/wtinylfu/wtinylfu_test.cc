#include "kv/shared/wtinylfu/wtinylfu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::shared::wtinylfu {
namespace {

TEST(WTinyLFUSizes, WorkedValues) {
  struct Case {
    uint64_t c, window, protected_budget;
  } cases[] = {
      {65536, 32768, 26214},
      {100000, 65536, 27571},
      {1 << 20, 65536, 786432},
      {8 << 20, 83886, 6643777},
      {1ull << 30, 10737418, 850403524},
      {4ull << 30, 21474836, 3418793968ull},
      {1, 1, 0},
  };
  for (const Case& c : cases) {
    uint64_t w = WindowBudgetFor(c.c);
    EXPECT_EQ(w, c.window) << c.c;
    EXPECT_EQ(ProtectedBudgetFor(c.c, w), c.protected_budget) << c.c;
  }
  EXPECT_EQ(SketchWidthFor(1000), 1024u);
  EXPECT_EQ(SketchWidthFor(1ull << 30), 524288u);
  EXPECT_EQ(SketchWidthFor(3 << 20), 4096u);
}

// String keys live inline after their node: every length and byte comes back as it went in.
TEST(WTinyLFU, KeysOfAnyLengthAndBytesRoundTrip) {
  const std::string keys[] = {"", "k", std::string("a\0b", 3), std::string(300, 'x') + "end"};
  WTinyLFU<std::string> p(1 << 20);
  for (const std::string& k : keys) p.Admit(k, 10);
  for (const std::string& k : keys) EXPECT_EQ(p.SegmentOf(k), 0) << k.size();
  EXPECT_EQ(p.SegmentOf(std::string("a\0c", 3)), -1);
  p.Admit(keys[1], 20);  // admitted again: one node, the new cost
  EXPECT_EQ(p.Stats().window, 4u);
  EXPECT_EQ(p.Stats().window_bytes, 50u);
  std::vector<std::string> victims;
  std::string v;
  while (p.PickVictim(&v)) {
    victims.push_back(v);
    ASSERT_TRUE(p.Remove(v)) << v.size();
  }
  ASSERT_EQ(victims.size(), 4u);
  EXPECT_EQ(victims[0], keys[0]);  // the oldest first
  for (const std::string& k : keys) {
    EXPECT_NE(std::find(victims.begin(), victims.end(), k), victims.end()) << k.size();
  }
  EXPECT_FALSE(p.Remove(keys[3]));
  p.Admit(keys[3], 5);
  p.Reset();
  EXPECT_EQ(p.SegmentOf(keys[3]), -1);
}

// Victims taken in batches come in the order PickVictim and Remove in turn name them, with the
// policy left as those leave it; keys given back are the next ones named, but for one admitted
// again meanwhile, which keeps its new place.
TEST(WTinyLFU, TakenVictimsComeInPickOrderAndRestoredOnesComeNext) {
  auto fill = [](WTinyLFU<std::string>& p) {
    for (int i = 0; i < 400; ++i) {
      p.Admit("k" + std::to_string(i), 1000 + (i % 7) * 300);
      if (i % 3 == 0) p.RecordHit("k" + std::to_string(i / 2));
      if (i % 11 == 0) p.RecordHit("k" + std::to_string(i));
    }
  };
  WTinyLFU<std::string> one(1 << 18), batch(1 << 18);
  fill(one);
  fill(batch);
  std::vector<std::string> picked;
  std::string v;
  while (picked.size() < 300 && one.PickVictim(&v)) {
    picked.push_back(v);
    ASSERT_TRUE(one.Remove(v));
  }
  std::vector<std::pair<std::string, uint64_t>> taken;
  for (size_t n : {1, 7, 100, 192}) ASSERT_EQ(batch.TakeVictims(n, &taken), n);
  ASSERT_EQ(taken.size(), picked.size());
  for (size_t i = 0; i < picked.size(); ++i) ASSERT_EQ(taken[i].first, picked[i]) << i;
  EXPECT_EQ(batch.Stats().window_bytes, one.Stats().window_bytes);
  EXPECT_EQ(batch.Stats().protected_bytes, one.Stats().protected_bytes);

  // Three taken, then given back from the second: the second and third come next, in order.
  std::vector<std::pair<std::string, uint64_t>> three;
  ASSERT_EQ(batch.TakeVictims(3, &three), 3u);
  batch.Admit(three[2].first, 5);  // written again meanwhile: tracked anew
  batch.Restore(three, 1);
  EXPECT_EQ(batch.SegmentOf(three[0].first), -1);
  EXPECT_EQ(batch.SegmentOf(three[1].first), 1);
  EXPECT_EQ(batch.SegmentOf(three[2].first), 0);
  ASSERT_TRUE(batch.PickVictim(&v));
  EXPECT_EQ(v, three[1].first);
  // An empty policy gives nothing.
  WTinyLFU<std::string> empty(1 << 18);
  std::vector<std::pair<std::string, uint64_t>> none;
  EXPECT_EQ(empty.TakeVictims(5, &none), 0u);
  EXPECT_TRUE(none.empty());
}

TEST(WTinyLFU, EmptyFindsNothing) {
  WTinyLFU<std::string> p(1 << 20);
  std::string k;
  EXPECT_FALSE(p.PickVictim(&k));
}

TEST(WTinyLFU, TieGoesAgainstTheNewcomer) {
  // Window budget for 1 MiB is 65,536: a 70,000-byte item overflows into probation.
  WTinyLFU<std::string> p(1 << 20);
  p.Admit("old", 70000);
  EXPECT_EQ(p.SegmentOf("old"), 1);
  p.Admit("new", 10);
  EXPECT_EQ(p.SegmentOf("new"), 0);
  std::string v;
  ASSERT_TRUE(p.PickVictim(&v));
  EXPECT_EQ(v, "new");
  EXPECT_EQ(p.SegmentOf("old"), 1);
  EXPECT_EQ(p.SegmentOf("new"), 0);
}

TEST(WTinyLFU, FrequentNewcomerWinsAndMovesToProbation) {
  WTinyLFU<std::string> p(1 << 20);
  p.Admit("cold", 70000);  // probation, seen once
  p.Admit("hot", 10);
  for (int i = 0; i < 5; ++i) p.RecordHit("hot");
  std::string v;
  ASSERT_TRUE(p.PickVictim(&v));
  EXPECT_EQ(v, "cold");
  EXPECT_EQ(p.SegmentOf("hot"), 1);
  EXPECT_TRUE(p.Remove("cold"));
  EXPECT_FALSE(p.Remove("cold"));
}

TEST(WTinyLFU, ProbationHitPromotesAndProtectedOverflowDemotes) {
  WTinyLFU<std::string> p(1 << 20);  // protected budget 786,432
  p.Admit("a", 500000);
  p.Admit("b", 500000);
  ASSERT_EQ(p.SegmentOf("a"), 1);
  ASSERT_EQ(p.SegmentOf("b"), 1);
  p.RecordHit("a");
  EXPECT_EQ(p.SegmentOf("a"), 2);
  p.RecordHit("b");  // protected now over budget: its oldest (a) drops back
  EXPECT_EQ(p.SegmentOf("b"), 2);
  EXPECT_EQ(p.SegmentOf("a"), 1);
  auto s = p.Stats();
  EXPECT_EQ(s.protected_bytes, 500000u);
  EXPECT_EQ(s.probation_bytes, 500000u);
}

// Every rebalance that has to move several nodes (hits drained at once promoting many probation
// keys, a window key grown past the window, a smaller capacity) keeps each key in exactly one
// segment, the sums and counts in step, and each segment within its budget; the victims then
// name every key once.
TEST(WTinyLFU, RebalancesMovingManyNodesKeepTheSegmentsWhole) {
  constexpr int kKeys = 150;
  WTinyLFU<std::string> p(1000);  // window 500, protected 400
  auto key = [](int i) { return "k" + std::to_string(i); };
  for (int i = 0; i < kKeys; ++i) p.Admit(key(i), 10);
  uint64_t total = kKeys * 10;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    size_t count[3] = {0, 0, 0};
    for (int i = 0; i < kKeys; ++i) {
      const int seg = p.SegmentOf(key(i));
      ASSERT_GE(seg, 0) << key(i);
      ++count[seg];
    }
    auto s = p.Stats();
    EXPECT_EQ(s.window, count[0]);
    EXPECT_EQ(s.probation, count[1]);
    EXPECT_EQ(s.protected_, count[2]);
    EXPECT_EQ(s.window_bytes + s.probation_bytes + s.protected_bytes, total);
    EXPECT_LE(s.window_bytes, s.window_budget);
    EXPECT_LE(s.protected_bytes, s.protected_budget);
  };
  ASSERT_EQ(p.Stats().probation, 100u);
  // Hits wait in the buffers; the next call drains them: 100 promotions, then 60 demotions.
  for (int i = 0; i < 100; ++i) p.RecordHit(key(i));
  check("drained hits");
  EXPECT_EQ(p.Stats().protected_bytes, 400u);
  p.UpdateCost(key(kKeys - 1), 300);  // the window's newest: 29 older keys leave it
  total += 290;
  check("grown window key");
  p.Reconfigure(200);  // window 100, protected 80
  check("smaller capacity");
  std::vector<std::string> victims;
  std::string v;
  while (victims.size() <= kKeys && p.PickVictim(&v)) {
    victims.push_back(v);
    ASSERT_TRUE(p.Remove(v)) << v;
  }
  ASSERT_EQ(victims.size(), size_t{kKeys});
  std::sort(victims.begin(), victims.end());
  EXPECT_EQ(std::unique(victims.begin(), victims.end()), victims.end());
}

TEST(WTinyLFU, AdmitTwiceKeepsOneNodeAndUpdateCostFloors) {
  WTinyLFU<std::string> p(1 << 20);
  p.Admit("k", 10);
  p.Admit("k", 20);
  auto s = p.Stats();
  EXPECT_EQ(s.window, 1u);
  EXPECT_EQ(s.window_bytes, 20u);
  p.UpdateCost("k", 5);
  EXPECT_EQ(p.Stats().window_bytes, 5u);
  p.UpdateCost("missing", 100);
  EXPECT_EQ(p.Stats().window_bytes, 5u);
}

TEST(WTinyLFU, FullHitBufferIsAppliedAtOnce) {
  WTinyLFU<uint64_t> p(1 << 20);
  // Find 65 keys that land in one buffer; the 65th hit forces a synchronous drain.
  std::vector<uint64_t> same;
  uint64_t target = KeyHasher<uint64_t>::Hash(0) & 15;
  for (uint64_t k = 0; same.size() < 65; ++k) {
    if ((KeyHasher<uint64_t>::Hash(k) & 15) == target) same.push_back(k);
  }
  for (uint64_t k : same) p.Admit(k, 70000);  // each overflows into probation
  for (size_t i = 0; i < 64; ++i) p.RecordHit(same[i]);
  p.RecordHit(same[64]);
  // Stats drains anyway; check the promotions all happened (subject to protected budget).
  auto s = p.Stats();
  EXPECT_GT(s.protected_, 0u);
  EXPECT_LE(s.protected_bytes, s.protected_budget);
}

// Cost updates wait in their key's buffer: more of them than a buffer drains at, on keys of one
// buffer, reach the policy before a later admission or removal of their key does.
TEST(WTinyLFU, QueuedCostUpdatesApplyInOrderPastTheDrainMark) {
  WTinyLFU<std::string> p(1 << 30);
  std::vector<std::string> same;
  const uint64_t target = KeyHasher<std::string>::Hash("k0") & 15;
  // Past three drains, with the last calls still waiting.
  constexpr size_t kCap = WTinyLFU<std::string>::kPendingBufferCap;
  for (int k = 0; same.size() < 3 * kCap + kCap / 2; ++k) {
    std::string key = "k" + std::to_string(k);
    if ((KeyHasher<std::string>::Hash(key) & 15) == target) same.push_back(key);
  }
  for (const std::string& k : same) p.Admit(k, 10);
  for (size_t i = 0; i < same.size(); ++i) p.UpdateCost(same[i], 100 + i);
  uint64_t want = 0;
  size_t kept = 0;
  // From the last key updated on, whose update still waits.
  for (size_t i = same.size(); i-- > 0;) {
    if (i % 5 == (same.size() - 1) % 5) {
      p.Admit(same[i], 7);  // a new admission's cost stands
      want += 7;
    } else if (i % 5 == same.size() % 5) {
      p.Remove(same[i]);
      continue;
    } else {
      want += 100 + i;
    }
    ++kept;
  }
  auto s = p.Stats();
  EXPECT_EQ(s.window + s.probation + s.protected_, kept);
  EXPECT_EQ(s.window_bytes + s.probation_bytes + s.protected_bytes, want);
  EXPECT_EQ(p.SegmentOf(same[same.size() - 5]), -1);
}

// Hits queued in one buffer on keys of many lengths (all past the inline string size) reach
// exactly the keys they name when the buffer is applied.
TEST(WTinyLFU, BufferedHitsOnLongKeysApplyToTheirOwnKeys) {
  WTinyLFU<std::string> p(1 << 20);  // protected budget 786,432: room for 11 keys of 70,000
  std::vector<std::string> same;
  const uint64_t target = KeyHasher<std::string>::Hash(std::string(40, 'x')) & 15;
  for (int k = 0; same.size() < 30; ++k) {
    std::string key = "key:" + std::string(static_cast<size_t>(16 + (k * 37) % 180), 'a' + k % 26) +
                      ":" + std::to_string(k);
    if ((KeyHasher<std::string>::Hash(key) & 15) == target) same.push_back(key);
  }
  for (const auto& k : same) p.Admit(k, 70000);  // each overflows into probation
  std::vector<bool> hit(same.size(), false);
  for (size_t i = same.size(); i-- > 0;) {
    if (i % 3 == 1 && i < 24) {
      p.RecordHit(same[i]);
      hit[i] = true;
    }
  }
  for (size_t i = 0; i < same.size(); ++i) {
    EXPECT_EQ(p.SegmentOf(same[i]), hit[i] ? 2 : 1) << same[i];
  }
}

TEST(WTinyLFU, AgeingHalvesCounters) {
  TinyCountMinSketch sk(1024);
  for (int i = 0; i < 3; ++i) sk.Increment(42);
  EXPECT_EQ(sk.Estimate(42), 3u);
  sk.Age();
  EXPECT_EQ(sk.Estimate(42), 1u);
  sk.Age();
  EXPECT_EQ(sk.Estimate(42), 0u);
  for (int i = 0; i < 40; ++i) sk.Increment(7);
  EXPECT_EQ(sk.Estimate(7), 15u);
}

TEST(WTinyLFU, ReconfigureKeepsOrDropsHistory) {
  WTinyLFU<std::string> p(1 << 20);
  p.Admit("k", 1);
  p.RecordHit("k");
  p.RecordHit("k");
  uint32_t before = p.EstimateForTesting("k");
  EXPECT_GT(before, 0u);
  p.Reconfigure((1 << 20) + 1);  // same width
  EXPECT_EQ(p.EstimateForTesting("k"), before);
  p.Reconfigure(1ull << 30);  // new width: history restarts
  EXPECT_EQ(p.EstimateForTesting("k"), 0u);
}

TEST(WTinyLFU, ConcurrentUse) {
  WTinyLFU<std::string> p(1 << 16);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&p, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string k = std::to_string(t * 100000 + i % 300);
        if (i % 3 == 0) p.Admit(k, 100);
        p.RecordHit(k);
        std::string v;
        if (i % 7 == 0 && p.PickVictim(&v)) p.Remove(v);
      }
    });
  }
  for (auto& t : ts) t.join();
  p.Reset();
  std::string v;
  EXPECT_FALSE(p.PickVictim(&v));
}

// Writers of one key take turns (as the keyspace's key locks make them) while other threads
// keep the policy busy: every admission, cost update and removal lands in order, so the sums
// the policy keeps are those of the keys' last costs.
TEST(WTinyLFU, ChangesMadeWhileThePolicyIsBusyKeepTheirOrder) {
  WTinyLFU<std::string> p(uint64_t{1} << 40);
  constexpr int kKeys = 64, kThreads = 6, kEach = 20000;
  std::vector<std::mutex> locks(kKeys);
  std::vector<int64_t> cost(kKeys, -1);  // -1: not admitted
  std::atomic<bool> done{false};
  // Holds the policy mutex much of the time, so that the writers' calls wait in the buffers.
  std::thread busy([&] {
    while (!done.load()) (void)p.Stats();
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      uint32_t r = 12345u + static_cast<uint32_t>(t);
      for (int i = 0; i < kEach; ++i) {
        r = r * 1664525u + 1013904223u;
        const int k = static_cast<int>((r >> 8) % kKeys);
        const std::string key = "k" + std::to_string(k);
        std::lock_guard<std::mutex> l(locks[k]);
        const uint64_t c = 1 + (r >> 20) % 1000;
        switch ((r >> 4) % 4) {
          case 0:
            p.Admit(key, c);
            cost[k] = static_cast<int64_t>(c);
            break;
          case 1:
          case 2:
            p.UpdateCost(key, c);
            if (cost[k] >= 0) cost[k] = static_cast<int64_t>(c);
            break;
          default:
            p.RecordHit(key);
            if (i % 8 == 0) {
              p.Remove(key);
              cost[k] = -1;
            }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  done = true;
  busy.join();
  uint64_t want = 0;
  size_t admitted = 0;
  for (int64_t c : cost) {
    if (c < 0) continue;
    want += static_cast<uint64_t>(c);
    ++admitted;
  }
  auto st = p.Stats();
  EXPECT_EQ(st.window + st.probation + st.protected_, admitted);
  EXPECT_EQ(st.window_bytes + st.probation_bytes + st.protected_bytes, want);
}

// Hits deferred on a thread reach their policies (each its own) when the outermost scope ends;
// another thread's hits do not wait; a key removed meanwhile is not tracked again; past the cap
// the hits go the usual way.
TEST(WTinyLFU, DeferredHitsWaitForTheOutermostScope) {
  using Policy = WTinyLFU<std::string>;
  Policy p(1 << 20), q(1 << 20);
  for (Policy* x : {&p, &q}) {
    x->Admit("a", 70000);  // each overflows into probation
    x->Admit("gone", 70000);
  }
  p.Admit("other", 70000);
  ASSERT_EQ(p.SegmentOf("a"), 1);
  {
    Policy::DeferHits outer;
    {
      Policy::DeferHits inner;
      p.RecordHit("a");
      q.RecordHit("a");
      p.RecordHit("gone");
    }
    EXPECT_EQ(Policy::DeferredHitsForTesting(), 3u);
    EXPECT_EQ(p.SegmentOf("a"), 1);
    EXPECT_EQ(q.SegmentOf("a"), 1);
    std::thread([&p] { p.RecordHit("other"); }).join();
    EXPECT_EQ(p.SegmentOf("other"), 2);
    EXPECT_TRUE(p.Remove("gone"));
  }
  EXPECT_EQ(Policy::DeferredHitsForTesting(), 0u);
  EXPECT_EQ(p.SegmentOf("a"), 2);
  EXPECT_EQ(q.SegmentOf("a"), 2);
  EXPECT_EQ(p.SegmentOf("gone"), -1);
  EXPECT_EQ(q.SegmentOf("gone"), 1);

  {
    Policy::DeferHits scope;
    for (size_t i = 0; i < Policy::kMaxDeferredHits; ++i) p.RecordHit("a");
    q.RecordHit("gone");
    EXPECT_EQ(q.SegmentOf("gone"), 2);
    EXPECT_EQ(Policy::DeferredHitsForTesting(), Policy::kMaxDeferredHits);
  }
  EXPECT_EQ(Policy::DeferredHitsForTesting(), 0u);
  EXPECT_EQ(p.SegmentOf("a"), 2);
}

// Runs of hits of one key, deferred, leave the policy as the same hits applied one by one do:
// the same frequencies (also across an ageing of the sketch, which the runs straddle) and the
// same segments.
TEST(WTinyLFU, DeferredRunsOfOneKeyActAsSingleHits) {
  using Policy = WTinyLFU<std::string>;
  Policy deferred(1 << 20), single(1 << 20);  // the sketch ages every 40,960 accesses
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("k" + std::to_string(i));
  for (Policy* p : {&deferred, &single}) {
    for (const auto& k : keys) p->Admit(k, 70000);  // most overflow into probation
  }
  // 41,000 hits in runs of 1 to 7: past the ageing and a few more. Each hit on `single` is
  // applied before the next (Stats drains), in batches slow enough for every hit to be kept.
  std::vector<std::pair<size_t, int>> runs;
  int total = 0;
  for (size_t i = 0; total < 41000; ++i) {
    const int len = static_cast<int>(i % 7) + 1;
    runs.emplace_back((i * 5) % keys.size(), len);
    total += len;
  }
  // Scopes of at most kMaxDeferredHits hits, so that every hit waits in one, far enough apart
  // for every hit to be kept (at most 4,096 hits in 20 ms).
  for (size_t r = 0; r < runs.size();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(deferred.HitShift(), 0u);
    Policy::DeferHits scope;
    size_t waiting = 0;
    for (; r < runs.size() && waiting + 7 <= Policy::kMaxDeferredHits; ++r) {
      for (int j = 0; j < runs[r].second; ++j) deferred.RecordHit(keys[runs[r].first]);
      waiting += static_cast<size_t>(runs[r].second);
    }
    ASSERT_EQ(Policy::DeferredHitsForTesting(), waiting);
  }
  int batch = 0;
  for (auto [k, len] : runs) {
    for (int j = 0; j < len; ++j) {
      single.RecordHit(keys[k]);
      (void)single.Stats();
      if (++batch == 1000) {
        batch = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ASSERT_EQ(single.HitShift(), 0u);
  bool aged = false;
  for (const auto& k : keys) {
    EXPECT_EQ(deferred.EstimateForTesting(k), single.EstimateForTesting(k)) << k;
    EXPECT_EQ(deferred.SegmentOf(k), single.SegmentOf(k)) << k;
    aged |= single.EstimateForTesting(k) < 15;
  }
  EXPECT_TRUE(aged);
}

// Hits far above the kept rate are sampled, while every admission still lands; once hits come
// slowly again, every one is kept and a single hit promotes a probation key again.
TEST(WTinyLFU, HitsUnderLoadAreSampledAndAllKeptOnceQuiet) {
  using Policy = WTinyLFU<std::string>;
  Policy p(1 << 20);  // protected budget 786,432: room for 11 keys of 70,000
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("k" + std::to_string(i));
  for (const auto& k : keys) p.Admit(k, 100);
  ASSERT_EQ(p.HitShift(), 0u);
  std::atomic<bool> sampled{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (size_t i = static_cast<size_t>(t); !sampled.load(); i += 7) {
        p.RecordHit(keys[i % keys.size()]);
        if (p.HitShift() > 0) sampled = true;
        if ((i & 1023) == 0 && std::chrono::steady_clock::now() > end) break;
      }
    });
  }
  // Admissions made meanwhile are all tracked.
  for (int i = 0; i < 500; ++i) p.Admit("new" + std::to_string(i), 100);
  for (auto& t : readers) t.join();
  ASSERT_TRUE(sampled.load()) << "the rate of hits never counted as load";
  auto s = p.Stats();
  EXPECT_EQ(s.window + s.probation + s.protected_, 1500u);

  // At most 50 hits a millisecond: a fifth of the kept rate.
  for (int round = 0; round < 5000 && p.HitShift() != 0; ++round) {
    for (int i = 0; i < 50; ++i) p.RecordHit(keys[static_cast<size_t>(i)]);
    (void)p.Stats();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(p.HitShift(), 0u);
  p.Admit("big", 70000);
  p.Admit("push", 70000);  // moves "big" out of the window into probation
  ASSERT_EQ(p.SegmentOf("big"), 1);
  p.RecordHit("big");
  EXPECT_EQ(p.SegmentOf("big"), 2);
}

}  // namespace
}  // namespace kv::shared::wtinylfu
