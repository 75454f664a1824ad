// Futex: sleeping on a 32-bit word and waking its sleepers, with no spinning or yielding of its
// own, for waits whose caller chooses its own spinning first (ExclusiveCombiner's callers spin a
// moment on their record, then sleep until their function has run; PermitPool's waiters spin a
// moment for a permit, then sleep until one is given back).
//
// FutexWait returns when woken, on a signal, or at once when the word no longer holds
// `expected`; callers always look at the word again. FutexWaitUntil also returns at its
// deadline. FutexWake may be called for an address
// whose owner has gone (a waiter that saw the new value and left): it touches no memory and at
// worst wakes some other futex sleeper early, which every waiter tolerates.
//
// Safe from any thread.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace kv::shared::sync::locks {

inline void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          nullptr, nullptr, 0);
}

// FutexWait until an absolute time of the steady clock (CLOCK_MONOTONIC, the clock of a futex
// wait's absolute deadline). Returns false when the wait ended because the deadline passed (or
// had passed), true otherwise: woken, a signal, or the word no longer held `expected`.
inline bool FutexWaitUntil(const std::atomic<uint32_t>& word, uint32_t expected,
                           std::chrono::steady_clock::time_point deadline) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  timespec ts{};
  if (ns > 0) {
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  const long r = syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word),
                         FUTEX_WAIT_BITSET_PRIVATE, expected, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
  return r == 0 || errno != ETIMEDOUT;
}

inline void FutexWake(const std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}
inline void FutexWakeOne(const std::atomic<uint32_t>& word) { FutexWake(word, 1); }

// One spin-wait hint to the CPU.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace kv::shared::sync::locks
