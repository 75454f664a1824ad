// RWMutex: a writer-preferring reader-writer lock. A thread waiting for the exclusive lock blocks
// shared lockers that arrive after it (holders already inside finish first), so a stream of
// readers cannot starve a writer. TryLock takes the exclusive lock only when nobody holds it and
// never blocks anyone. Not recursive: a thread holding a shared lock must not ask for another
// while a writer may be waiting.
//
// Key slots are held for well under a microsecond, and a hot key's slot is wanted by many
// threads at once. So a released lock goes to whichever waiting thread takes it first rather
// than being handed to a sleeping one: a hand-over to a sleeper would make every later locker
// wait for that sleeper to be scheduled. A waiting writer spins for some 20 microseconds,
// looking at the lock after every pause, and then sleeps. What keeps a busy lock from standing
// free is that a waiter is awake when it comes free: a leaving holder that sees sleeping
// writers and fewer than two awake ones (one to take the lock now, one for the release after)
// wakes one sleeper, after its release, so the woken writer has a whole hold to be scheduled and
// is spinning by the time the lock comes free again. Only as many writers are woken as keep two
// awake, so no crowd wakes to go back to sleep. The sleeping writers are counted in the lock's
// own word, so that a leaving holder's look at them and a sleeper's going to sleep cannot miss
// each other; they sleep on a counting semaphore, which keeps a wake-up given before its sleeper
// is in the kernel.
//
// No writer waits for ever behind others that take the lock first: one that has slept and
// still not got the lock for a couple of milliseconds claims it (the hand-off mark), and from
// then on nobody else takes it free: the next release leaves it to that writer (waking it if it
// sleeps). Readers sleep on a futex word of their own: a writer leaving while no other writer
// waits wakes every waiting reader.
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
    while ((s & (kWriter | kReaderMask | kHandOff)) == 0) {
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
  // Writers asleep in Lock, and whether a writer has claimed the next hand-off.
  uint32_t SleepingWritersForTesting() const {
    return static_cast<uint32_t>((state_.load(std::memory_order_seq_cst) & kSleeperMask) >>
                                 kSleeperShift);
  }
  bool HandOffClaimedForTesting() const {
    return (state_.load(std::memory_order_seq_cst) & kHandOff) != 0;
  }

 private:
  // state_: shared holders in the low 20 bits, announced (spinning or sleeping) writers in the
  // next 20, sleeping writers in the 20 above them, then the hand-off mark of a writer that
  // waited too long (nobody else takes the lock while it is set) and the exclusive holder in the
  // top bit. Announced writers that do not sleep are awake: spinning, or woken and on their way.
  static constexpr int kWaitingShift = 20;
  static constexpr int kSleeperShift = 40;
  static constexpr uint64_t kReaderMask = (1ull << kWaitingShift) - 1;
  static constexpr uint64_t kWaitingOne = 1ull << kWaitingShift;
  static constexpr uint64_t kWaitingMask = kReaderMask << kWaitingShift;
  static constexpr uint64_t kSleeperOne = 1ull << kSleeperShift;
  static constexpr uint64_t kSleeperMask = kReaderMask << kSleeperShift;
  static constexpr uint64_t kHandOff = 1ull << 62;
  static constexpr uint64_t kWriter = 1ull << 63;

  void LockSlow();
  void RLockSlow();
  // After a release (`s` is the state it left): wakes the writer that claimed the hand-off, or
  // sleeping writers until two are awake (one when the lock has been taken again meanwhile).
  void AfterWriterRelease(uint64_t s);
  // Whether a sleeping writer is to be woken in state `s`, and the waking.
  static bool WantsWakeUp(uint64_t s);
  void WakeWriters(uint64_t s);
  void AcquireWakeUp();
  void GiveWakeUp();

  std::atomic<uint64_t> state_{0};
  // Wake-ups given to sleeping writers and not taken yet (a counting semaphore's count).
  std::atomic<uint32_t> writer_wakeups_{0};
  // The futex word of the writer that claimed the hand-off, bumped by every release meanwhile.
  std::atomic<uint32_t> hand_off_seq_{0};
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
