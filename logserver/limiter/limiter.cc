/*
 * Keeps one permit pool per database id and lends its permits to readers. Limit finds or creates
 * the pool, waits in Acquire, and wraps Release in the function it returns. Update empties the
 * map, so the next Limit for an id builds a pool with the new size.
 */
#include "logserver/limiter/limiter.h"

#include <algorithm>

namespace zolvex::logserver::limiter {

// A free permit is taken even if the context has already ended; the context matters only while
// waiting. A timed-out wait just goes round the loop again.
bool PermitPool::Acquire(const ::zolvex::util::context::Context& ctx) {
  base::MutexLock lock(mu_);
  while (free_ <= 0) {
    if (ctx.Done()) return false;
    auto until = ctx.Bound(::zolvex::util::context::Clock::now() + std::chrono::hours(1));
    cv_.wait_until(mu_, ctx.StopToken(), until, [&]() ZV_REQUIRES(mu_) { return free_ > 0; });
  }
  --free_;
  return true;
}

void PermitPool::Release() {
  {
    base::MutexLock lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

int64_t PermitPool::Free() const {
  base::MutexLock lock(mu_);
  return free_;
}

Limiter::Limiter(int64_t permits) : limit_(std::max<int64_t>(permits, 1)) {}

base::Result<std::function<void()>> Limiter::Limit(const ::zolvex::util::context::Context& ctx,
                                                   const std::string& db_id) {
  std::shared_ptr<PermitPool> pool;
  if (auto p = db_.Load(db_id)) {
    pool = *p;
  } else {
    // Callers racing on a new id must share one pool, hence the use of the pool the map kept.
    pool = db_.LoadOrStore(db_id, std::make_shared<PermitPool>(limit_.load())).first;
  }
  if (!pool->Acquire(ctx)) {
    return ctx.Err().value_or(::zolvex::util::context::Canceled());
  }
  // The closure owns the pool, so it stays valid after Update drops it from the map. Call it once
  // per grant: a second call would add a permit.
  return std::function<void()>([pool] { pool->Release(); });
}

void Limiter::Update(int64_t permits) {
  // Stored before the pools go, or a pool could be rebuilt with the old limit.
  limit_.store(std::max<int64_t>(permits, 1));
  std::vector<std::string> keys;
  db_.Range([&](const std::string& k, const std::shared_ptr<PermitPool>&) {
    keys.push_back(k);
    return true;
  });
  for (const auto& k : keys) db_.Delete(k);
}

std::map<std::string, int64_t> Limiter::Metrics() const {
  std::map<std::string, int64_t> out;
  db_.Range([&](const std::string& k, const std::shared_ptr<PermitPool>& p) {
    out[k] = p->Free();
    return true;
  });
  return out;
}

}  // namespace zolvex::logserver::limiter
