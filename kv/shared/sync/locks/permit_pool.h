// PermitPool: a counting semaphore of fixed capacity whose free permits are tokens. Taking a
// permit waits until one is free; giving one back never waits and drops the permit when the pool
// is already full. The lock manager bounds how many commands run at once with it.
//
// Safe for concurrent use. The fast paths (a free permit, nobody waiting) are one atomic
// read-modify-write each.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

namespace kv::shared::sync::locks {

class PermitPool {
 public:
  // An empty pool that can hold up to `capacity` permits.
  explicit PermitPool(int32_t capacity) : capacity_(capacity) {}
  PermitPool(const PermitPool&) = delete;
  PermitPool& operator=(const PermitPool&) = delete;

  // Takes one permit, waiting until one is free.
  void Acquire();
  // Takes one permit when one is free; never waits.
  bool TryAcquire();
  // Takes one permit, waiting until one is free or `stop` is requested: false when stopped
  // first.
  bool AcquireCancellable(std::stop_token stop);
  // Gives `n` permits back; those that do not fit are dropped.
  void Release(int64_t n = 1);

  int64_t Available() const { return free_.load(std::memory_order_relaxed); }
  int64_t Capacity() const { return capacity_; }

 private:
  const int32_t capacity_;
  // 32 bits so that waiting and waking use the futex on the counter itself.
  std::atomic<int32_t> free_{0};
};

}  // namespace kv::shared::sync::locks
