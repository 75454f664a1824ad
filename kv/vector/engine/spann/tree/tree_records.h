// Stored forms of the centroid tree's records: the tree configuration (first 32 bytes of the
// index configuration), "root" (44 bytes), node links "tn/", payload headers "tf/" chunk 0,
// posting centroids "ct/" and the topology commit record "commit". Plain values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/spann/config.h"
#include "kv/vector/engine/spann/keys.h"

namespace kv::vector::engine::spann::tree {

using PostingId = uint64_t;

void encode_tree_config(const TreeConfig& c, Encoder& out);
VectorResult<TreeConfig> decode_tree_config(Decoder& in);
// The tree's rules in table order, as InvalidConfig.
VectorStatus validate_tree_config(const TreeConfig& c);

inline constexpr size_t kRootRecordBytes = 44;

struct RootRecord {
  uint64_t commit_seq = 0;
  uint64_t root = 0;
  uint32_t height = 0;
  uint64_t next_node_id = 1;
  uint64_t next_posting_id = 1;
  uint64_t posting_count = 0;

  Bytes encode() const;
  static VectorResult<RootRecord> decode(ByteView bytes);
  bool operator==(const RootRecord&) const = default;
};

struct NodeLink {
  uint64_t payload_id = 0;
  std::vector<uint64_t> entries;

  Bytes encode() const;
  static VectorResult<NodeLink> decode(ByteView bytes);
  bool operator==(const NodeLink&) const = default;
};

struct ObjectRef {
  uint64_t id;
  uint32_t entry_count;
  bool operator==(const ObjectRef&) const = default;
};

struct CommitRecord {
  uint64_t commit_seq = 0;
  std::vector<uint64_t> written_nodes;
  std::vector<uint64_t> retired_nodes;
  std::vector<ObjectRef> written_payloads;
  std::vector<ObjectRef> retired_payloads;
  std::vector<ObjectRef> created_postings;
  std::vector<ObjectRef> retired_postings;

  Bytes encode() const;
  static VectorResult<CommitRecord> decode(ByteView bytes);
  bool operator==(const CommitRecord&) const = default;
};

Bytes encode_centroid(std::span<const float> v);

// Rows per payload chunk: 65536 div (4 d), at least 1. d = 0 is a fault.
uint64_t centroid_chunk_cap(uint64_t d);
// Keys of payload chunks 0..ceil(count / cap).
std::vector<Key15> payload_record_keys(uint64_t payload_id, uint64_t count, uint64_t d);

}  // namespace kv::vector::engine::spann::tree
