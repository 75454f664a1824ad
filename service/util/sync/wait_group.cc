/*
 * Keeps a count under one mutex; waiters sleep until an Add brings it to zero.
 */
#include "service/util/sync/wait_group.h"

#include "service/util/async/panic.h"

namespace zolvex::util::sync {

void WaitGroup::Add(int64_t n) {
  std::unique_lock lock(mu_);
  // Tested before the change, so a panicking call leaves the count untouched.
  if (count_ + n < 0) {
    lock.unlock();
    async::Panic(kNegativeWaitGroup);
  }
  count_ += n;
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // A count already at zero gives true without waiting.
  return zero_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

}  // namespace zolvex::util::sync
