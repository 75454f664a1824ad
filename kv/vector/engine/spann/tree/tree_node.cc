/*
 * Keeps a node as two parallel lists, where entry i owns the dim floats starting at i * dim, and
 * derives splits and routing vectors from them. Mutators change both lists together so that ids
 * and rows stay aligned. split_node reads rows as views through centroid and deals them out with
 * push. The payload encoding leaves out the entry ids, which travel in the node link instead.
 */
#include "kv/vector/engine/spann/tree/tree_node.h"

#include <algorithm>

#include "kv/vector/engine/spann/tree/two_means.h"

namespace kv::vector::engine::spann::tree {

VectorResult<TreeNode> TreeNode::from_parts(NodeKind kind, uint64_t dim, uint64_t payload_id,
                                            std::vector<uint64_t> entries,
                                            std::vector<float> centroids) {
  // A mismatch here is returned as corrupt data, whereas a wrong index or dimension in the methods
  // below trips a check.
  if (centroids.size() != entries.size() * dim)
    return VectorError::Corrupt("centroid tree link and payload counts disagree");
  TreeNode n(kind, dim, payload_id);
  n.entries_ = std::move(entries);
  n.centroids_ = std::move(centroids);
  return n;
}

void TreeNode::push(uint64_t id, std::span<const float> row) {
  ZV_VEC_CHECK(row.size() == dim_, "tree node row has the wrong dimension");
  entries_.push_back(id);
  centroids_.insert(centroids_.end(), row.begin(), row.end());
}

void TreeNode::remove(size_t i) {
  ZV_VEC_CHECK(i < entries_.size(), "tree node entry index out of range");
  size_t last = entries_.size() - 1;
  // With dimension 2 and three entries, remove(0) copies floats 4 and 5 over 0 and 1, then cuts
  // the list to 4 floats. A loop that removes while moving forward must look at position i again.
  if (i != last) {
    entries_[i] = entries_[last];
    std::copy(centroids_.begin() + last * dim_, centroids_.begin() + (last + 1) * dim_,
              centroids_.begin() + i * dim_);
  }
  entries_.pop_back();
  centroids_.resize(last * dim_);
}

void TreeNode::set_entry(size_t i, uint64_t id, std::span<const float> row) {
  ZV_VEC_CHECK(i < entries_.size(), "tree node entry index out of range");
  ZV_VEC_CHECK(row.size() == dim_, "tree node row has the wrong dimension");
  entries_[i] = id;
  std::copy(row.begin(), row.end(), centroids_.begin() + i * dim_);
}

std::span<const float> TreeNode::centroid(size_t i) const {
  // The returned span points into centroids_, so a push that reallocates leaves it dangling.
  ZV_VEC_CHECK((i + 1) * dim_ <= centroids_.size(), "tree node row index out of range");
  return std::span<const float>(centroids_).subspan(i * dim_, dim_);
}

std::vector<std::pair<uint64_t, std::span<const float>>> TreeNode::entry_rows() const {
  // Dimension 0 has no floats to count rows by, and the test avoids dividing by zero.
  size_t rows = dim_ == 0 ? entries_.size() : std::min(entries_.size(), centroids_.size() / dim_);
  std::vector<std::pair<uint64_t, std::span<const float>>> out;
  out.reserve(rows);
  for (size_t i = 0; i < rows; ++i)
    out.emplace_back(entries_[i], std::span<const float>(centroids_).subspan(i * dim_, dim_));
  return out;
}

std::optional<size_t> TreeNode::position_of_child(uint64_t id) const {
  // A linear scan; with duplicate ids the first position wins.
  auto it = std::find(entries_.begin(), entries_.end(), id);
  if (it == entries_.end()) return std::nullopt;
  return static_cast<size_t>(it - entries_.begin());
}

void TreeNode::extend_from(const TreeNode& other) {
  ZV_VEC_CHECK(other.dim_ == dim_, "tree nodes differ in dimension");
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
  centroids_.insert(centroids_.end(), other.centroids_.begin(), other.centroids_.end());
}

Bytes TreeNode::encode_payload() const {
  // Five header bytes plus four per float: three rows of dimension 2 take 5 + 24 = 29.
  Encoder e = Encoder::with_capacity(5 + 4 * centroids_.size());
  e.write_u8(static_cast<uint8_t>(kind_));
  e.write_u32(static_cast<uint32_t>(entries_.size()));
  Bytes out = std::move(e).take();
  encode_vector_into(centroids_, out);
  return out;
}

NodeSplit split_node(TreeNode node, uint8_t metric, const TreeConfig& config) {
  // These spans view node's own buffer, so node must stay unchanged until the last push below.
  std::vector<std::span<const float>> rows;
  rows.reserve(node.size());
  for (size_t i = 0; i < node.size(); ++i) rows.push_back(node.centroid(i));
  TwoMeansSplit s =
      balanced_two_means(rows, metric, config.split_iterations, config.min_node_entries);
  // Both halves carry payload id 0, not the id of the node they came from. The true side of the
  // assignments goes with first and its centroid.
  NodeSplit out{TreeNode(node.kind(), node.dim(), 0), TreeNode(node.kind(), node.dim(), 0),
                std::move(s.centroid_true), std::move(s.centroid_false)};
  for (size_t i = 0; i < node.size(); ++i)
    (s.assignments[i] ? out.first : out.second).push(node.entries()[i], node.centroid(i));
  return out;
}

std::vector<float> routing_centroid(const TreeNode& node) {
  ZV_VEC_CHECK(node.size() > 0, "routing centroid of a node without entries");
  uint64_t d = node.dim();
  size_t rows = std::min<size_t>(node.size(), node.centroids().size() / std::max<uint64_t>(d, 1));
  std::vector<float> sum(d, 0.0f);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < d; ++j) sum[j] += node.centroids()[i * d + j];
  float inv = 1.0f / static_cast<float>(node.size());
  bool usable = false;
  // Rows (1, 0) and (-1, 0) average to (0, 0), so usable stays false and the first row (1, 0) is
  // returned. One non-zero coordinate is enough to keep the mean.
  for (float& x : sum) {
    x *= inv;
    if (x != 0.0f) usable = true;
  }
  if (usable) return sum;
  ZV_VEC_CHECK(node.size() > 0 && node.centroids().size() >= d,
               "routing centroid of an empty node");
  return std::vector<float>(node.centroids().begin(), node.centroids().begin() + d);
}

}  // namespace kv::vector::engine::spann::tree
