// RWMutex: a writer-preferring reader-writer lock. A thread waiting for the exclusive lock blocks
// shared lockers that arrive after it (holders already inside finish first), so a stream of
// readers cannot starve a writer. TryLock takes the exclusive lock only when nobody holds it and
// never blocks anyone. Not recursive: a thread holding a shared lock must not ask for another
// while a writer may be waiting.
//
// Key slots are held for well under a microsecond, and a hot key's slot is wanted by many
// threads at once. So a waiting thread first spins for a moment, and a released lock goes to
// whichever thread takes it first rather than being handed to a sleeping one: a hand-over to a
// sleeper would make every later locker wait for that sleeper to be scheduled. Of the writers
// that sleep, one at a time is on its way back: a leaving holder wakes one unless a writer woken
// before has not yet taken the lock or gone back to sleep. So a busy lock costs its holders
// about one wake-up call per hold at most and wakes no crowd of threads that would only sleep
// again, while the woken writer spins beside the newcomers and is usually awake by the time
// the lock comes free. The sleeping writers are counted in the lock's own word, together with
// that woken writer's mark, so a leaving holder's look at them and a sleeper's going to sleep
// cannot miss each other; they sleep on a counting semaphore, which
// keeps a wake-up given before its sleeper is in the kernel. Readers sleep on a futex word of
// their own: a writer leaving while no other writer waits wakes every waiting reader.
//
// Safe for concurrent use from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "kv/shared/sync/locks/locker.h"

namespace kv::shared::sync::locks {

class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void Lock() {
    uint64_t s = 0;
    if (!state_.compare_exchange_strong(s, kWriter, std::memory_order_seq_cst)) LockSlow();
  }
  void Unlock();
  bool TryLock() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kReaderMask)) == 0) {
      if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_seq_cst)) return true;
    }
    return false;
  }
  void RLock() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kWaitingMask)) != 0 ||
        !state_.compare_exchange_strong(s, s + 1, std::memory_order_seq_cst)) {
      RLockSlow();
    }
  }
  void RUnlock();

  // Test hooks (a snapshot, for tests that must know a thread reached its wait): whether a
  // writer is announced (waiting for the lock), and how many readers sleep in RLock.
  bool WriterWaitingForTesting() const {
    return (state_.load(std::memory_order_seq_cst) & kWaitingMask) != 0;
  }
  uint32_t SleepingReadersForTesting() const {
    return reader_sleepers_.load(std::memory_order_seq_cst);
  }

 private:
  // state_: shared holders in the low 20 bits, announced (spinning or sleeping) writers in the
  // next 20, sleeping writers in the 20 above them, then the mark of a woken writer that has not
  // yet taken the lock or slept again (no leaving holder wakes another meanwhile) and the
  // exclusive holder in the top bit.
  static constexpr uint64_t kReaderMask = (1ull << 20) - 1;
  static constexpr uint64_t kWaitingOne = 1ull << 20;
  static constexpr uint64_t kWaitingMask = kReaderMask << 20;
  static constexpr uint64_t kSleeperOne = 1ull << 40;
  static constexpr uint64_t kSleeperMask = kReaderMask << 40;
  static constexpr uint64_t kWoken = 1ull << 62;
  static constexpr uint64_t kWriter = 1ull << 63;

  void LockSlow();
  void RLockSlow();
  // Wakes one sleeping writer when the lock is free of holders, a writer sleeps and no woken
  // one is on its way; `s` is the state after the caller's release.
  void WakeWriter(uint64_t s);
  void AcquireWakeUp();
  void GiveWakeUp();

  std::atomic<uint64_t> state_{0};
  // Wake-ups given to sleeping writers and not taken yet (a counting semaphore's count).
  std::atomic<uint32_t> writer_wakeups_{0};
  // The readers' futex word, bumped on every wake-up of theirs, and their number.
  std::atomic<uint32_t> reader_seq_{0};
  std::atomic<uint32_t> reader_sleepers_{0};
};

// The exclusive side of an RWMutex as a Locker.
class WriteLocker final : public Locker {
 public:
  explicit WriteLocker(RWMutex& m) : m_(&m) {}
  void Lock() override { m_->Lock(); }
  void Unlock() override { m_->Unlock(); }

 private:
  RWMutex* m_;
};

// The shared side of an RWMutex as a Locker.
class ReadLocker final : public Locker {
 public:
  explicit ReadLocker(RWMutex& m) : m_(&m) {}
  void Lock() override { m_->RLock(); }
  void Unlock() override { m_->RUnlock(); }

 private:
  RWMutex* m_;
};

}  // namespace kv::shared::sync::locks
