/*
 * Checks, serialises and restores the index settings, and turns query profiles into parameter
 * sets. The stored form has no tags or lengths: SpannConfig::encode and decode must walk the same
 * fields in the same order, and SpannMetadata puts a version byte, the dimension and the metric in
 * front of that run. Decoding does not check the settings' ranges, so validate is a separate step
 * for the caller.
 */
#include "kv/vector/engine/spann/config.h"

#include <cmath>

namespace kv::vector::engine::spann {
namespace {

VectorError Invalid(const char* text) { return VectorError::InvalidConfig(text); }

}  // namespace

VectorStatus SpannConfig::validate() const {
  if (tree.max_node_entries < 4) return Invalid("max_node_entries must be at least 4");
  if (tree.min_node_entries < 2) return Invalid("min_node_entries must be at least 2");
  // The division test catches values whose double wraps: a minimum of 2^63 doubles to 0 and would
  // pass the second test. With a maximum of 128, 64 passes and 65 fails.
  if (tree.min_node_entries > tree.max_node_entries / 2 ||
      2 * tree.min_node_entries > tree.max_node_entries)
    return Invalid("min_node_entries must be at most half of max_node_entries");
  if (tree.beam_width == 0) return Invalid("beam_width must be positive");
  if (tree.split_iterations == 0) return Invalid("split_iterations must be positive");
  if (insert_posting_search == 0) return Invalid("insert_posting_search must be positive");
  if (max_replicas == 0) return Invalid("max_replicas must be positive");
  // NaN and infinity fail isfinite, and the strict comparison turns away both 0.0 and -0.0.
  if (!std::isfinite(replica_rng_factor) || !(replica_rng_factor > 0.0f))
    return Invalid("replica_rng_factor must be finite and positive");
  if (insert_posting_search < max_replicas)
    return Invalid("insert_posting_search must be at least max_replicas");
  if (reassign_nearby_count == 0) return Invalid("reassign_nearby_count must be positive");
  if (reassign_nearby_count < max_replicas)
    return Invalid("reassign_nearby_count must be at least max_replicas");
  if (!std::isfinite(reassign_prescan_epsilon) || reassign_prescan_epsilon < 0.0f)
    return Invalid("reassign_prescan_epsilon must be finite and non-negative");
  if (posting_split_threshold < 2) return Invalid("posting_split_threshold must be at least 2");
  // Under this rule one live count cannot meet both tests in schedule_maintenance, where a merge
  // needs fewer live entries than the first value and a split by live count needs more than the
  // second.
  if (posting_min_live_threshold >= posting_split_threshold)
    return Invalid("posting_min_live_threshold must be smaller than posting_split_threshold");
  // The limit is compared with stale / total entries, which lies between 0 and 1. At 0 a posting
  // with no stale entries already qualifies for compaction, since the comparison there is >=.
  if (!std::isfinite(posting_stale_ratio_threshold) || posting_stale_ratio_threshold < 0.0f ||
      posting_stale_ratio_threshold > 1.0f)
    return Invalid("posting_stale_ratio_threshold must be finite and between 0 and 1");
  if (posting_fragment_threshold == 0)
    return Invalid("posting_fragment_threshold must be positive");
  if (quant_data_bits != 1 && quant_data_bits != 2)
    return Invalid("quant_data_bits must be 1 or 2");
  if (quant_tree_bits < 1 || quant_tree_bits > 4)
    return Invalid("quant_tree_bits must be between 1 and 4");
  return {};
}

// The write order is the format, so moving a field here breaks stored records. Eleven u64 (88
// bytes), three f32 (12) and two u8 (2) make the 102 bytes.
void SpannConfig::encode(Encoder& out) const {
  out.write_u64(tree.max_node_entries);
  out.write_u64(tree.min_node_entries);
  out.write_u64(tree.beam_width);
  out.write_u64(tree.split_iterations);
  out.write_u64(insert_posting_search);
  out.write_u64(max_replicas);
  out.write_f32(replica_rng_factor);
  out.write_u64(reassign_nearby_count);
  out.write_f32(reassign_prescan_epsilon);
  out.write_u64(posting_split_threshold);
  out.write_u64(posting_min_live_threshold);
  out.write_f32(posting_stale_ratio_threshold);
  out.write_u64(posting_fragment_threshold);
  out.write_u8(quant_data_bits);
  out.write_u8(quant_tree_bits);
  out.write_u64(rotation_seed);
}

// Mirrors encode field by field and leaves the reader just past the seed. A failed read returns at
// once and the partly filled value is dropped.
VectorResult<SpannConfig> SpannConfig::decode(Decoder& in) {
  SpannConfig c;
  ZV_VEC_ASSIGN(c.tree.max_node_entries, in.read_u64());
  ZV_VEC_ASSIGN(c.tree.min_node_entries, in.read_u64());
  ZV_VEC_ASSIGN(c.tree.beam_width, in.read_u64());
  ZV_VEC_ASSIGN(c.tree.split_iterations, in.read_u64());
  ZV_VEC_ASSIGN(c.insert_posting_search, in.read_u64());
  ZV_VEC_ASSIGN(c.max_replicas, in.read_u64());
  ZV_VEC_ASSIGN(c.replica_rng_factor, in.read_f32());
  ZV_VEC_ASSIGN(c.reassign_nearby_count, in.read_u64());
  ZV_VEC_ASSIGN(c.reassign_prescan_epsilon, in.read_f32());
  ZV_VEC_ASSIGN(c.posting_split_threshold, in.read_u64());
  ZV_VEC_ASSIGN(c.posting_min_live_threshold, in.read_u64());
  ZV_VEC_ASSIGN(c.posting_stale_ratio_threshold, in.read_f32());
  ZV_VEC_ASSIGN(c.posting_fragment_threshold, in.read_u64());
  ZV_VEC_ASSIGN(c.quant_data_bits, in.read_u8());
  ZV_VEC_ASSIGN(c.quant_tree_bits, in.read_u8());
  ZV_VEC_ASSIGN(c.rotation_seed, in.read_u64());
  return c;
}

Bytes SpannMetadata::encode() const {
  // The capacity is 1 version byte + 8 for the dimension + 1 for the metric + 102 of configuration
  // = 112.
  Encoder e = Encoder::with_capacity(kSpannMetadataBytes);
  e.write_u8(kMetaFormatVersion);
  e.write_u64(dimension);
  encode_metric(metric, e);
  config.encode(e);
  return std::move(e).take();
}

VectorResult<SpannMetadata> SpannMetadata::decode(ByteView bytes) {
  if (bytes.empty()) return VectorError::Corrupt(kTruncatedRecordText);
  // The version is tested before the length, so a lone byte 2 is reported as an unsupported
  // version and not as a truncated record.
  if (bytes[0] != kMetaFormatVersion)
    return VectorError::Corrupt("unsupported SPANN index format version");
  // The first 10 bytes hold version, dimension and metric; a shorter record ends here, before the
  // metric is decoded.
  if (bytes.size() < 10) return VectorError::Corrupt(kTruncatedRecordText);
  Decoder d(bytes);
  SpannMetadata m;
  // Steps over the version byte, which was checked above through the raw view.
  ZV_VEC_TRY(d.read_u8());
  ZV_VEC_ASSIGN(m.dimension, d.read_u64());
  ZV_VEC_ASSIGN(m.metric, decode_metric(d));
  ZV_VEC_ASSIGN(m.config, SpannConfig::decode(d));
  // The reader's end position is not compared with the input size, so trailing bytes are ignored.
  return m;
}

VectorStatus QueryParams::validate() const {
  if (query_beam_width == 0) return Invalid("query_beam_width must be positive");
  if (max_postings_per_query == 0) return Invalid("max_postings_per_query must be positive");
  if (!std::isfinite(query_prune_distance_ratio) || !(query_prune_distance_ratio >= 1.0f))
    return Invalid("query_prune_distance_ratio must be finite and at least 1");
  if (quant_query_bits < 1 || quant_query_bits > 6)
    return Invalid("quant_query_bits must be between 1 and 6");
  if (!std::isfinite(rerank_epsilon) || rerank_epsilon < 0.0f)
    return Invalid("rerank_epsilon must be finite and non-negative");
  if (rerank_pool_cap == 0) return Invalid("rerank_pool_cap must be positive");
  if (rerank_max_fetch == 0) return Invalid("rerank_max_fetch must be positive");
  return {};
}

QueryParams ProfileParams(QueryProfile profile) {
  switch (profile) {
    case QueryProfile::kFast:
      // The values are positional and follow the member order of QueryParams: here 96 postings,
      // prune ratio 2.0 and a rerank fetch of 384. Reordering those members would change the
      // profiles.
      return QueryParams{16, 96, 2.0f, 6, 1.0f, 1024, 384};
    case QueryProfile::kPrecise:
      return QueryParams{16, 256, 3.0f, 6, 1.5f, 2048, 1024};
    // Leaves the switch for the shared return below, whose values equal the member defaults of
    // QueryParams.
    case QueryProfile::kBalanced:
      break;
  }
  return QueryParams{16, 160, 2.5f, 6, 1.2f, 1024, 512};
}

std::optional<QueryParams> ProfileParamsFromCode(uint8_t code) {
  // The bound has to come before the cast: a code of 3 would convert without complaint and get the
  // balanced values. A new profile needs this limit raised.
  if (code > 2) return std::nullopt;
  return ProfileParams(static_cast<QueryProfile>(code));
}

}  // namespace kv::vector::engine::spann
