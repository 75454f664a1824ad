/*
 * Selects the best k points with a binary heap whose root is the worst point kept, so a newcomer
 * is compared with one entry first. Offers fill the heap to k and then replace the root;
 * into_sorted_vec takes the heap's storage and sorts it.
 */
#include "kv/vector/engine/topk/topk.h"

#include <algorithm>

namespace kv::vector::engine::topk {

VectorResult<TopK> TopK::make(uint64_t k) {
  if (k == 0) return VectorError::InvalidTopK();
  TopK t(k);
  // Reserves at most 2^20 entries, so a huge k does not allocate up front; push_back grows the
  // heap beyond that.
  t.heap_.reserve(static_cast<size_t>(std::min<uint64_t>(k, uint64_t{1} << 20)));
  return t;
}

void TopK::sift_up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!worse(heap_[i], heap_[parent])) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

void TopK::sift_down(size_t i) {
  size_t n = heap_.size();
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, smallest = i;
    if (l < n && worse(heap_[l], heap_[smallest])) smallest = l;
    if (r < n && worse(heap_[r], heap_[smallest])) smallest = r;
    if (smallest == i) return;
    std::swap(heap_[i], heap_[smallest]);
    i = smallest;
  }
}

void TopK::offer(uint64_t id, float score) {
  if (heap_.size() < k_) {
    heap_.push_back({id, score});
    sift_up(heap_.size() - 1);
    // Until k points are held the threshold stays at minus infinity, since any score may still
    // enter.
    if (heap_.size() == k_) threshold_ = heap_[0].score;
    return;
  }
  // A cheap reject for lower scores. Ties go on to worse(), where id 3 replaces a root with id 7,
  // and so do NaNs, for which this comparison is false.
  if (threshold_ > score) return;
  ScoredPoint p{id, score};
  if (!worse(heap_[0], p)) return;
  heap_[0] = p;
  sift_down(0);
  threshold_ = heap_[0].score;
}

void sort_best_first(std::vector<ScoredPoint>& points) {
  auto better = [](const ScoredPoint& a, const ScoredPoint& b) { return worse(b, a); };
  if (points.size() <= 20) {
    for (size_t i = 1; i < points.size(); ++i) {
      ScoredPoint p = points[i];
      size_t j = i;
      while (j > 0 && better(p, points[j - 1])) {
        points[j] = points[j - 1];
        --j;
      }
      points[j] = p;
    }
    return;
  }
  std::stable_sort(points.begin(), points.end(), better);
}

std::vector<ScoredPoint> TopK::into_sorted_vec() && {
  std::vector<ScoredPoint> out = std::move(heap_);
  sort_best_first(out);
  return out;
}

}  // namespace kv::vector::engine::topk
