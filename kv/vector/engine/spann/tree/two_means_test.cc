/*
 * Checks the two-group split on small inputs whose outcome can be worked out by hand, then the
 * node split and the routing centroid. The direct cases cover one vector, equal vectors, two clear
 * clusters, an outlier and a zero mean. The node tests use random rows from a fixed seed and
 * therefore check properties, such as sizes and order, in place of exact groups.
 */
#include "kv/vector/engine/spann/tree/two_means.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "kv/vector/engine/spann/tree/tree_node.h"

namespace kv::vector::engine::spann::tree {
namespace {

// The spans borrow the rows, so `v` must outlive the returned list.
std::vector<std::span<const float>> Views(const std::vector<std::vector<float>>& v) {
  return std::vector<std::span<const float>>(v.begin(), v.end());
}

size_t Trues(const TwoMeansSplit& s) {
  return static_cast<size_t>(std::count(s.assignments.begin(), s.assignments.end(), true));
}

// The requested floor of 4 is capped to 1. In each case balancing puts the vector in the true
// group, while the empty false group keeps its seed, the same vector.
TEST(TwoMeansTest, SingleVector) {
  std::vector<std::vector<float>> v = {{1, 2}};
  for (uint64_t it : {0, 1, 5}) {
    TwoMeansSplit s = balanced_two_means(Views(v), 1, it, 4);
    EXPECT_EQ(s.assignments, std::vector<bool>{true});
    EXPECT_EQ(s.centroid_true, v[0]);
    EXPECT_EQ(s.centroid_false, v[0]);
  }
}

// All ten tie and go to the true group. The second seed, index 1, is handed to the false group,
// and balancing to a floor of 2 then moves the first remaining index, 0. That leaves exactly 0 and
// 1 false.
TEST(TwoMeansTest, IdenticalVectorsAreBalancedByIndex) {
  std::vector<std::vector<float>> v(10, std::vector<float>{1, 2, 3});
  TwoMeansSplit s = balanced_two_means(Views(v), 1, 1, 2);
  std::vector<bool> expect(10, true);
  expect[0] = expect[1] = false;
  EXPECT_EQ(s.assignments, expect);
}

TEST(TwoMeansTest, SeparatesTwoClustersAndIsDeterministic) {
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<std::vector<float>> v;
  for (int i = 0; i < 40; ++i) {
    // Even indices form one cluster and odd indices the other, so the first two vectors stand for
    // their clusters in the checks below. Which cluster becomes the true group is left open.
    float c = i % 2 ? 5.0f : -5.0f;
    v.push_back({c + d(rng), c + d(rng), d(rng)});
  }
  for (uint8_t metric : {0, 1, 2}) {
    TwoMeansSplit a = balanced_two_means(Views(v), metric, 8, 4);
    TwoMeansSplit b = balanced_two_means(Views(v), metric, 8, 4);
    EXPECT_EQ(a.assignments, b.assignments);
    EXPECT_EQ(a.centroid_true, b.centroid_true);
    for (int i = 2; i < 40; ++i) EXPECT_EQ(a.assignments[i], a.assignments[i % 2]) << int(metric);
    EXPECT_NE(a.assignments[0], a.assignments[1]);
  }
}

TEST(TwoMeansTest, FloorIsAtMostHalf) {
  // One far outlier: without balance it would sit alone.
  std::vector<std::vector<float>> v = {{0, 0}, {0.1f, 0}, {0, 0.1f}, {0.1f, 0.1f}, {100, 100}};
  TwoMeansSplit s = balanced_two_means(Views(v), 1, 8, 4);
  size_t t = Trues(s);
  EXPECT_GE(std::min(t, 5 - t), 2u);  // floor 2, not 4

  // With no rounds all five start on the false side, so the balancing step alone has to bring two
  // across.
  TwoMeansSplit none = balanced_two_means(Views(v), 1, 0, 4);
  EXPECT_GE(std::min(Trues(none), 5 - Trues(none)), 2u);
}

TEST(TwoMeansTest, ZeroMeanKeepsThePreviousCentroid) {
  // Dot product: the group means of {(1,0),(-1,0)} are zero vectors.
  std::vector<std::vector<float>> v = {{1, 0}, {-1, 0}};
  // The overall mean is (0,0), so the first vector becomes the reference. Index 1 is farthest from
  // it and seeds the true group, and index 0 seeds the false one.
  TwoMeansSplit s = balanced_two_means(Views(v), 1, 3, 1);
  for (float x : s.centroid_true) EXPECT_FALSE(std::isnan(x));
  EXPECT_EQ(Trues(s), 1u);
}

TEST(SplitNodeTest, HalvesKeepOrderKindAndFloor) {
  std::mt19937 rng(4);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (NodeKind kind : {NodeKind::kLeaf, NodeKind::kInternal}) {
    TreeNode n(kind, 3, 77);
    for (uint64_t i = 0; i < 9; ++i) {
      float row[3] = {d(rng), d(rng), d(rng)};
      n.push(100 + i, row);
    }
    TreeConfig cfg;
    // Nine entries with a minimum of 4 leave only 4 and 5 as possible sizes.
    cfg.min_node_entries = 4;
    // The split consumes the node, so a copy is kept to compare rows against.
    TreeNode copy = n;
    NodeSplit s = split_node(std::move(n), 1, cfg);
    EXPECT_GE(s.first.size(), 4u);
    EXPECT_GE(s.second.size(), 4u);
    EXPECT_EQ(s.first.size() + s.second.size(), 9u);
    EXPECT_EQ(s.first.kind(), kind);
    EXPECT_EQ(s.second.payload_id(), 0u);
    for (const TreeNode* half : {&s.first, &s.second}) {
      for (size_t i = 0; i < half->size(); ++i) {
        // Looks the row up by entry id, since positions differ after the split; this shows that
        // each id kept its own centroid.
        size_t at = *copy.position_of_child(half->entries()[i]);
        EXPECT_TRUE(std::equal(half->centroid(i).begin(), half->centroid(i).end(),
                               copy.centroid(at).begin()));
        if (i > 0) {
          // Ids were pushed in rising order, so rising ids within a half prove that the split kept
          // the input order.
          EXPECT_LT(half->entries()[i - 1], half->entries()[i]);
        }
      }
    }
    EXPECT_EQ(s.first_centroid.size(), 3u);
  }
}

// The first two rows average to (0,0), so the first row is returned instead. Adding (3,3) makes
// the sum (3,3) over three rows, a usable mean of (1,1).
TEST(RoutingCentroidTest, MeanOrFirstRow) {
  TreeNode n(NodeKind::kLeaf, 2, 1);
  float a[] = {1, -1}, b[] = {-1, 1}, c[] = {3, 3};
  n.push(1, a);
  n.push(2, b);
  EXPECT_EQ(routing_centroid(n), (std::vector<float>{1, -1}));
  n.push(3, c);
  EXPECT_EQ(routing_centroid(n), (std::vector<float>{1, 1}));
}

}  // namespace
}  // namespace kv::vector::engine::spann::tree
