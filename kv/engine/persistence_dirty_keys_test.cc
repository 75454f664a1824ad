#include "kv/engine/persistence_dirty_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kv::engine {
namespace {

// Every size around the word-wise comparison's bounds, with the keys differing in each single
// byte in turn (and in size alone): only equal keys compare equal.
TEST(DirtyKeysTest, SameKeyBytesTellsApartKeysDifferingInAnyByte) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'k');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(SameKeyBytes(a, std::string(a))) << n;
    EXPECT_FALSE(SameKeyBytes(a, a + "x")) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = static_cast<char>(b[i] ^ 0x20);
      EXPECT_FALSE(SameKeyBytes(a, b)) << "size " << n << ", byte " << i;
    }
  }
}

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

// Keys written in runs (each run makes its key its shard's hot key, putting the one before back
// into the map) mixed with single writes, late older marks, drops and purges: every key's mark
// and the count always match a plain map of the newest marks.
TEST(DirtyKeysTest, HotKeysKeepTheNewestMarkThroughDropsAndPurges) {
  DirtyKeys d;
  std::map<std::string, Dirty> want;
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  // Few keys over the shards, so that hot keys share shards with each other and with cold ones;
  // one key too long to be made hot.
  for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string(i));
  keys.push_back(std::string(MarkKey::kInline + 5, 'L'));
  uint64_t seq = 0, written = 0;
  auto mark = [&](const std::string& k, uint64_t s, bool del) {
    // Some marks skip the front line (the keys of a step before its last), also for the key
    // that holds it.
    if (rng() % 4 == 0) {
      d.MarkHashedInShard(k, DirtyKeys::HashOf(k), s, del);
    } else {
      d.Mark(k, s, del);
    }
    auto it = want.find(k);
    if (it == want.end()) {
      want[k] = Dirty{s, del};
    } else if (it->second.sequence <= s) {
      it->second = Dirty{s, del};
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string& k = keys[rng() % keys.size()];
    const int op = static_cast<int>(rng() % 100);
    if (op < 60) {
      // A run of writes of one key.
      for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) mark(k, ++seq, rng() % 5 == 0);
    } else if (op < 70) {
      // A late mark older than the key's newest.
      mark(k, seq > 10 ? seq - 10 : 1, true);
    } else if (op < 85) {
      auto it = want.find(k);
      const uint64_t s = it != want.end() && rng() % 2 ? it->second.sequence : seq + 1;
      d.DropIf(k, s);
      if (it != want.end() && it->second.sequence == s) want.erase(it);
    } else if (op < 88) {
      written = seq - rng() % 20;
      // The whole purge, or a round of partial ones over every shard from wherever the last
      // round stopped.
      if (rng() % 2) {
        d.Purge(written);
      } else {
        const size_t each = 1 + rng() % 40;
        for (size_t done = 0; done < DirtyKeys::kShardCount; done += each)
          d.PurgeSome(written, each);
      }
      std::erase_if(want, [&](const auto& e) { return e.second.sequence <= written; });
    } else {
      auto got = d.Find(k);
      auto it = want.find(k);
      ASSERT_EQ(got.has_value(), it != want.end()) << step << " " << k;
      if (got) {
        ASSERT_EQ(got->sequence, it->second.sequence) << step << " " << k;
        ASSERT_EQ(got->deleted, it->second.deleted) << step << " " << k;
      }
    }
    ASSERT_EQ(d.Size(), want.size()) << step;
  }
  for (const std::string& k : keys) {
    auto got = d.Find(k);
    auto it = want.find(k);
    ASSERT_EQ(got.has_value(), it != want.end()) << k;
    if (got) {
      EXPECT_EQ(got->sequence, it->second.sequence) << k;
    }
  }
  d.Clear();
  EXPECT_EQ(d.Size(), 0u);
  EXPECT_FALSE(d.Find(keys[0]));
  // A key made hot again after a clear starts from its new marks alone.
  mark(keys[0], ++seq, false);
  d.Mark(keys[0], ++seq, false);
  EXPECT_EQ(d.Find(keys[0])->sequence, seq);
  d.Purge(seq);
  EXPECT_FALSE(d.Find(keys[0]));
  EXPECT_EQ(d.Size(), 0u);
}

// A step's keys before its last skip the front place (MarkHashedInShard), also the key that
// holds it: its shard then has its newest mark, which finds, drops and purges all honour.
TEST(DirtyKeysTest, AStepsEarlierKeysMarkTheirShardsPastTheFrontKey) {
  DirtyKeys d;
  const std::string k = "front", other = "other";
  const size_t h = DirtyKeys::HashOf(k);
  d.Mark(k, 1, false);
  d.Mark(k, 2, false);  // twice in a row: the front key
  d.MarkHashedInShard(k, h, 3, true);
  ASSERT_TRUE(d.Find(k));
  EXPECT_EQ(d.Find(k)->sequence, 3u);
  EXPECT_TRUE(d.Find(k)->deleted);
  EXPECT_EQ(d.Size(), 1u);
  // The newest mark goes when its sequence is dropped, whichever place holds it.
  d.DropIf(k, 3);
  EXPECT_FALSE(d.Find(k));
  EXPECT_EQ(d.Size(), 0u);

  d.Mark(k, 4, false);
  d.Mark(k, 5, false);
  d.MarkHashedInShard(k, h, 6, false);
  // A drop of the front place's older mark leaves the newer one.
  d.DropIf(k, 5);
  ASSERT_TRUE(d.Find(k));
  EXPECT_EQ(d.Find(k)->sequence, 6u);
  d.Mark(k, 7, false);
  d.Mark(k, 8, false);
  d.MarkHashedInShard(k, h, 9, false);
  d.Mark(other, 10, false);
  // A purge up to the front place's mark writes it back under the shard's newer one.
  d.Purge(8);
  ASSERT_TRUE(d.Find(k));
  EXPECT_EQ(d.Find(k)->sequence, 9u);
  EXPECT_EQ(d.Size(), 2u);
  d.PurgeSome(9, DirtyKeys::kShardCount);
  EXPECT_FALSE(d.Find(k));
  EXPECT_EQ(d.Find(other)->sequence, 10u);
  EXPECT_EQ(d.Size(), 1u);
}

// The table under the marks with hashes chosen to collide: most keys share a few homes near the
// table's end, so runs of slots wrap around it, and removals (one at a time and in passes) shift
// slots back across the wrap. After every change each key's slot, mark and the count match a
// plain map; growth and shrinking keep them too.
TEST(DirtyKeysTest, MarkTableKeepsCollidingKeysThroughRemovalsAcrossItsEnd) {
  MarkTable t;
  std::map<std::string, uint64_t> want;
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  std::vector<size_t> hashes;
  for (int i = 0; i < 400; ++i) {
    keys.push_back(i % 7 == 0 ? std::string(MarkKey::kInline + 3, 'k') + std::to_string(i)
                              : "k" + std::to_string(i));
    // Homes 0 and the last few of any table of up to 1024 slots, and a few spread ones; some
    // keys share their whole hash.
    const size_t low = i % 5 == 4 ? rng() : static_cast<size_t>(1023 - i % 3) << 1;
    hashes.push_back(i % 11 == 0 ? hashes.empty() ? low : hashes.back() : low);
  }
  auto check = [&](int step) {
    ASSERT_EQ(t.size(), want.size()) << step;
    for (size_t i = 0; i < keys.size(); ++i) {
      const MarkTable::Slot* s = t.find(keys[i], hashes[i]);
      auto it = want.find(keys[i]);
      ASSERT_EQ(s != nullptr, it != want.end()) << step << " " << keys[i];
      if (s) {
        ASSERT_EQ(s->mark, it->second) << step << " " << keys[i];
      }
    }
  };
  uint64_t mark = 0;
  for (int step = 0; step < 3000; ++step) {
    const size_t i = rng() % (want.size() < 300 ? keys.size() : 60);
    const int op = static_cast<int>(rng() % 100);
    if (op < 55) {
      auto [s, fresh] = t.findOrInsert(keys[i], hashes[i], mark += 2);
      ASSERT_EQ(fresh, !want.count(keys[i])) << step;
      if (!fresh) s->mark = mark;
      want[keys[i]] = mark;
    } else if (op < 85) {
      if (MarkTable::Slot* s = t.find(keys[i], hashes[i])) t.erase(s);
      want.erase(keys[i]);
    } else if (op < 97) {
      const uint64_t below = mark - rng() % (mark + 1);
      t.eraseIf([&](uint64_t m) { return m <= below; });
      std::erase_if(want, [&](const auto& e) { return e.second <= below; });
    } else {
      t.shrink();
    }
    check(step);
  }
  t.eraseIf([](uint64_t) { return true; });
  EXPECT_EQ(t.size(), 0u);
  t.shrink();
  EXPECT_EQ(t.capacity(), 0u);
  EXPECT_EQ(t.find(keys[0], hashes[0]), nullptr);
}

// Two keys written in runs from several threads at once hand the place of the key marked most
// recently back and forth while other writers of the same keys race past it: whichever place
// each mark landed in, every key reads back its newest mark, the count is exact, and the marks
// go once written.
TEST(DirtyKeysTest, KeysTradingTheFrontPlaceAcrossThreadsKeepTheirNewest) {
  DirtyKeys d;
  constexpr int kThreads = 6, kRounds = 4000;
  const std::vector<std::string> keys = {"a", "b", "c"};
  std::atomic<uint64_t> seq{0};
  std::vector<std::vector<uint64_t>> newest(kThreads, std::vector<uint64_t>(keys.size()));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const size_t k = static_cast<size_t>((i / 3 + t) % 3);
        const uint64_t s = seq.fetch_add(1) + 1;
        // Every fifth mark as a step's key before its last (no look at the front place).
        if (i % 5 == 0) {
          d.MarkHashedInShard(keys[k], DirtyKeys::HashOf(keys[k]), s, false);
        } else {
          d.Mark(keys[k], s, false);
        }
        newest[t][k] = std::max(newest[t][k], s);
        if (i % 97 == 0) d.Purge(s / 2);  // marks of this low are all older than each key's newest
      }
    });
  }
  for (auto& w : writers) w.join();
  for (size_t k = 0; k < keys.size(); ++k) {
    uint64_t want = 0;
    for (int t = 0; t < kThreads; ++t) want = std::max(want, newest[t][k]);
    auto got = d.Find(keys[k]);
    ASSERT_TRUE(got) << keys[k];
    EXPECT_EQ(got->sequence, want) << keys[k];
    d.DropIf(keys[k], want);
    EXPECT_FALSE(d.Find(keys[k])) << keys[k];
  }
  EXPECT_EQ(d.Size(), 0u);
}

// Prefetches take no lock: threads prefetching keys while the tables grow, shrink and empty
// under them read only the places the tables publish, and the marks stay exact.
TEST(DirtyKeysTest, PrefetchesBesideGrowingAndShrinkingTablesChangeNothing) {
  DirtyKeys d;
  std::atomic<bool> done{false};
  std::vector<std::thread> prefetchers;
  for (int t = 0; t < 3; ++t) {
    prefetchers.emplace_back([&, t] {
      std::vector<std::string> batch(10);
      for (int i = t; !done.load(std::memory_order_relaxed); i += 7) {
        d.Prefetch("key:" + std::to_string(i % 5000));
        for (size_t j = 0; j < batch.size(); ++j)
          batch[j] = "key:" + std::to_string((i + j * 500) % 5000);
        d.PrefetchAll(batch);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5000; ++i) d.Mark("key:" + std::to_string(i), round * 5000 + i + 1, false);
    ASSERT_EQ(d.Size(), 5000u);
    if (round % 2 == 0) {
      d.Purge(round * 5000 + 5000);
      ASSERT_EQ(d.Size(), 0u);
    } else {
      d.Clear();
    }
  }
  done = true;
  for (auto& p : prefetchers) p.join();
  d.Mark("key:1", 7, true);
  auto m = d.Find("key:1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sequence, 7u);
  EXPECT_TRUE(m->deleted);
}

}  // namespace
}  // namespace kv::engine
