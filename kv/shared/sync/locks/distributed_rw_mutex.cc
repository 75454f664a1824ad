#include "kv/shared/sync/locks/distributed_rw_mutex.h"

#include <chrono>
#include <thread>

#include "kv/shared/sync/locks/thread_stripe.h"

namespace kv::shared::sync::locks {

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
    waiting_readers_.fetch_add(1, std::memory_order_seq_cst);
    while (writer_.load(std::memory_order_acquire) != 0) {
      writer_.wait(1, std::memory_order_acquire);
    }
    waiting_readers_.fetch_sub(1, std::memory_order_seq_cst);
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
  }
}

void DistributedRWMutex::Lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  // Readers inside finish their commands; wait for them with a growing pause.
  auto pause = std::chrono::microseconds(1);
  for (int spins = 0; Readers() != 0; ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
      continue;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::microseconds(1000)) pause *= 2;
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
