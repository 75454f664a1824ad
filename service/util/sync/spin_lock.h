// SpinLock: a one-word lock for very short critical sections (a histogram record). Lock()
// retries TryLock(), yielding the processor between attempts; there is no waiting list and no
// owner check. Meets the standard Lockable requirements (lock/try_lock/unlock) so that
// std::lock_guard works. Safe from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace zolvex::util::sync {

class SpinLock {
 public:
  bool TryLock() {
    uint64_t expected = 0;
    return state_.load(std::memory_order_relaxed) == 0 &&
           state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void Lock() {
    while (!TryLock()) std::this_thread::yield();
  }
  void Unlock() { state_.store(0, std::memory_order_release); }
  bool IsLocked() const { return state_.load(std::memory_order_relaxed) == 1; }

  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  std::atomic<uint64_t> state_{0};
};

}  // namespace zolvex::util::sync
