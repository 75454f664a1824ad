/*
 * Checks a bounded best-first collector: scored ids are offered one by one, then the collector is
 * consumed through an rvalue call that returns the kept ones in order. The cases pin down ties,
 * NaNs and partly filled collectors, and the last one compares the result with a plain sort of the
 * same data.
 */
#include "kv/vector/engine/topk/topk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kv::vector::engine::topk {
namespace {

// Pairs have built-in equality, so a whole result can be compared in one check.
std::vector<std::pair<uint64_t, float>> Pairs(const std::vector<ScoredPoint>& v) {
  std::vector<std::pair<uint64_t, float>> out;
  for (auto& p : v) out.push_back({p.id, p.score});
  return out;
}

TEST(TopKTest, ZeroCapacityIsRefused) {
  auto t = TopK::make(0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().ToString(), "top-k capacity must be positive");
}

TEST(TopKTest, EqualScoresFavourTheLowerId) {
  TopK t = *TopK::make(1);
  EXPECT_EQ(t.root_score(), -std::numeric_limits<float>::infinity());
  t.offer(7, 0.5f);
  t.offer(3, 0.5f);
  t.offer(9, 0.4f);
  EXPECT_EQ(Pairs(std::move(t).into_sorted_vec()),
            (std::vector<std::pair<uint64_t, float>>{{3, 0.5f}}));

  // The same tie with the offers reversed, so the outcome can't rest on arrival order.
  TopK u = *TopK::make(1);
  u.offer(3, 0.5f);
  u.offer(7, 0.5f);  // higher id: stays out
  EXPECT_EQ(std::move(u).into_sorted_vec()[0].id, 3u);
}

TEST(TopKTest, FewerThanKAreAllReturnedSorted) {
  TopK t = *TopK::make(10);
  t.offer(1, 0.1f);
  t.offer(2, 0.9f);
  t.offer(3, 0.5f);
  // Ties with id 3 and arrives later, yet is expected ahead of it.
  t.offer(0, 0.5f);
  // Four of ten slots are taken, so the bar for entry is still minus infinity.
  EXPECT_EQ(t.threshold(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(Pairs(std::move(t).into_sorted_vec()),
            (std::vector<std::pair<uint64_t, float>>{{2, 0.9f}, {0, 0.5f}, {3, 0.5f}, {1, 0.1f}}));
}

TEST(TopKTest, NaNsFollowTheTotalOrder) {
  float pnan = std::numeric_limits<float>::quiet_NaN();
  float nnan = -pnan;
  ASSERT_TRUE(std::signbit(nnan));
  TopK t = *TopK::make(2);
  t.offer(1, 1.0f);
  t.offer(2, 2.0f);
  t.offer(3, pnan);  // ranks above every number
  t.offer(4, nnan);  // below everything
  t.offer(5, -std::numeric_limits<float>::infinity());
  auto out = std::move(t).into_sorted_vec();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 3u);
  EXPECT_TRUE(std::isnan(out[0].score));
  EXPECT_EQ(out[1].id, 2u);
  EXPECT_LT(total_order_key(-0.0f), total_order_key(0.0f));
  EXPECT_LT(total_order_key(nnan), total_order_key(-std::numeric_limits<float>::infinity()));
}

TEST(TopKTest, MatchesAFullSortOnRandomInput) {
  std::mt19937 rng(9);
  // 51 possible scores over 500 ids force many ties, so the id rule is tested too.
  std::uniform_int_distribution<int> d(0, 50);
  for (uint64_t k : {1, 5, 21, 100}) {
    TopK t = *TopK::make(k);
    std::vector<ScoredPoint> all;
    for (uint64_t id = 0; id < 500; ++id) {
      float s = static_cast<float>(d(rng)) / 10.0f;
      t.offer(id, s);
      all.push_back({id, s});
    }
    sort_best_first(all);
    all.resize(k);
    EXPECT_EQ(Pairs(std::move(t).into_sorted_vec()), Pairs(all)) << k;
  }
  TopK m = *TopK::make(3);
  m.offer(1, 1.0f);
  m.offer(2, 2.0f);
  // Negating reverses the order: 2.0 becomes -2.0 and falls behind -1.0, so id 1 leads.
  auto mapped = std::move(m).into_sorted_vec_mapped([](float s) { return -s; });
  EXPECT_EQ(mapped[0].id, 1u);
  EXPECT_EQ(mapped[0].score, -1.0f);
}

}  // namespace
}  // namespace kv::vector::engine::topk
