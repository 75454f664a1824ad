// RWMutex: a writer-preferring reader-writer lock. A thread waiting for the exclusive lock blocks
// shared lockers that arrive after it (holders already inside finish first), so a stream of
// readers cannot starve a writer. TryLock takes the exclusive lock only when nobody holds it and
// never blocks anyone. Not recursive: a thread holding a shared lock must not ask for another
// while a writer may be waiting.
//
// Key slots are held for well under a microsecond, and a hot key's slot is wanted by many
// threads at once. So a waiting thread first spins for a moment, and a released lock goes to
// whichever thread takes it first rather than being handed to a sleeping one: a hand-over to a
// sleeper would make every later locker wait for that sleeper to be scheduled. Sleepers wait on
// one futex word for writers and one for readers; a writer leaving wakes one waiting writer, or
// every waiting reader when no writer waits, and the last reader leaving wakes one writer.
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
  // state_: shared holders in the low 32 bits, announced (waiting or spinning) writers above
  // them, and the exclusive holder in the top bit.
  static constexpr uint64_t kReaderMask = 0xFFFFFFFFull;
  static constexpr uint64_t kWaitingOne = 1ull << 32;
  static constexpr uint64_t kWaitingMask = 0x7FFFFFFFull << 32;
  static constexpr uint64_t kWriter = 1ull << 63;

  void LockSlow();
  void RLockSlow();

  std::atomic<uint64_t> state_{0};
  // Futex words bumped on every wake-up of their side, and the number of their sleepers.
  std::atomic<uint32_t> writer_seq_{0};
  std::atomic<uint32_t> reader_seq_{0};
  std::atomic<uint32_t> writer_sleepers_{0};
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
