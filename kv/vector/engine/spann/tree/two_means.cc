/*
 * Splits vectors into two groups by picking two far-apart seeds, running a bounded number of
 * assign-and-average rounds, and then moving vectors across until the smaller group reaches its
 * floor. No random choice is made: ties fall to fixed sides or to the lower index, and sums run in
 * input order, so equal input gives an equal split. A centroid is replaced only by a mean that is
 * not all zeros, both during the rounds and after balancing. The seeds' indices stay in use during
 * the rounds, as the vectors to hand over when one group comes out empty.
 */
#include "kv/vector/engine/spann/tree/two_means.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/error.h"
#include "kv/vector/engine/topk/topk.h"

namespace kv::vector::engine::spann::tree {
namespace {

// An all-zero mean has no direction, so by dot product it would score 0 against each finite vector
// and could not attract a group. Negative zero counts as zero too.
bool Usable(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return true;  // NaN compares unequal: counts as non-zero
  return false;
}

// Component-wise sum in input order times the reciprocal of the count.
std::optional<std::vector<float>> Mean(std::span<const std::span<const float>> vectors,
                                       const std::vector<bool>* assignments, bool side, size_t d) {
  std::vector<float> sum(d, 0.0f);
  size_t count = 0;
  for (size_t i = 0; i < vectors.size(); ++i) {
    // A null list takes in all vectors, and `side` is then ignored.
    if (assignments != nullptr && (*assignments)[i] != side) continue;
    for (size_t j = 0; j < d; ++j) sum[j] += vectors[i][j];
    ++count;
  }
  // An empty group has no mean; returning nothing avoids dividing by a zero count.
  if (count == 0) return std::nullopt;
  float inv = 1.0f / static_cast<float>(count);
  for (float& x : sum) x *= inv;
  return sum;
}

// Leaves the old centroid in place for an empty group or an all-zero mean.
void ReplaceIfUsable(std::vector<float>& centroid, std::optional<std::vector<float>> mean) {
  if (mean && Usable(*mean)) centroid = std::move(*mean);
}

// Index of the lowest similarity to `ref` among the candidates (lowest index on ties; a NaN
// never displaces the current lowest, and a NaN first candidate is never displaced).
size_t Farthest(std::span<const std::span<const float>> vectors, uint8_t metric,
                std::span<const float> ref, std::optional<size_t> skip) {
  size_t best = 0;
  bool have = false;
  float best_s = 0.0f;
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (skip && *skip == i) continue;
    float s = similarity(metric, vectors[i], ref);
    // A flag marks the first candidate, because no starting score would work for all metrics:
    // similarities may be negative without bound.
    if (!have) {
      best = i;
      best_s = s;
      have = true;
    } else if (s < best_s) {
      best = i;
      best_s = s;
    }
  }
  return best;
}

}  // namespace

float similarity(uint8_t metric, std::span<const float> x, std::span<const float> c) {
  switch (metric) {
    case 0:
      return distance::kernels::cosine(x, c);
    case 1:
      return -distance::kernels::l2_sq(x, c);
    default:
      return distance::kernels::dot(x, c);
  }
}

TwoMeansSplit balanced_two_means(std::span<const std::span<const float>> vectors, uint8_t metric,
                                 uint64_t iterations, uint64_t min_side) {
  size_t n = vectors.size();
  ZV_VEC_CHECK(n >= 1, "two-means needs at least one vector");
  size_t d = vectors[0].size();
  for (auto v : vectors) ZV_VEC_CHECK(v.size() == d, "two-means vectors differ in dimension");

  std::vector<float> ref;
  // The overall mean serves only to find the first seed. For (1,0) and (-1,0) it is zero, so the
  // first vector stands in for it.
  auto all = Mean(vectors, nullptr, true, d);
  if (all && Usable(*all)) {
    ref = std::move(*all);
  } else {
    ref.assign(vectors[0].begin(), vectors[0].end());
  }
  size_t t = Farthest(vectors, metric, ref, std::nullopt);
  // Skipping t makes the second seed a different index even when all vectors are equal. A single
  // vector has to serve as both seeds.
  size_t u = n == 1 ? 0 : Farthest(vectors, metric, vectors[t], t);

  TwoMeansSplit out;
  out.centroid_true.assign(vectors[t].begin(), vectors[t].end());
  out.centroid_false.assign(vectors[u].begin(), vectors[u].end());
  // Starting all false means that with zero iterations the true group is empty, and the balancing
  // step below fills it.
  out.assignments.assign(n, false);

  uint64_t k = 0;
  while (iterations > 0) {
    ++k;
    bool changed = false;
    std::vector<float> sum_true(d, 0.0f), sum_false(d, 0.0f);
    size_t true_count = 0;
    for (size_t i = 0; i < n; ++i) {
      float st = similarity(metric, vectors[i], out.centroid_true);
      float sf = similarity(metric, vectors[i], out.centroid_false);
      // A tie goes to the true group, so identical vectors all land there. A NaN on either side
      // makes the comparison false.
      bool side = st >= sf;
      if (side != out.assignments[i]) changed = true;
      out.assignments[i] = side;
      std::vector<float>& sum = side ? sum_true : sum_false;
      for (size_t j = 0; j < d; ++j) sum[j] += vectors[i][j];
      if (side) ++true_count;
    }
    // One group took everything. The seed of the empty group is handed over so that, with two or
    // more vectors, both groups have a member to average; then another round runs if the budget
    // allows, whether or not anything changed.
    if (true_count == 0 || true_count == n) {
      if (true_count == n) {
        out.assignments[u] = false;
      } else {
        out.assignments[t] = true;
      }
      ReplaceIfUsable(out.centroid_true, Mean(vectors, &out.assignments, true, d));
      ReplaceIfUsable(out.centroid_false, Mean(vectors, &out.assignments, false, d));
      if (k < iterations) continue;
      break;
    }
    // Both counts are above zero here, since the branch above has dealt with an empty group.
    float it = 1.0f / static_cast<float>(true_count);
    float ifl = 1.0f / static_cast<float>(n - true_count);
    for (float& x : sum_true) x *= it;
    for (float& x : sum_false) x *= ifl;
    if (Usable(sum_true)) out.centroid_true = std::move(sum_true);
    if (Usable(sum_false)) out.centroid_false = std::move(sum_false);
    // Ends when the budget is spent or no vector changed sides. The centroids were updated first,
    // so they follow the assignments of this last round.
    if (!(k < iterations && changed)) break;
  }

  // At least 1 and otherwise at most half: five vectors with a requested 4 give min(2, 4) = 2.
  // With two or more vectors, both groups can't be short at once, and the giving group keeps at
  // least the floor.
  uint64_t floor = std::max<uint64_t>(1, std::min<uint64_t>(n / 2, min_side));
  size_t true_count =
      static_cast<size_t>(std::count(out.assignments.begin(), out.assignments.end(), true));
  size_t false_count = n - true_count;
  bool move_to_true = true_count < floor;
  // The true group takes priority, which matters for a single vector: it must end up true and not
  // be moved back.
  bool move_to_false = !move_to_true && false_count < floor;
  if (move_to_true || move_to_false) {
    std::vector<float> score(n);
    // The margin by which a vector prefers the true centroid; positive leans true, negative leans
    // false.
    for (size_t i = 0; i < n; ++i)
      score[i] = similarity(metric, vectors[i], out.centroid_true) -
                 similarity(metric, vectors[i], out.centroid_false);
    std::vector<size_t> group;
    // Collects the group that gives vectors away: when moving to true, move_to_false is false, so
    // the false members match.
    for (size_t i = 0; i < n; ++i)
      if (out.assignments[i] == move_to_false) group.push_back(i);
    if (move_to_true) {
      // The vectors that lean most towards the receiving group go first. A stable sort keeps equal
      // margins in index order, and the integer keys give NaN margins a fixed place.
      std::stable_sort(group.begin(), group.end(), [&](size_t a, size_t b) {
        return topk::total_order_key(score[a]) > topk::total_order_key(score[b]);
      });
      for (size_t i = 0; i < floor - true_count; ++i) out.assignments[group[i]] = true;
    } else {
      std::stable_sort(group.begin(), group.end(), [&](size_t a, size_t b) {
        return topk::total_order_key(score[a]) < topk::total_order_key(score[b]);
      });
      for (size_t i = 0; i < floor - false_count; ++i) out.assignments[group[i]] = false;
    }
    // Members have moved, so the centroids from the rounds no longer match their groups.
    ReplaceIfUsable(out.centroid_true, Mean(vectors, &out.assignments, true, d));
    ReplaceIfUsable(out.centroid_false, Mean(vectors, &out.assignments, false, d));
  }
  return out;
}

}  // namespace kv::vector::engine::spann::tree
