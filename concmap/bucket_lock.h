// BucketLock: a one-word mutex (4 bytes of state in an 8-byte slot) that guards one bucket
// chain of concmap::Map, so that a bucket still fills one 64-byte cache line.
//
// It spins briefly and then sleeps on a futex. Not recursive; unlock only from the locking
// thread. Thread-safe as a mutex is.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace concmap {

class alignas(8) BucketLock {
 public:
  BucketLock() = default;
  BucketLock(const BucketLock&) = delete;
  BucketLock& operator=(const BucketLock&) = delete;

  void lock() const {
    uint32_t expected = kUnlocked;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) [[likely]] {
      return;
    }
    LockSlow();
  }

  bool try_lock() const {
    uint32_t expected = kUnlocked;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() const {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) [[unlikely]] {
      Futex(FUTEX_WAKE_PRIVATE, 1);
    }
  }

 private:
  static constexpr uint32_t kUnlocked = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and a thread may sleep on it

  void LockSlow() const {
    for (int i = 0; i < 100; ++i) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if (s == kUnlocked) {
        if (state_.compare_exchange_weak(s, kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
      } else if (s == kContended) {
        break;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked) {
      Futex(FUTEX_WAIT_PRIVATE, kContended);
    }
  }

  void Futex(int op, uint32_t val) const {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), op, val, nullptr, nullptr, 0);
  }

  mutable std::atomic<uint32_t> state_{kUnlocked};
};

static_assert(sizeof(BucketLock) == 8);

}  // namespace concmap
