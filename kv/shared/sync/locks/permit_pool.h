// PermitPool: a counting semaphore of fixed capacity whose free permits are tokens. Taking a
// permit waits until one is free; giving one back never waits and drops the permit when the pool
// is already full. The lock manager bounds how many commands run at once with it.
//
// Every command takes and gives back a permit, so the free permits are kept in cache-line
// stripes picked by the calling thread: a thread takes from its own stripe first and gives back
// to it, and only looks at the other stripes when its own is empty. Which stripe holds a free
// permit is not observable; Available() sums the stripes (a moment's reading under concurrent
// use). The capacity bounds each stripe, so a pool given back more than it handed out keeps at
// most its capacity in any one stripe.
//
// Safe for concurrent use. The fast paths (a free permit in the thread's stripe, nobody
// waiting) are one atomic read-modify-write on a line that mostly stays in the thread's cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace kv::shared::sync::locks {

class PermitPool {
 public:
  static constexpr size_t kStripes = 16;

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

  int64_t Available() const;
  int64_t Capacity() const { return capacity_; }
  // Threads sleeping in Acquire (a snapshot, for tests).
  int32_t SleepersForTesting() const { return sleepers_.load(std::memory_order_seq_cst); }

 private:
  struct alignas(64) Stripe {
    std::atomic<int32_t> free{0};
  };

  static size_t Home();
  static bool TakeFrom(Stripe& s);

  const int32_t capacity_;
  Stripe stripes_[kStripes];
  // Threads sleeping in Acquire, and the word they sleep on (bumped by every release that finds
  // a sleeper).
  alignas(64) std::atomic<int32_t> sleepers_{0};
  std::atomic<uint32_t> wake_seq_{0};
};

}  // namespace kv::shared::sync::locks
