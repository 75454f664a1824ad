// TreeNode: one centroid tree node held in memory (entry ids and one row of d floats per
// entry), with the node split and the routing centroid used by the tree mutation. A plain
// single-threaded value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/spann/config.h"
#include "kv/vector/engine/spann/tree/tree_records.h"

namespace kv::vector::engine::spann::tree {

enum class NodeKind : uint8_t { kLeaf = 1, kInternal = 2 };

class TreeNode {
 public:
  TreeNode(NodeKind kind, uint64_t dim, uint64_t payload_id)
      : dim_(dim), payload_id_(payload_id), kind_(kind) {}

  static VectorResult<TreeNode> from_parts(NodeKind kind, uint64_t dim, uint64_t payload_id,
                                           std::vector<uint64_t> entries,
                                           std::vector<float> centroids);

  NodeKind kind() const { return kind_; }
  uint64_t dim() const { return dim_; }
  uint64_t payload_id() const { return payload_id_; }
  void set_payload_id(uint64_t id) { payload_id_ = id; }
  size_t size() const { return entries_.size(); }
  const std::vector<uint64_t>& entries() const { return entries_; }
  const std::vector<float>& centroids() const { return centroids_; }

  void push(uint64_t id, std::span<const float> row);
  // Swap removal: the last entry and its row move into position i.
  void remove(size_t i);
  void set_entry(size_t i, uint64_t id, std::span<const float> row);
  std::span<const float> centroid(size_t i) const;
  // (id, row) pairs in entry order, as many as both lists allow.
  std::vector<std::pair<uint64_t, std::span<const float>>> entry_rows() const;
  std::optional<size_t> position_of_child(uint64_t id) const;
  void extend_from(const TreeNode& other);
  NodeLink link() const { return NodeLink{payload_id_, entries_}; }
  // Kind byte, u32 entry count, then all rows.
  Bytes encode_payload() const;

 private:
  std::vector<uint64_t> entries_;
  std::vector<float> centroids_;
  uint64_t dim_;
  uint64_t payload_id_;
  NodeKind kind_;
};

struct NodeSplit {
  TreeNode first;
  TreeNode second;
  std::vector<float> first_centroid;
  std::vector<float> second_centroid;
};

NodeSplit split_node(TreeNode node, uint8_t metric, const TreeConfig& config);
// The mean of the node's rows, or its first row when that mean is all zeros.
std::vector<float> routing_centroid(const TreeNode& node);

}  // namespace kv::vector::engine::spann::tree
