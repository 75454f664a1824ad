#include "kv/shared/sync/locks/permit_pool.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "kv/shared/sync/locks/futex.h"
#include "kv/shared/sync/locks/thread_stripe.h"

namespace kv::shared::sync::locks {

namespace {
constexpr int kSpins = 64;
}  // namespace

size_t PermitPool::Home() { return ThreadStripe() % kStripes; }

bool PermitPool::TakeFrom(Stripe& s) {
  int32_t v = s.free.load(std::memory_order_relaxed);
  while (v > 0) {
    if (s.free.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool PermitPool::TryAcquire() {
  const size_t home = Home();
  for (size_t i = 0; i < kStripes; ++i) {
    if (TakeFrom(stripes_[(home + i) % kStripes])) return true;
  }
  return false;
}

void PermitPool::Acquire() {
  for (;;) {
    if (TryAcquire()) return;
    // A releaser adds its permit and then looks for sleepers; a sleeper counts itself and then
    // looks at the stripes again (all sequentially consistent): either the sleeper finds the
    // permit or the releaser bumps the word the sleeper waits on. A short spin first, as
    // permits usually come back within microseconds; then the waiter sleeps on the word (a
    // futex, with no yielding in between: yielding waiters kept the cores busy under load).
    for (int i = 0; i < kSpins; ++i) {
      CpuPause();
      if (TryAcquire()) return;
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seq = wake_seq_.load(std::memory_order_seq_cst);
    if (TryAcquire()) {
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
    FutexWait(wake_seq_, seq);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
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
  if (n <= 0) return;
  Stripe& s = stripes_[Home()];
  int32_t v = s.free.load(std::memory_order_relaxed);
  int32_t added = 0;
  for (;;) {
    const int64_t room = capacity_ - static_cast<int64_t>(v);
    if (room <= 0) break;  // full: the permits are dropped
    const int32_t k = static_cast<int32_t>(n < room ? n : room);
    if (s.free.compare_exchange_weak(v, v + k, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
      added = k;
      break;
    }
  }
  if (added == 0 || sleepers_.load(std::memory_order_seq_cst) == 0) return;
  wake_seq_.fetch_add(1, std::memory_order_seq_cst);
  FutexWake(wake_seq_, added == 1 ? 1 : INT32_MAX);
}

int64_t PermitPool::Available() const {
  int64_t sum = 0;
  for (const Stripe& s : stripes_) sum += s.free.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace kv::shared::sync::locks
