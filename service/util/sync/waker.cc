#include "service/util/sync/waker.h"

namespace zolvex::util::sync {

void Waker::Notify() {
  // The common case on a busy partition: a wake-up is already pending.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool Waker::WaitFor(const context::Context& ctx, std::chrono::nanoseconds pause) {
  if (pending_.exchange(false, std::memory_order_acq_rel)) return true;
  if (pause <= std::chrono::nanoseconds::zero() || ctx.Done()) return false;
  const auto until = ctx.Bound(context::Clock::now() +
                               std::chrono::duration_cast<context::Clock::duration>(pause));
  std::unique_lock lock(mu_);
  // Notify sets the flag before it takes the lock, so a wake-up cannot fall between the check
  // in the predicate and the wait.
  std::stop_token stop = ctx.StopToken();
  cv_.wait_until(lock, stop, until, [&] { return pending_.load(std::memory_order_acquire); });
  return pending_.exchange(false, std::memory_order_acq_rel);
}

WakerGroup::WakerGroup(size_t n) {
  wakers_.reserve(n < 1 ? 1 : n);
  for (size_t i = 0; i < (n < 1 ? 1 : n); ++i) wakers_.push_back(std::make_unique<Waker>());
}

void WakerGroup::NotifyAll() {
  for (auto& w : wakers_) w->Notify();
}

}  // namespace zolvex::util::sync
