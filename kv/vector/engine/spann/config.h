// Index configuration (SpannConfig, fixed at creation and stored in "meta"), the stored index
// metadata (SpannMetadata), and the per-query parameters of the three query profiles.
// All are plain values.
#pragma once

#include <cstdint>
#include <optional>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/error.h"
#include "kv/vector/engine/metric.h"

namespace kv::vector::engine::spann {

// The four tree fields, stored as the first 32 bytes of the configuration.
struct TreeConfig {
  uint64_t max_node_entries = 128;
  uint64_t min_node_entries = 16;
  uint64_t beam_width = 4;
  uint64_t split_iterations = 8;
  bool operator==(const TreeConfig&) const = default;
};

inline constexpr uint64_t kDefaultRotationSeed = 0x9e3779b97f4a7c15ull;
inline constexpr size_t kSpannConfigBytes = 102;
inline constexpr size_t kSpannMetadataBytes = 112;
inline constexpr uint8_t kMetaFormatVersion = 1;

struct SpannConfig {
  TreeConfig tree;
  uint64_t insert_posting_search = 16;
  uint64_t max_replicas = 8;
  float replica_rng_factor = 1.0f;
  uint64_t reassign_nearby_count = 32;
  float reassign_prescan_epsilon = 3.0f;
  uint64_t posting_split_threshold = 256;
  uint64_t posting_min_live_threshold = 16;
  float posting_stale_ratio_threshold = 0.5f;
  uint64_t posting_fragment_threshold = 256;
  uint8_t quant_data_bits = 1;
  uint8_t quant_tree_bits = 4;
  uint64_t rotation_seed = kDefaultRotationSeed;

  // The first broken rule as InvalidConfig, in the rules' order.
  VectorStatus validate() const;
  // Appends the 102-byte stored form.
  void encode(Encoder& out) const;
  // Reads the stored form from the reader's position; short input is "truncated record".
  static VectorResult<SpannConfig> decode(Decoder& in);

  bool operator==(const SpannConfig&) const = default;
};

struct SpannMetadata {
  uint64_t dimension = 0;
  Metric metric = Metric::kCosine;
  SpannConfig config;

  // The 112-byte "meta" record.
  Bytes encode() const;
  // Decodes without validating the configuration or the dimension (the opener does).
  static VectorResult<SpannMetadata> decode(ByteView bytes);
};

struct QueryParams {
  uint64_t query_beam_width = 16;
  uint64_t max_postings_per_query = 160;
  float query_prune_distance_ratio = 2.5f;
  uint8_t quant_query_bits = 6;
  float rerank_epsilon = 1.2f;
  uint64_t rerank_pool_cap = 1024;
  uint64_t rerank_max_fetch = 512;

  VectorStatus validate() const;
};

enum class QueryProfile : uint8_t { kBalanced = 0, kFast = 1, kPrecise = 2 };

QueryParams ProfileParams(QueryProfile profile);
// The parameters of a profile code; none for a code above 2.
std::optional<QueryParams> ProfileParamsFromCode(uint8_t code);

}  // namespace kv::vector::engine::spann
