// Limiter bounds how many stream reads run at once against each pool database, for all the
// users' readers together: each database has a pool of `limit` permits, made on first use.
// Update drops the pools; a permit taken from a dropped pool goes back into that pool and no
// longer counts.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/util/collections/concurrent_map.h"
#include "service/util/context/context.h"

namespace zolvex::logserver::limiter {

class PermitPool {
 public:
  explicit PermitPool(int64_t permits) : free_(permits) {}
  // False when the context ended before a permit was free.
  bool Acquire(const ::zolvex::util::context::Context& ctx);
  void Release();
  int64_t Free() const;

 private:
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_ ZV_GUARDED_BY(mu_);
};

class Limiter {
 public:
  // Limits below 1 are raised to 1: a pool without permits would hold every read for good.
  explicit Limiter(int64_t permits);

  // Waits for a permit of the database's pool; the returned function gives it back. Fails with
  // the context's error when the context ends first.
  base::Result<std::function<void()>> Limit(const ::zolvex::util::context::Context& ctx,
                                            const std::string& db_id);
  int64_t Permits() const { return limit_.load(); }
  void Update(int64_t permits);
  // Free permits of each pool that exists now.
  std::map<std::string, int64_t> Metrics() const;

 private:
  std::atomic<int64_t> limit_;
  ::zolvex::util::collections::ConcurrentMap<std::string, std::shared_ptr<PermitPool>> db_;
};

}  // namespace zolvex::logserver::limiter
