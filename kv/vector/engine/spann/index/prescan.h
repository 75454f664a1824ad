// The reassignment prescan: scores every live entry of a posting against trigger centroids
// from its quantized codes alone and returns the ids whose optimistic trigger score beats
// their own centroid's. Reads only; takes no lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kv/vector/engine/id.h"
#include "kv/vector/engine/metric.h"
#include "kv/vector/engine/quantize/estimate.h"
#include "kv/vector/engine/spann/posting_codes.h"
#include "kv/vector/engine/spann/posting_meta.h"
#include "kv/vector/engine/storage/vector_store.h"

namespace kv::vector::engine::spann::index {

struct PrescanTrigger {
  std::vector<uint8_t> luts;
  quantize::EstimatorConsts consts;
  float norm_sq;  // V_k, unrotated
};

VectorStatus prescan_posting_codes(storage::VectorStore& store, uint64_t posting,
                                   const CodeLayout& layout, std::span<const PostingEntry> entries,
                                   std::span<const PrescanTrigger> triggers, float centroid_norm_sq,
                                   Metric metric, float epsilon, std::vector<VectorId>& out,
                                   uint64_t& examined);

}  // namespace kv::vector::engine::spann::index
