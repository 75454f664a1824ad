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
    for (int spins = 0; writer_.load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins < kSpins) {
        CpuPause();
      } else {
        FutexWait(writer_, 1);
      }
    }
    waiting_readers_.fetch_sub(1, std::memory_order_seq_cst);
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
  }
}

void DistributedRWMutex::WakeWriter() {
  drained_.fetch_add(1, std::memory_order_seq_cst);
  if (writer_sleeps_.load(std::memory_order_seq_cst) != 0) FutexWakeOne(drained_);
}

void DistributedRWMutex::Lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  // Readers inside finish their commands: spin a little, since most leave within microseconds,
  // then sleep until one of them leaves. A reader that leaves after the writer was announced
  // bumps drained_ after its count is gone, so a change since the load below is never missed.
  for (int spins = 0;; ++spins) {
    if (spins < kSpins) {
      if (Readers() == 0) return;
      CpuPause();
      continue;
    }
    // Announce the sleep before the last look, so that a reader leaving after the look wakes
    // this thread (it reads writer_sleeps_ after bumping drained_).
    writer_sleeps_.store(1, std::memory_order_seq_cst);
    const uint32_t seen = drained_.load(std::memory_order_seq_cst);
    if (Readers() == 0) {
      writer_sleeps_.store(0, std::memory_order_seq_cst);
      return;
    }
    FutexWait(drained_, seen);
    writer_sleeps_.store(0, std::memory_order_seq_cst);
  }
}

void DistributedRWMutex::Unlock() {
  writer_.store(0, std::memory_order_seq_cst);
  // A reader counts itself waiting before it looks at writer_ and sleeps.
  if (waiting_readers_.load(std::memory_order_seq_cst) != 0) FutexWakeAll(writer_);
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
