// PurgeSampler is the self-adjusting sample size of the expiry purge: it grows by its minimum
// while the share of purged keys holds up and shrinks when it falls. The current size is an
// atomic read by metrics. Update may run on two purging threads at once (the periodic task and
// a memory check): the estimate is a heuristic, and a lost step only delays the adjustment.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kv::store {

class PurgeSampler {
 public:
  void Init(int64_t initial, int64_t min, int64_t max) {
    if (min <= 0 || max <= 0 || min >= max) Die("invalid min/max");
    if (initial < min || initial > max) Die("invalid initial value");
    min_ = min;
    max_ = max;
    ratio_.store(1.0, std::memory_order_relaxed);
    value_.store(initial, std::memory_order_relaxed);
  }
  int64_t Count() const { return value_.load(std::memory_order_relaxed); }
  void Update(int64_t hits) {
    int64_t v = value_.load(std::memory_order_relaxed);
    if (hits <= 0) {
      ratio_.store(1.0 / static_cast<double>(max_), std::memory_order_relaxed);
      v -= min_;
    } else {
      double r = static_cast<double>(std::min(v, hits)) / static_cast<double>(v);
      v += ratio_.load(std::memory_order_relaxed) <= r ? min_ : -min_;
      ratio_.store(r, std::memory_order_relaxed);
    }
    value_.store(std::clamp(v, min_, max_), std::memory_order_relaxed);
  }

 private:
  [[noreturn]] static void Die(const char* msg) {
    std::fprintf(stderr, "%s\n", msg);
    std::abort();
  }
  std::atomic<int64_t> value_{0};
  int64_t min_ = 10, max_ = 1000;
  std::atomic<double> ratio_{1.0};
};

}  // namespace kv::store
