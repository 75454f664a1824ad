/*
 * Counts cost per window and key, while a ticker thread renews the window id and prunes old
 * windows alongside the callers. Callers and pruning meet at mu_; the separate stop_mu_ serves
 * only the shutdown of the thread.
 */
#include "service/api/public/limiter.h"

namespace zolvex::api::publicapi {

Limiter::Limiter(std::chrono::milliseconds window, std::function<int64_t()> now_seconds, bool tick)
    : now_(std::move(now_seconds)),
      seconds_until_next_window_(
          std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(window).count())),
      window_(Now()) {
  if (!tick) return;
  ticker_ = std::thread([this, window] {
    int n = 0;
    std::unique_lock<std::mutex> l(stop_mu_);
    while (!stop_cv_.wait_for(l, window, [this] { return stop_; })) {
      // Unlocked during the work, so the destructor can set stop_ without waiting for Cleanup.
      l.unlock();
      Tick();
      if (++n % 5 == 0) Cleanup();
      l.lock();
    }
  });
}

Limiter::~Limiter() {
  {
    // Set under the lock, so the ticker cannot miss the wake-up between testing stop_ and waiting.
    std::lock_guard<std::mutex> l(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

int64_t Limiter::Now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Limiter::Tick() { window_.store(Now()); }

void Limiter::Cleanup() {
  base::MutexLock l(mu_);
  int64_t w = window_.load();
  // The current window stays: with windows 10 and 20 and w = 20, only 10 goes.
  store_.erase(store_.begin(), store_.lower_bound(w));
}

size_t Limiter::WindowsHeld() {
  base::MutexLock l(mu_);
  return store_.size();
}

LimitResult Limiter::Limit(const std::string& key, int64_t cost, int64_t limit) {
  base::MutexLock l(mu_);
  int64_t w = window_.load();
  int64_t& count = store_[w][key];
  int64_t before = count;
  count += cost;
  int64_t remaining = limit - before;
  return LimitResult{limit, remaining < 0 ? 0 : remaining, w + seconds_until_next_window_};
}

}  // namespace zolvex::api::publicapi
