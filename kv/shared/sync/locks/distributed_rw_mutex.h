// DistributedRWMutex: a writer-preferring reader-writer lock for locks that almost every command
// takes shared and that are taken exclusively only rarely (the lock manager's global lock).
//
// A shared holder counts itself in one of many cache-line-sized stripes, picked by its thread, so
// that threads on different cores taking the lock shared do not write one shared line. A writer
// announces itself first: from then on arriving readers step back and wait, and the writer waits
// until the readers already inside have left: it sums the stripes after a short spin and then
// sleeps until a reader leaves. The exclusive side is meant for whole-server operations and
// scripts, not for every command.
//
// A shared hold may be released on another thread than the one that took it. Not recursive: a
// thread holding the lock shared must not ask for it again while a writer may be waiting.
//
// Safe for concurrent use from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"
#include "kv/shared/sync/locks/handoff_mutex.h"

namespace kv::shared::sync::locks {

class DistributedRWMutex {
 public:
  static constexpr size_t kStripes = 32;

  DistributedRWMutex() = default;
  DistributedRWMutex(const DistributedRWMutex&) = delete;
  DistributedRWMutex& operator=(const DistributedRWMutex&) = delete;

  // Exclusive side: waits for the other writers, then for every shared holder. The writer holds
  // writers_ from Lock (or a successful TryLock) to Unlock, across calls, which the analysis
  // cannot follow.
  void Lock() ZV_NO_THREAD_SAFETY_ANALYSIS;
  void Unlock() ZV_NO_THREAD_SAFETY_ANALYSIS;
  // Takes the exclusive lock only when nobody holds the lock in any mode; never waits. Readers
  // that arrive during the attempt may wait for its few instructions.
  bool TryLock() ZV_NO_THREAD_SAFETY_ANALYSIS;

  // Shared side.
  void RLock() {
    Stripe& s = stripes_[MyStripe()];
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
    RLockSlow(s);
  }
  void RUnlock() {
    stripes_[MyStripe()].readers.fetch_sub(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) != 0) WakeWriter();
  }

  // Test hooks (a snapshot, for tests that must know a thread reached its wait): whether a
  // writer holds or waits for the lock, and how many readers stepped back and wait for it.
  bool WriterAnnouncedForTesting() const { return writer_.load(std::memory_order_seq_cst) != 0; }
  int64_t WaitingReadersForTesting() const {
    return waiting_readers_.load(std::memory_order_seq_cst);
  }

 private:
  struct alignas(64) Stripe {
    std::atomic<int64_t> readers{0};
  };

  static size_t MyStripe();
  void RLockSlow(Stripe& s);
  // A reader left while a writer waits for the lock to drain.
  void WakeWriter();
  // The sum over the stripes: never below the number of shared holders once a writer has
  // announced itself (only stepping-back readers add to it, and only for a moment).
  int64_t Readers() const;

  Stripe stripes_[kStripes];
  // 1 while a writer holds the lock or waits for it; readers wait on it.
  alignas(64) std::atomic<uint32_t> writer_{0};
  // One writer at a time. Writers are scripts run one after another, so the lock passes from
  // one to the next without a wake-up on the way.
  HandoffMutex writers_;
  std::atomic<int64_t> waiting_readers_{0};  // in RLockSlow's wait (slow path only)
  // Bumped by every reader that leaves while a writer is announced; the writer sleeps on it.
  alignas(64) std::atomic<uint32_t> drained_{0};
};

}  // namespace kv::shared::sync::locks
