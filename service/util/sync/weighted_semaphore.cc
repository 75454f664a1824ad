#include "service/util/sync/weighted_semaphore.h"

#include "service/util/async/panic.h"

namespace zolvex::util::sync {

void WeightedSemaphore::Acquire(int64_t n) {
  if (n < 0) async::Panic(kAcquireNegative);
  if (n == 0) return;
  if (n > capacity_) async::Panic(kAcquireExceeds);
  std::unique_lock lock(mu_);
  if (waiters_.empty() && used_ + n <= capacity_) {
    used_ += n;
    return;
  }
  Waiter w(n);
  waiters_.push_back(&w);
  w.cv.wait(lock, [&] { return w.ready; });
}

void WeightedSemaphore::Release(int64_t n) {
  if (n < 0) async::Panic(kReleaseNegative);
  if (n == 0) return;
  std::unique_lock lock(mu_);
  if (used_ < n) {
    lock.unlock();
    async::Panic(kReleaseTooMuch);
  }
  used_ -= n;
  while (!waiters_.empty() && used_ + waiters_.front()->weight <= capacity_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    used_ += w->weight;
    w->ready = true;
    // Notified under the lock: the waiter's record lives on its stack and is gone as soon as
    // it sees `ready`.
    w->cv.notify_one();
  }
}

int64_t WeightedSemaphore::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t WeightedSemaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace zolvex::util::sync
