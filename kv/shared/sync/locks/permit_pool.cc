#include "kv/shared/sync/locks/permit_pool.h"

#include <chrono>
#include <thread>

namespace kv::shared::sync::locks {

bool PermitPool::TryAcquire() {
  int32_t v = free_.load(std::memory_order_relaxed);
  while (v > 0) {
    if (free_.compare_exchange_weak(v, v - 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void PermitPool::Acquire() {
  for (;;) {
    if (TryAcquire()) return;
    free_.wait(0, std::memory_order_relaxed);
  }
}

bool PermitPool::AcquireCancellable(std::stop_token stop) {
  // Only reconfiguration waits this way, so a short poll is cheaper than waking every waiter.
  for (;;) {
    if (TryAcquire()) return true;
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void PermitPool::Release(int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    int32_t v = free_.load(std::memory_order_relaxed);
    for (;;) {
      if (v >= capacity_) return;  // full: the permit is dropped
      if (free_.compare_exchange_weak(v, v + 1, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        break;
      }
    }
    free_.notify_one();
  }
}

}  // namespace kv::shared::sync::locks
