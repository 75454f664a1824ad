#include "kv/vector/engine/spann/index/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kv/vector/engine/spann/index/spann_index.h"

namespace kv::vector::engine::spann::index {
namespace {

std::vector<tree::ScoredPosting> List(std::initializer_list<float> scores) {
  std::vector<tree::ScoredPosting> l;
  uint64_t id = 1;
  for (float s : scores) l.push_back({id++, s});
  return l;
}

TEST(ProbeListTest, CutOffByMetric) {
  struct Case {
    Metric metric;
    float ratio;
    std::vector<tree::ScoredPosting> list;
    size_t kept;
  };
  // The first 8 postings always stay; past them the distance ratio decides.
  const Case cases[] = {
      // Euclidean: W = s0 * r.
      {Metric::kEuclidean, 1.0f, List({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1.5f}), 9},
      {Metric::kEuclidean, 2.0f, List({-1, -1, -1, -1, -1, -1, -1, -1, -2, -2.5f}), 9},
      // A best estimate of 0 still scans the floor.
      {Metric::kEuclidean, 2.0f, List({0, -1, -2, -3, -4, -5, -6, -7, -8, -9}), 8},
      // Cosine: W = 1 - r (1 - s0).
      {Metric::kCosine, 2.0f, List({0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.85f, 0.7f}),
       9},
      // Dot product above 1: W = s0 - (r - 1) |s0| keeps the best and widens from it.
      {Metric::kDotProduct, 1.5f, List({10, 10, 10, 10, 10, 10, 10, 10, 6, 4}), 9},
      {Metric::kDotProduct, 1.0f, List({10, 10, 10, 10, 10, 10, 10, 10, 10, 9.9f}), 9},
      // A NaN ends the list.
      {Metric::kEuclidean, 2.0f, List({-1, -1, -1, -1, -1, -1, -1, -1, NAN, -1}), 8},
      {Metric::kEuclidean, 2.0f, List({-1, -1}), 2},
  };
  for (const Case& c : cases) {
    auto l = c.list;
    cut_probe_list(l, c.metric, c.ratio);
    EXPECT_EQ(l.size(), c.kept) << static_cast<int>(c.metric) << " " << c.ratio;
  }
}

TEST(RerankPoolTest, KeepsSmallestLowerBoundsAndSelects) {
  RerankPool pool(3);
  pool.push({1, 0, 10, 5.0f, 4.0f});
  pool.push({1, 1, 11, 1.0f, 0.5f});
  pool.push({2, 0, 10, 3.0f, 2.0f});  // vector 10 again, better estimate
  EXPECT_FALSE(pool.full()) << "two vectors";
  pool.push({3, 0, 12, 9.0f, 4.0f});
  EXPECT_TRUE(pool.full());
  EXPECT_EQ(pool.worst_lower_bound(), 4.0f);
  pool.push({3, 2, 14, 9.0f, 4.0f});  // not strictly smaller: dropped
  EXPECT_EQ(pool.worst_lower_bound(), 4.0f);
  pool.push({3, 1, 13, 2.0f, 1.0f});  // replaces vector 12, the worst
  EXPECT_EQ(pool.worst_lower_bound(), 4.0f) << "vector 10's other copy";
  auto chosen = select_for_rerank(std::move(pool), 10, 512);
  ASSERT_EQ(chosen.size(), 3u);  // 10 (once, estimate 3), 11, 13
  std::sort(chosen.begin(), chosen.end(),
            [](const PoolEntry& a, const PoolEntry& b) { return a.vector < b.vector; });
  EXPECT_EQ(chosen[0].vector, 10u);
  EXPECT_EQ(chosen[0].estimate, 3.0f);

  // Candidates that cannot reach the top k by their bounds are dropped.
  RerankPool p2(10);
  p2.push({1, 0, 1, 1.0f, 0.5f});   // upper 1.5
  p2.push({1, 1, 2, 2.0f, 1.6f});   // upper 2.4, lower 1.6 > 1.5
  p2.push({1, 2, 3, 10.0f, 9.0f});  // lower 9 > 1.5
  auto best = select_for_rerank(std::move(p2), 1, 512);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].vector, 1u);

  // Copies of one vector do not count against the cap: with every vector met in three
  // postings, a pool of four still offers four vectors for the top four.
  RerankPool copies(4);
  for (uint64_t posting = 0; posting < 3; ++posting) {
    for (uint64_t v = 0; v < 6; ++v) {
      copies.push({posting, v, v, static_cast<float>(v + posting), static_cast<float>(v)});
    }
  }
  auto four = select_for_rerank(std::move(copies), 4, 4);
  ASSERT_EQ(four.size(), 4u);
  std::sort(four.begin(), four.end(),
            [](const PoolEntry& a, const PoolEntry& b) { return a.vector < b.vector; });
  for (uint64_t v = 0; v < 4; ++v) EXPECT_EQ(four[v].vector, v);

  // A full pool of lower bounds 0 takes nothing more.
  RerankPool zero(2);
  zero.push({1, 0, 1, 0.0f, 0.0f});
  zero.push({1, 1, 2, 0.0f, 0.0f});
  zero.push({1, 2, 3, 0.0f, 0.0f});
  auto kept = select_for_rerank(std::move(zero), 5, 5);
  EXPECT_EQ(kept.size(), 2u);
}

}  // namespace
}  // namespace kv::vector::engine::spann::index
