#include "kv/shared/sync/locks/distributed_rw_mutex.h"

#include "kv/shared/sync/locks/futex.h"
#include "kv/shared/sync/locks/thread_stripe.h"

namespace kv::shared::sync::locks {

namespace {
constexpr int kSpins = 200;
}  // namespace

size_t DistributedRWMutex::MyStripe() { return ThreadStripe() % kStripes; }

int64_t DistributedRWMutex::Readers() const {
  int64_t sum = 0;
  for (const Stripe& s : stripes_) sum += s.readers.load(std::memory_order_seq_cst);
  return sum;
}

void DistributedRWMutex::RLockSlow(Stripe& s) {
  for (;;) {
    // A writer has announced itself: step back so that it can see the lock drain, and wait
    // until it is done.
    s.readers.fetch_sub(1, std::memory_order_seq_cst);
    WakeWriter();
    waiting_readers_.fetch_add(1, std::memory_order_seq_cst);
    while (writer_.load(std::memory_order_acquire) != 0) {
      writer_.wait(1, std::memory_order_acquire);
    }
    waiting_readers_.fetch_sub(1, std::memory_order_seq_cst);
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
  }
}

void DistributedRWMutex::WakeWriter() {
  drained_.fetch_add(1, std::memory_order_seq_cst);
  drained_.notify_one();
}

void DistributedRWMutex::Lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  // Readers inside finish their commands: spin a little, since most leave within microseconds,
  // then sleep until one of them leaves. A reader that leaves after the writer was announced
  // bumps drained_ after its count is gone, so a change since the load below is never missed.
  for (int spins = 0;; ++spins) {
    const uint32_t seen = drained_.load(std::memory_order_seq_cst);
    if (Readers() == 0) return;
    if (spins < kSpins) {
      CpuPause();
      continue;
    }
    drained_.wait(seen, std::memory_order_seq_cst);
  }
}

void DistributedRWMutex::Unlock() {
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();
  writers_.unlock();
}

bool DistributedRWMutex::TryLock() {
  if (!writers_.try_lock()) return false;
  if (Readers() != 0) {
    writers_.unlock();
    return false;
  }
  writer_.store(1, std::memory_order_seq_cst);
  if (Readers() != 0) {
    Unlock();
    return false;
  }
  return true;
}

}  // namespace kv::shared::sync::locks
