#include "kv/shared/sync/locks/lock_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "kv/shared/hashing/hashing.h"
#include "kv/shared/sync/with_lock.h"

namespace kv::shared::sync::locks {
namespace {

using base::testing::Eventually;
using kv::shared::sync::WithLock;
using kv::shared::sync::WithoutLock;

using namespace std::chrono_literals;

TEST(LockManagerTest, SlotsFollowHashTags) {
  LockManager m;
  m.Init(4096, 4);
  EXPECT_EQ(m.SlotOf("{user1}:a"), m.SlotOf("{user1}:b"));
  EXPECT_EQ(m.SlotOf("{user1}:a"), m.SlotOf("user1"));
  EXPECT_EQ(m.SlotOf("{}x"), hashing::MapHash("{}x") % 4096);
  EXPECT_EQ(m.SlotOf("{abc"), hashing::MapHash("{abc") % 4096);
  EXPECT_EQ(m.SlotOf("a}{b}"), m.SlotOf("b"));

  SlotLock two = m.WriteLock({"{user1}:a", "{user1}:b"});
  EXPECT_EQ(two.Slots().size(), 1u);
  EXPECT_TRUE(two.HoldsGlobal());
  two.Lock();  // the shared slot is taken once, or this would deadlock
  two.Unlock();

  SlotLock none = m.WriteLock(std::vector<std::string>{});
  EXPECT_TRUE(none.HoldsGlobal());
  EXPECT_TRUE(none.Slots().empty());
  SlotLock nop = m.KeyWriteLock(std::vector<std::string>{});
  EXPECT_FALSE(nop.HoldsGlobal());
  EXPECT_TRUE(nop.Slots().empty());
  nop.Lock();
  nop.Unlock();
  EXPECT_EQ(m.Available(), 4);
}

TEST(LockManagerTest, ManyKeysLockDistinctSlotsAscendingOnce) {
  LockManager m;
  m.Init(4096, 2);
  // Three tags in distinct slots (retry tag names on the rare collision).
  std::vector<std::string> tags;
  for (int i = 0; tags.size() < 3; ++i) {
    std::string t = "t" + std::to_string(i);
    bool clash = false;
    for (auto& o : tags) clash |= m.SlotOf(o) == m.SlotOf(t);
    if (!clash) tags.push_back(t);
  }
  std::vector<std::string> keys = {"{" + tags[2] + "}a", "{" + tags[0] + "}b", "{" + tags[1] + "}c",
                                   "{" + tags[0] + "}d", "{" + tags[2] + "}e"};
  for (bool write : {true, false}) {
    SlotLock l = write ? m.WriteLock(keys) : m.ReadLock(keys);
    std::vector<uint64_t> slots = l.Slots();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
    l.Lock();
    EXPECT_EQ(m.Acquired(), 1);
    l.Unlock();
    EXPECT_EQ(m.Acquired(), 0);
  }
  // Three keys, two distinct slots.
  SlotLock three = m.WriteLock({keys[0], keys[1], keys[4]});
  EXPECT_EQ(three.Slots().size(), 2u);
  three.Lock();
  three.Unlock();
}

TEST(LockManagerTest, WriteLocksExcludeEachOtherReadsShare) {
  LockManager m;
  m.Init(64, 8);
  // Exclusive: counters updated non-atomically under the key's write lock stay exact.
  int64_t counter[3] = {0, 0, 0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<std::string> keys = {"{k0}", "{k1}", "{k2}"};
        if (t % 2) std::swap(keys[0], keys[2]);  // order of keys must not matter
        SlotLock l = m.WriteLock(keys);
        WithLock(l, [&] {
          for (auto& c : counter) ++c;
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  for (auto c : counter) EXPECT_EQ(c, 12000);
  // Shared: two readers of one key are inside at once.
  SlotLock r1 = m.ReadLock({"k"});
  r1.Lock();
  auto f = std::async(std::launch::async, [&] {
    SlotLock r2 = m.ReadLock({"k"});
    r2.Lock();
    r2.Unlock();
  });
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  r1.Unlock();
}

// Keys of `n` distinct slots ("{t<i>}" tags, skipping tags whose slot another took).
std::vector<std::string> DistinctSlotKeys(LockManager& m, size_t n) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < n; ++i) {
    std::string k = "{t" + std::to_string(i) + "}";
    bool clash = false;
    for (auto& o : keys) clash |= m.SlotOf(o) == m.SlotOf(k);
    if (!clash) keys.push_back(k);
  }
  return keys;
}

TEST(LockManagerTest, ManyKeyWriterWaitsHoldingNoSlot) {
  LockManager m;
  m.Init(4096, 4);
  std::vector<std::string> keys = DistinctSlotKeys(m, 5);
  std::sort(keys.begin(), keys.end(),
            [&](const std::string& a, const std::string& b) { return m.SlotOf(a) < m.SlotOf(b); });
  // The writer of all five finds its fourth slot taken: while it waits, its lower slots are
  // free for others, and it gets all five once the holder lets go.
  SlotLock fourth = m.KeyWriteLock({keys[3]});
  fourth.Lock();
  std::atomic<bool> in{false};
  auto writer = std::async(std::launch::async, [&] {
    SlotLock l = m.WriteLock(keys);
    l.Lock();
    in = true;
    l.Unlock();
  });
  for (int i : {0, 1, 2, 4}) {
    SlotLock other = m.KeyWriteLock({keys[i]});
    auto f = std::async(std::launch::async, [&] {
      other.Lock();
      other.Unlock();
    });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << "slot " << i << " stayed held";
  }
  EXPECT_FALSE(in);
  fourth.Unlock();
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(in);
  EXPECT_EQ(m.Acquired(), 0);
}

// A writer of many slots that others sleep on wakes every one of them when it lets go, writers
// and readers alike: none is left asleep on a slot that is free.
TEST(LockManagerTest, ManyKeyReleaseWakesEveryWaiter) {
  LockManager m;
  m.Init(4096, 32);
  std::vector<std::string> keys = DistinctSlotKeys(m, 12);
  SlotLock all = m.WriteLock(keys);
  all.Lock();
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < keys.size(); ++i) {
    waiters.emplace_back([&, i] {
      SlotLock l = i % 2 == 0 ? m.KeyWriteLock({keys[i]}) : m.KeyReadLock({keys[i]});
      l.Lock();
      l.Unlock();
      ++done;
    });
  }
  // Long enough for the waiters to stop spinning and sleep (they pass either way once woken).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), 0);
  all.Unlock();
  EXPECT_TRUE(Eventually([&] { return done.load() == static_cast<int>(keys.size()); }, 10s));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(m.Acquired(), 0);
}

TEST(LockManagerTest, OverlappingManyKeyWritersStayExclusive) {
  LockManager m;
  m.Init(4096, 16);
  std::vector<std::string> keys = DistinctSlotKeys(m, 8);
  int64_t counter[8] = {};
  std::vector<std::thread> ts;
  // Writers of six of the eight keys (each a different six, so they overlap), writers of one key
  // and readers of five (both taking their slots in order, waiting on each).
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        if (t < 6) {
          std::vector<std::string> mine;
          for (int k = 0; k < 8; ++k) {
            if (k != t && k != (t + i) % 8) mine.push_back(keys[k]);
          }
          SlotLock l = m.WriteLock(mine);
          WithLock(l, [&] {
            for (int k = 0; k < 8; ++k) {
              if (k != t && k != (t + i) % 8) ++counter[k];
            }
          });
        } else if (t == 6) {
          SlotLock l = m.WriteLock({keys[i % 8]});
          WithLock(l, [&] { ++counter[i % 8]; });
        } else {
          std::vector<std::string> five(keys.begin() + i % 4, keys.begin() + i % 4 + 5);
          SlotLock l = m.ReadLock(five);
          WithLock(l, [&] {});
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  int64_t total = 0;
  for (auto c : counter) total += c;
  // Each many-key write adds 6 or 7 (when its two left-out keys are the same one).
  int64_t expected = 1500;
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 1500; ++i) expected += (t + i) % 8 == t ? 7 : 6;
  }
  EXPECT_EQ(total, expected);
  EXPECT_EQ(m.Acquired(), 0);
}

TEST(LockManagerTest, InitClampsParallelismAndRejectsSecondInit) {
  LockManager a, b;
  a.Init(1, 0);
  EXPECT_EQ(a.Parallelism(), 1);
  EXPECT_EQ(a.Available(), 1);
  b.Init(1, 5000);
  EXPECT_EQ(b.Parallelism(), 1000);
  EXPECT_EQ(b.Available(), 1000);
  EXPECT_DEATH(a.Init(1, 1), "manager already initialized");
  LockManager c;
  EXPECT_DEATH(c.Available(), "uninitialized semaphore");
}

TEST(LockManagerTest, SetParallelism) {
  LockManager m;
  m.Init(16, 4);
  std::stop_source never;
  EXPECT_FALSE(m.SetParallelism(never.get_token(), 0));
  EXPECT_FALSE(m.SetParallelism(never.get_token(), 1001));
  EXPECT_EQ(m.Parallelism(), 4);

  // With the current value it returns at once, even while the global lock is held exclusively.
  m.Global().Lock();
  EXPECT_TRUE(m.SetParallelism(never.get_token(), 4));
  // A stop ends the wait with nothing changed.
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return m.SetParallelism(stop.get_token(), 2); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_FALSE(waiting.get());
  m.Global().Unlock();
  EXPECT_EQ(m.Parallelism(), 4);
  EXPECT_EQ(m.Available(), 4);

  // Lowering 4 -> 2 while two commands hold permits waits until they finish. (The keys are in
  // different slots: slots come from a seeded hash, and one thread write-locking one slot
  // twice would deadlock itself.)
  std::string b = "b";
  for (int i = 0; m.SlotOf(b) == m.SlotOf("a"); ++i) b = "b" + std::to_string(i);
  SlotLock c1 = m.WriteLock({"a"});
  SlotLock c2 = m.WriteLock({std::string_view(b)});
  c1.Lock();
  c2.Lock();
  EXPECT_EQ(m.Acquired(), 2);
  auto lower =
      std::async(std::launch::async, [&] { return m.SetParallelism(never.get_token(), 2); });
  EXPECT_EQ(lower.wait_for(50ms), std::future_status::timeout);
  // New commands keep running meanwhile: a try does not block shared lockers. (The key is one
  // whose slot is neither of the held ones: slots come from a seeded hash.)
  std::string other = "c";
  for (int i = 0; m.SlotOf(other) == m.SlotOf("a") || m.SlotOf(other) == m.SlotOf(b); ++i) {
    other = "c" + std::to_string(i);
  }
  SlotLock c3 = m.ReadLock({std::string_view(other)});
  c3.Lock();
  c3.Unlock();
  c1.Unlock();
  c2.Unlock();
  EXPECT_TRUE(lower.get());
  EXPECT_EQ(m.Parallelism(), 2);
  EXPECT_EQ(m.Available(), 2);
  EXPECT_TRUE(m.SetParallelism(never.get_token(), 7));
  EXPECT_EQ(m.Available(), 7);
}

TEST(LockManagerTest, PermitsBoundConcurrencyAndExclusiveWaitsAheadOfLaterCommands) {
  LockManager m;
  m.Init(16, 1);
  std::mutex mu;
  std::vector<std::string> order;
  auto log = [&](std::string s) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(std::move(s));
  };

  std::string b = "b";
  for (int i = 0; m.SlotOf(b) == m.SlotOf("a"); ++i) b = "b" + std::to_string(i);
  std::string c = "c";
  for (int i = 0; m.SlotOf(c) == m.SlotOf("a"); ++i) c = "c" + std::to_string(i);
  SlotLock first = m.WriteLock({"a"});
  first.Lock();
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    SlotLock l = m.WriteLock({std::string_view(b)});  // another slot: only the permit waits
    l.Lock();
    second_in = true;
    log("second");
    l.Unlock();
  });
  // Each waiter is seen waiting before the next one starts, so the order of arrival is known.
  ASSERT_TRUE(Eventually([&] { return m.PermitSleepersForTesting() == 1; }));
  EXPECT_FALSE(second_in.load());
  EXPECT_EQ(m.Available(), 0);

  std::atomic<bool> global_in{false};
  std::thread global([&] {
    m.Global().Lock();
    global_in = true;
    log("global");
    m.Global().Unlock();
  });
  ASSERT_TRUE(Eventually([&] { return m.GlobalMutexForTesting().WriterAnnouncedForTesting(); }));
  std::atomic<bool> third_in{false};
  std::thread third([&] {
    SlotLock l = m.ReadLock({std::string_view(c)});
    l.Lock();
    third_in = true;
    log("third");
    l.Unlock();
  });
  ASSERT_TRUE(
      Eventually([&] { return m.GlobalMutexForTesting().WaitingReadersForTesting() == 1; }));
  EXPECT_FALSE(global_in.load());
  EXPECT_FALSE(third_in.load());
  first.Unlock();
  second.join();
  global.join();
  third.join();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "global", "third"}));
  EXPECT_EQ(m.Available(), 1);
}

TEST(LockManagerTest, WaitingExclusiveIsNotStarvedByReaders) {
  LockManager m;
  m.Init(64, 8);
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      std::string key = "k" + std::to_string(t);
      while (!done) {
        SlotLock l = m.ReadLock({key});
        l.Lock();
        ++reads;
        std::this_thread::yield();
        l.Unlock();
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return reads > 1000; }));
  // Readers overlap continuously, so a reader-preferring lock would never let this in.
  auto got = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      m.Global().Lock();
      m.Global().Unlock();
    }
  });
  EXPECT_EQ(got.wait_for(20s), std::future_status::ready);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(m.Available(), 8);
}

TEST(LockManagerTest, SessionStepsOutForExclusiveLocker) {
  LockManager m;
  m.Init(16, 2);
  auto s = m.NewSession();
  EXPECT_EQ(m.Acquired(), 1);
  std::atomic<bool> global_in{false};
  std::thread global;
  std::future<void> other;
  s->WithWriteLock("k", [&](Locker& l) {
    EXPECT_EQ(m.Acquired(), 1);
    global = std::thread([&] {
      m.Global().Lock();
      global_in = true;
      m.Global().Unlock();
    });
    ASSERT_TRUE(Eventually([&] { return m.GlobalMutexForTesting().WriterAnnouncedForTesting(); }));
    EXPECT_FALSE(global_in.load());
    WithoutLock(l, [&] { EXPECT_TRUE(Eventually([&] { return global_in.load(); })); });
    // Back in: the key lock is held again, so another writer of k must wait.
    other = std::async(std::launch::async, [&] {
      SlotLock w = m.KeyWriteLock({"k"});
      w.Lock();
      w.Unlock();
    });
    EXPECT_EQ(other.wait_for(30ms), std::future_status::timeout);
    global.join();
  });
  other.get();  // the key lock was released when the function returned
  std::vector<std::string_view> keys = {"x", "y", "z", "w"};
  int ran = 0;
  s->WithWriteLocks(keys, [&](Locker&) { ++ran; });
  s->WithReadLock("x", [&](Locker&) { ++ran; });
  EXPECT_EQ(ran, 2);

  // An exclusive locker waits for the session until Close.
  global_in = false;
  std::thread g2([&] {
    m.Global().Lock();
    global_in = true;
    m.Global().Unlock();
  });
  ASSERT_TRUE(Eventually([&] { return m.GlobalMutexForTesting().WriterAnnouncedForTesting(); }));
  EXPECT_FALSE(global_in.load());
  s->Close();
  g2.join();
  EXPECT_TRUE(global_in.load());
  EXPECT_TRUE(Eventually([&] { return m.Available() == 2; }));
}

}  // namespace
}  // namespace kv::shared::sync::locks
