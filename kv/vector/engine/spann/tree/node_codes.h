// Node code blobs: every entry of a tree node quantized with RaBitQ against the node's routing
// centroid in the rotated space, stored under "tq/" + payload id (chunk 0 the header, entries
// in chunks of at most 64 KiB), and the scoring of a node's entries against a query from the
// blob alone. Blobs are immutable once written and shared read-only; each search owns its
// DescentScratch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/metric.h"
#include "kv/vector/engine/quantize/query.h"
#include "kv/vector/engine/quantize/rotation.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/tree_node.h"
#include "kv/vector/engine/storage/vector_store.h"

namespace kv::vector::engine::spann::tree {

struct TreeQuantizer {
  quantize::FhtRotator rotator;
  uint8_t bits;

  TreeQuantizer(uint64_t dim, uint64_t seed, uint8_t bits) : rotator(dim, seed), bits(bits) {}
};

inline uint64_t node_header_bytes(uint64_t p) { return 6 + 4 * p; }
inline uint64_t node_entry_bytes(uint64_t p) { return (p + 1) / 2 + 20; }
// Entries per "tq/" chunk: 65536 div S, at least 1.
uint64_t chunk_cap(uint64_t p);
std::vector<Key15> code_record_keys(uint64_t payload_id, uint64_t count, uint64_t p);

Bytes encode_node_code_blob(const TreeNode& node, const quantize::FhtRotator& rotator,
                            uint8_t bits);
VectorStatus write_node_code_blob(storage::VectorStore& store, uint64_t payload_id, uint64_t p,
                                  ByteView blob);
VectorResult<std::optional<Bytes>> load_node_code_blob(storage::VectorStore& store,
                                                       uint64_t payload_id, uint64_t p,
                                                       uint64_t expected_count);

struct HeaderShape {
  uint8_t bits;
  uint32_t count;
};
VectorResult<HeaderShape> header_shape(ByteView blob, uint64_t p);
VectorResult<uint8_t> blob_tree_bits(ByteView blob, uint64_t p);
VectorResult<std::vector<float>> blob_reference(ByteView blob, uint64_t p);

struct NodeCodeEntry {
  ByteView levels;  // ceil(P / 2) bytes, two levels per byte
  float norm_sq;
  float dot_scale;
  float offset_scale;
  float error_var;
  float centroid_norm_sq;
};
VectorResult<NodeCodeEntry> code_entry(ByteView blob, uint64_t p, uint64_t index);

struct DescentScratch {
  std::vector<float> rotated_query;
  std::vector<float> reference;
  quantize::PreparedQuery prepared;
  std::vector<uint8_t> even_levels;
  std::vector<uint8_t> odd_levels;

  void prepare_query(const quantize::FhtRotator& rotator, std::span<const float> query);
};

struct NodeScores {
  bool internal;
  std::vector<float> scores;  // one per entry, in entry order
};

// V: the squared norm of the unrotated query.
VectorResult<NodeScores> score_node_codes(ByteView blob, uint64_t p, Metric metric,
                                          DescentScratch& scratch, float query_norm_sq);

}  // namespace kv::vector::engine::spann::tree
