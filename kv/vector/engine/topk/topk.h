// TopK keeps the k best-scoring points offered to it (higher score is better; scores compared
// in the IEEE-754 total order of floats, equal scores favouring the lower id) in bounded
// memory, and hands them back best first. Single-threaded; owned by one query.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "kv/vector/engine/error.h"

namespace kv::vector::engine::topk {

// The float's bits as a signed integer ordered like the total order of floats.
inline int32_t total_order_key(float f) {
  int32_t b;
  static_assert(sizeof(b) == sizeof(f));
  __builtin_memcpy(&b, &f, 4);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}

struct ScoredPoint {
  uint64_t id;
  float score;
};

// Order of points: true when a is smaller (worse) than b.
inline bool worse(const ScoredPoint& a, const ScoredPoint& b) {
  int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka < kb;
  return a.id > b.id;
}

class TopK {
 public:
  // k = 0 is InvalidTopK.
  static VectorResult<TopK> make(uint64_t k);

  uint64_t k() const { return k_; }
  size_t size() const { return heap_.size(); }
  float threshold() const { return threshold_; }
  float root_score() const {
    return heap_.empty() ? -std::numeric_limits<float>::infinity() : heap_[0].score;
  }

  void offer(uint64_t id, float score);

  std::vector<ScoredPoint> into_sorted_vec() &&;
  template <typename F>
  std::vector<ScoredPoint> into_sorted_vec_mapped(F&& f) && {
    for (auto& p : heap_) p.score = f(p.score);
    return std::move(*this).into_sorted_vec();
  }

 private:
  explicit TopK(uint64_t k) : k_(k) {}
  void sift_up(size_t i);
  void sift_down(size_t i);

  uint64_t k_;
  std::vector<ScoredPoint> heap_;
  float threshold_ = -std::numeric_limits<float>::infinity();
};

// Sorts best first (score descending in the total order, equal scores by id ascending):
// insertion sort up to 20 points, a stable merge sort above.
void sort_best_first(std::vector<ScoredPoint>& points);

}  // namespace kv::vector::engine::topk
