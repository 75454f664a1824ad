// SpinMutex: a mutex for critical sections of a few dozen instructions that many threads enter
// at once (appending to a shared queue). A contended lock spins briefly, since its holder is
// about to leave, and only then sleeps on the lock word; unlock wakes one sleeper, and only when
// there is one. Not recursive. Usable with std::condition_variable_any.
//
// Safe for concurrent use from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kv::shared::sync {

class ZV_CAPABILITY("mutex") SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() ZV_ACQUIRE() {
    uint32_t c = kFree;
    if (state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      c = state_.load(std::memory_order_relaxed);
      if (c == kFree && state_.compare_exchange_weak(c, kLocked, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
        return;
      }
    }
    // Sleep until the holder leaves; kContended tells unlock that someone may sleep.
    c = state_.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      c = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  void unlock() ZV_RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }
  bool try_lock() ZV_TRY_ACQUIRE(true) {
    uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire);
  }

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1, kContended = 2;
  static constexpr int kSpins = 200;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
  std::atomic<uint32_t> state_{kFree};
};

class ZV_SCOPED_CAPABILITY SpinMutexLock {
 public:
  explicit SpinMutexLock(SpinMutex& mu) ZV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~SpinMutexLock() ZV_RELEASE() { mu_.unlock(); }
  SpinMutexLock(const SpinMutexLock&) = delete;
  SpinMutexLock& operator=(const SpinMutexLock&) = delete;

 private:
  SpinMutex& mu_;
};

}  // namespace kv::shared::sync
