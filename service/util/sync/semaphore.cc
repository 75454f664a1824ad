#include "service/util/sync/semaphore.h"

#include "service/util/async/panic.h"

namespace zolvex::util::sync {

Semaphore::Semaphore(int permits)
    : initialized_(true), capacity_(permits < 0 ? 0 : permits), free_(capacity_) {}

void Semaphore::Check() const {
  if (!initialized_) async::Panic(kUninitializedSemaphore);
}

void Semaphore::Acquire() {
  Check();
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return free_ > 0; });
  --free_;
}

bool Semaphore::TryAcquire(const context::Context& ctx, std::chrono::nanoseconds timeout) {
  Check();
  if (ctx.Done()) return false;
  std::unique_lock lock(mu_);
  // A free permit is taken without the wait's set-up: that registers a stop callback on the
  // context's stop state, which every task of a worker's cycle shares, and reads the clock.
  if (free_ > 0) {
    --free_;
    return true;
  }
  auto until = ctx.Bound(context::Clock::now() + timeout);
  if (!freed_.wait_until(lock, ctx.StopToken(), until, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  Check();
  {
    std::lock_guard lock(mu_);
    if (free_ >= capacity_) return;
    ++free_;
  }
  freed_.notify_one();
}

int Semaphore::Available() const {
  Check();
  std::lock_guard lock(mu_);
  return free_;
}

int Semaphore::Capacity() const {
  Check();
  return capacity_;
}

}  // namespace zolvex::util::sync
