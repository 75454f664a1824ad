// LockManager: the engine's concurrency control over the keyspace.
//
// It holds a fixed number of key slots, each a writer-preferring reader-writer lock, and one
// global reader-writer lock combined with a pool of parallelism permits (1 to 1000). A keyed
// command holds the global lock shared with one permit, then its keys' slots (shared for reads,
// exclusive for writes) in ascending slot order; whole-server operations (FLUSHDB, pause, resume,
// stop) take the global lock exclusively, never while holding slot locks. Keys with the same hash
// tag ("{user1}:a", "{user1}:b") share a slot.
//
// Lock order: shared global hold and permit, then slots ascending. (A writer of more than three
// keys tries its slots ascending without waiting and, on a busy one, lets go of the others
// before it waits for that one: it never waits while holding a slot.) A thread that holds a shared
// global hold must not ask for another (ReadLock, WriteLock, Global, NewSession): a waiting
// exclusive locker or an empty permit pool would leave it waiting for itself. Inner locking under
// a held global lock uses KeyReadLock, KeyWriteLock or a session.
//
// Thread safety: every method may be called from any thread once Init has run. The lockers it
// hands out are values owned by one thread, which calls Lock and later Unlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kv/shared/sync/locks/distributed_rw_mutex.h"
#include "kv/shared/sync/locks/exclusive_combiner.h"
#include "kv/shared/sync/locks/locker.h"
#include "kv/shared/sync/locks/permit_pool.h"
#include "kv/shared/sync/locks/rw_mutex.h"

namespace kv::shared::sync::locks {

class LockManager;

// The locker of a command's keys: optionally the shared global hold with its permit, then the
// distinct slots in ascending order, each shared or exclusive. Up to three slots need no
// allocation. Movable value; not copyable.
class SlotLock final : public Locker {
 public:
  SlotLock(SlotLock&&) noexcept = default;
  SlotLock& operator=(SlotLock&&) noexcept = default;
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  void Lock() override;
  void Unlock() override;

  // The distinct slots this locker covers, ascending.
  std::vector<uint64_t> Slots() const;
  bool HoldsGlobal() const { return global_; }
  bool Exclusive() const { return write_; }

 private:
  friend class LockManager;
  SlotLock(LockManager* m, bool global, bool write) : m_(m), global_(global), write_(write) {}

  template <typename F>
  void ForEachSlot(F&& f) const;
  // Takes the exclusive slots of a locker of more than three keys (see lock_manager.cc).
  void LockSlotsExclusive();

  LockManager* m_;
  bool global_;
  bool write_;
  uint8_t n_ = 0;  // slots in inline_ (0 to 3) when multi_ is empty
  uint64_t inline_[3] = {0, 0, 0};
  std::vector<uint64_t> multi_;  // sorted, repeats allowed; used for more than three keys
};

// Background work that holds the shared global lock for a long walk while locking one key (or a
// few) at a time. The function receives a locker whose Unlock steps out of all the session's
// locks (key lock, then global hold and permit) so that a waiting exclusive locker can run, and
// whose Lock takes them back; it must return with the lock taken.
class LockSession {
 public:
  virtual ~LockSession() = default;
  // Releases the session's shared global hold and permit. Idempotent.
  virtual void Close() = 0;
  virtual void WithReadLock(std::string_view key, const std::function<void(Locker&)>& fn) = 0;
  virtual void WithWriteLock(std::string_view key, const std::function<void(Locker&)>& fn) = 0;
  virtual void WithWriteLocks(std::span<const std::string_view> keys,
                              const std::function<void(Locker&)>& fn) = 0;
};

class LockManager {
 public:
  static constexpr int64_t kMaxParallelism = 1000;

  LockManager();
  ~LockManager();
  LockManager(const LockManager&) = delete;
  LockManager& operator=(const LockManager&) = delete;

  // Sets the manager up once: `slots` key slots (at least 1) and the parallelism clamped to
  // 1..1000. A second call ends the process ("manager already initialized").
  void Init(size_t slots, int64_t parallelism);

  // Lockers for a command's keys, with the shared global hold and a permit.
  template <typename Keys>
  SlotLock ReadLock(const Keys& keys) {
    return Get(false, true, keys);
  }
  template <typename Keys>
  SlotLock WriteLock(const Keys& keys) {
    return Get(true, true, keys);
  }
  SlotLock ReadLock(std::initializer_list<std::string_view> keys) { return Get(false, true, keys); }
  SlotLock WriteLock(std::initializer_list<std::string_view> keys) { return Get(true, true, keys); }

  // Lockers over the keys' slots only, without the global lock; no keys give a locker that does
  // nothing.
  template <typename Keys>
  SlotLock KeyReadLock(const Keys& keys) {
    return Get(false, false, keys);
  }
  template <typename Keys>
  SlotLock KeyWriteLock(const Keys& keys) {
    return Get(true, false, keys);
  }
  SlotLock KeyReadLock(std::initializer_list<std::string_view> keys) {
    return Get(false, false, keys);
  }
  SlotLock KeyWriteLock(std::initializer_list<std::string_view> keys) {
    return Get(true, false, keys);
  }

  // The exclusive global locker (waits for every shared holder, then takes one permit) and the
  // shared one (shared hold, then one permit).
  Locker& Global() { return global_; }
  Locker& GlobalR() { return global_r_; }

  // Runs fn under the exclusive global lock, combined with the other RunGlobal calls waiting
  // at the same time: one thread takes the lock once and runs them one after another, in
  // arrival order (ExclusiveCombiner). fn may run on another thread than the caller's; it must
  // not take or release the global lock, and the caller must hold no lock of the manager.
  template <typename F>
  void RunGlobal(F&& fn) {
    Permits();  // before Init: the fatal error of every global locker
    combiner_.Run(fn);
  }
  uint64_t GlobalBatchesForTesting() const { return combiner_.BatchesForTesting(); }

  // Permits in circulation (read without locks).
  int64_t Parallelism() const { return parallelism_.load(std::memory_order_relaxed); }
  // Changes the number of permits; waits (trying the exclusive global lock with back-off) for a
  // moment when no command holds the global lock. False for a count outside 1..1000 or when
  // `stop` is requested first; nothing changes then.
  bool SetParallelism(std::stop_token stop, int64_t count);
  // Permits in use, and free permits.
  int64_t Acquired() const;
  int64_t Available() const;

  // Test hooks: the global lock, and the threads sleeping for a permit.
  const DistributedRWMutex& GlobalMutexForTesting() const { return mutex_; }
  int32_t PermitSleepersForTesting() const;

  // Opens a session: takes the shared global hold and a permit until Close.
  std::unique_ptr<LockSession> NewSession();

  // Takes and lets go of each slot's lock exclusively, one slot after another: every command
  // that held a key's lock when this began has let go of it when this returns. The caller holds
  // no slot's lock (it may hold the global lock shared).
  void PassEverySlot();

  // The slot of a key: the seeded hash of its hash tag modulo the slot count.
  uint64_t SlotOf(std::string_view key) const;
  size_t SlotCount() const { return slot_count_; }

 private:
  friend class SlotLock;
  friend class Session;

  class GlobalLocker final : public Locker {
   public:
    explicit GlobalLocker(LockManager* m) : m_(m) {}
    void Lock() override;
    void Unlock() override;

   private:
    LockManager* m_;
  };
  class GlobalRLocker final : public Locker {
   public:
    explicit GlobalRLocker(LockManager* m) : m_(m) {}
    void Lock() override { m_->LockShared(); }
    void Unlock() override { m_->UnlockShared(); }

   private:
    LockManager* m_;
  };

  PermitPool& Permits() const;
  void LockShared();
  void UnlockShared();
  void LockSlot(uint64_t slot, bool write) { write ? slots_[slot].Lock() : slots_[slot].RLock(); }
  bool TryLockSlot(uint64_t slot) { return slots_[slot].TryLock(); }
  void UnlockSlot(uint64_t slot, bool write) {
    write ? slots_[slot].Unlock() : slots_[slot].RUnlock();
  }

  template <typename Keys>
  SlotLock Get(bool write, bool global, const Keys& keys) {
    SlotLock l(this, global, write);
    size_t n = 0;
    for (const auto& k : keys) {
      (void)k;
      ++n;
    }
    if (n <= 3) {
      for (const auto& k : keys) l.inline_[l.n_++] = SlotOf(std::string_view(k));
      SortInline(l);
    } else {
      l.multi_.reserve(n);
      for (const auto& k : keys) l.multi_.push_back(SlotOf(std::string_view(k)));
      SortMulti(l);
    }
    return l;
  }
  static void SortInline(SlotLock& l);
  static void SortMulti(SlotLock& l);

  // Every keyed command holds the global lock shared, so its readers count themselves in
  // per-thread stripes; only whole-server operations take it exclusively.
  DistributedRWMutex mutex_;
  std::unique_ptr<PermitPool> permits_;
  // One cache line per slot, so that commands on keys of neighbouring slots do not write the
  // same line.
  struct alignas(64) Slot : RWMutex {};
  std::unique_ptr<Slot[]> slots_;
  size_t slot_count_ = 0;
  std::atomic<int64_t> parallelism_{0};
  GlobalLocker global_{this};
  GlobalRLocker global_r_{this};
  ExclusiveCombiner combiner_{global_};
};

}  // namespace kv::shared::sync::locks
