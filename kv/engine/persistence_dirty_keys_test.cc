#include "kv/engine/persistence_dirty_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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
    d.Mark(k, s, del);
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
      d.Purge(written);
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

// With the numbering counter, a hot key's mark is open: writes of it with the same delete flag
// leave the marks alone, and a reader takes the counter as its sequence. Its mark never stands
// for less than the key's newest update, keeps that update's delete flag, and goes once a purge
// or a drop covers everything numbered.
TEST(DirtyKeysTest, OpenHotMarksNeverFallBehindTheKeysNewestUpdate) {
  std::atomic<uint64_t> numbered{0};
  DirtyKeys d(&numbered);
  std::map<std::string, Dirty> want;
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string(i));
  keys.push_back(std::string(MarkKey::kInline, 'M'));
  keys.push_back(std::string(MarkKey::kInline + 5, 'L'));
  auto mark = [&](const std::string& k, bool del) {
    const uint64_t s = numbered.fetch_add(1) + 1;
    d.Mark(k, s, del);
    want[k] = Dirty{s, del};
  };
  auto check = [&](const std::string& k, int step) {
    auto got = d.Find(k);
    auto it = want.find(k);
    if (it == want.end()) return;  // a mark may stay longer than its update needs
    ASSERT_TRUE(got) << step << " " << k;
    ASSERT_GE(got->sequence, it->second.sequence) << step << " " << k;
    ASSERT_LE(got->sequence, numbered.load()) << step << " " << k;
    ASSERT_EQ(got->deleted, it->second.deleted) << step << " " << k;
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string& k = keys[rng() % keys.size()];
    const int op = static_cast<int>(rng() % 100);
    if (op < 65) {
      for (int n = 1 + static_cast<int>(rng() % 10); n > 0; --n) mark(k, rng() % 7 == 0);
    } else if (op < 80) {
      // A reader finds the mark written (it stands for the key's newest update): the mark goes,
      // unless it is open and another key was numbered since, when it may stay.
      if (auto got = d.Find(k)) {
        const bool since = rng() % 2;
        if (since) mark(k == keys[0] ? keys[1] : keys[0], false);
        d.DropIf(k, got->sequence);
        if (!since) {
          ASSERT_FALSE(d.Find(k)) << step << " " << k;
        }
        if (!d.Find(k)) want.erase(k);
      }
    } else if (op < 85) {
      const uint64_t written = numbered.load() - rng() % 20;
      d.Purge(written);
      std::erase_if(want, [&](const auto& e) { return e.second.sequence <= written; });
    } else {
      check(k, step);
    }
    ASSERT_GE(d.Size(), want.size()) << step;
  }
  for (const std::string& k : keys) check(k, -1);
  d.Purge(numbered.load());
  EXPECT_EQ(d.Size(), 0u);
  for (const std::string& k : keys) EXPECT_FALSE(d.Find(k)) << k;
  mark(keys[0], false);
  mark(keys[0], false);
  d.Clear();
  EXPECT_EQ(d.Size(), 0u);
  EXPECT_FALSE(d.Find(keys[0]));
}

// Writers of hot keys (under each key's lock, numbered before they mark), other keys taking the
// shards' hot places and purges closing the open marks, all at once: every hot key's mark
// stands for its last update whenever its writers look.
TEST(DirtyKeysTest, OpenMarksClosedWhileWrittenKeepTheLastUpdate) {
  std::atomic<uint64_t> numbered{0};
  DirtyKeys d(&numbered);
  constexpr int kKeys = 2, kWriters = 4, kWrites = 20000;
  std::mutex key_locks[kKeys];
  Dirty last[kKeys];
  std::atomic<bool> done{false};
  std::atomic<int> behind{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      const int k = t % kKeys;
      const std::string key = "hot" + std::to_string(k);
      for (int i = 0; i < kWrites; ++i) {
        std::lock_guard<std::mutex> l(key_locks[k]);
        // The key's mark stands for its last update whatever was closed since.
        if (last[k].sequence != 0) {
          auto got = d.Find(key);
          if (!got || got->sequence < last[k].sequence || got->deleted != last[k].deleted) {
            behind.fetch_add(1);
          }
        }
        const bool del = i % 97 == 0;
        const uint64_t s = numbered.fetch_add(1, std::memory_order_acq_rel) + 1;
        d.Mark(key, s, del);
        last[k] = Dirty{s, del};
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; !done.load(); ++round) {
      for (int i = 0; i < 512; ++i) {
        const std::string key = "other" + std::to_string(round % 3) + ":" + std::to_string(i);
        d.Mark(key, numbered.fetch_add(1) + 1, false);
        d.Mark(key, numbered.fetch_add(1) + 1, false);
      }
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) d.Purge(0);
  });
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  done.store(true);
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(behind.load(), 0);
  for (int k = 0; k < kKeys; ++k) {
    auto got = d.Find("hot" + std::to_string(k));
    ASSERT_TRUE(got) << k;
    EXPECT_GE(got->sequence, last[k].sequence) << k;
    EXPECT_EQ(got->deleted, last[k].deleted) << k;
  }
}

}  // namespace
}  // namespace kv::engine
