// Counters that every command bumps, spread over cache-line-sized stripes so that threads on
// different cores do not fight over one line. A thread always uses the same stripe; a reading
// sums the stripes (each read atomically, so a reading taken while others count is a moment's
// approximation, exact once they stop). Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kv/shared/sync/locks/thread_stripe.h"

namespace kv::engine {

inline constexpr size_t kStripes = 16;

// The calling thread's stripe.
inline size_t StripeIndex() { return shared::sync::locks::ThreadStripe() % kStripes; }

class StripedCounter {
 public:
  uint64_t Add(uint64_t n) {
    return cells_[StripeIndex()].v.fetch_add(n, std::memory_order_relaxed) + n;
  }
  void Sub(uint64_t n) { cells_[StripeIndex()].v.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t Load() const {
    uint64_t sum = 0;
    for (const Cell& c : cells_) sum += c.v.load(std::memory_order_relaxed);
    return sum;
  }
  // Replaces the total (resets and restores): the first stripe takes it all.
  void Store(uint64_t v) {
    for (size_t i = 1; i < kStripes; ++i) cells_[i].v.store(0, std::memory_order_relaxed);
    cells_[0].v.store(v, std::memory_order_relaxed);
  }
  uint64_t Exchange(uint64_t v) {
    uint64_t sum = 0;
    for (size_t i = 1; i < kStripes; ++i) sum += cells_[i].v.exchange(0, std::memory_order_relaxed);
    return sum + cells_[0].v.exchange(v, std::memory_order_relaxed);
  }

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  Cell cells_[kStripes];
};

// One counter per command, striped: each stripe is its own array, so threads on different
// stripes never share a line.
class StripedCounters {
 public:
  explicit StripedCounters(size_t n) : n_(n) {
    for (auto& s : stripes_) s = std::make_unique<std::atomic<uint64_t>[]>(n);
  }
  void Add(size_t i, uint64_t d) {
    stripes_[StripeIndex()][i].fetch_add(d, std::memory_order_relaxed);
  }
  uint64_t Load(size_t i) const {
    uint64_t sum = 0;
    for (const auto& s : stripes_) sum += s[i].load(std::memory_order_relaxed);
    return sum;
  }
  void Store(size_t i, uint64_t v) {
    for (size_t k = 1; k < kStripes; ++k) stripes_[k][i].store(0, std::memory_order_relaxed);
    stripes_[0][i].store(v, std::memory_order_relaxed);
  }
  size_t size() const { return n_; }

 private:
  size_t n_;
  std::unique_ptr<std::atomic<uint64_t>[]> stripes_[kStripes];
};

}  // namespace kv::engine
