// HandoffMutex: a mutex for a lock that many threads queue on while each holder keeps it for
// some microseconds (the exclusive side of the global lock, which scripts without key locking
// take one after another).
//
// A mutex whose waiters all sleep hands the lock over through a wake-up: the holder leaves, and
// the lock stays free until the scheduler has run the woken thread, which on a busy machine costs
// more than the critical section itself. Here one waiter at a time spins for the lock instead of
// sleeping, so that it takes the lock the moment the holder leaves; once it has the lock it wakes
// one sleeper to spin in its place, while it works, off the path of the handoff. A spinner that
// waits longer than a short bound (a holder that runs long) gives up its turn and sleeps; a
// holder that leaves while nobody spins wakes a sleeper itself. Not fair, not recursive.
//
// Safe for concurrent use from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kv::shared::sync::locks {

class ZV_CAPABILITY("mutex") HandoffMutex {
 public:
  HandoffMutex() = default;
  HandoffMutex(const HandoffMutex&) = delete;
  HandoffMutex& operator=(const HandoffMutex&) = delete;

  bool try_lock() ZV_TRY_ACQUIRE(true) {
    return locked_.load(std::memory_order_relaxed) == 0 &&
           locked_.exchange(1, std::memory_order_acquire) == 0;
  }

  void lock() ZV_ACQUIRE() {
    if (try_lock()) return;
    for (;;) {
      if (spinner_.exchange(1, std::memory_order_seq_cst) == 0) {
        bool got = false;
        for (int i = 0; i < kSpins; ++i) {
          if (try_lock()) {
            got = true;
            break;
          }
          Pause();
        }
        spinner_.store(0, std::memory_order_seq_cst);
        if (got) {
          // The spinner's turn is free again: let a sleeper take it while this thread works.
          if (sleepers_.load(std::memory_order_seq_cst) > 0) WakeOne();
          return;
        }
      } else if (try_lock()) {
        return;
      }
      // Sleep until a holder leaves while nobody spins, or a spinner's turn comes free. The
      // lock is looked at after counting in, so a holder that left before the count was seen
      // is noticed here instead.
      const uint32_t seen = wake_.load(std::memory_order_seq_cst);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (locked_.load(std::memory_order_seq_cst) != 0) {
        wake_.wait(seen, std::memory_order_seq_cst);
      }
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  void unlock() ZV_RELEASE() {
    locked_.store(0, std::memory_order_seq_cst);
    // A spinner takes the lock on its own; without one, a sleeper must come and look.
    if (spinner_.load(std::memory_order_seq_cst) == 0 &&
        sleepers_.load(std::memory_order_seq_cst) > 0) {
      WakeOne();
    }
  }

 private:
  // About 50 to 200 microseconds of pauses, depending on the processor.
  static constexpr int kSpins = 4000;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
  void WakeOne() {
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_one();
  }

  alignas(64) std::atomic<uint32_t> locked_{0};
  std::atomic<uint32_t> spinner_{0};  // 1 while a waiter spins for the lock
  alignas(64) std::atomic<int32_t> sleepers_{0};
  std::atomic<uint32_t> wake_{0};  // the word sleepers wait on; bumped by every wake-up
};

}  // namespace kv::shared::sync::locks
