// Readers of a posting's records: its metadata, its anchor (chunk 0 of "pc/", the rotated
// centroid) and, for maintenance, its live vectors. Plain functions over the store.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kv/vector/engine/spann/index/records.h"
#include "kv/vector/engine/spann/posting_meta.h"

namespace kv::vector::engine::spann::index {

VectorResult<std::optional<PostingMeta>> load_posting_meta(storage::VectorStore& store,
                                                           uint64_t posting_id);

// The anchor of padded_dim floats; absent gives none, another length is Corrupt.
VectorResult<std::optional<std::vector<float>>> load_posting_anchor(VectorRecords& records,
                                                                    uint64_t posting_id,
                                                                    uint64_t padded_dim);

struct PostingVectors {
  std::vector<VectorId> ids;   // ascending, the ones whose vector record exists
  std::vector<float> vectors;  // dimension floats per id, in the same order
};

// The live vectors of a posting, read uncached in batches of at most 128 ascending ids; an id
// whose vector record is absent is left out.
VectorResult<std::optional<PostingVectors>> load_posting_vectors(storage::VectorStore& store,
                                                                 VectorRecords& records,
                                                                 uint64_t posting_id);

}  // namespace kv::vector::engine::spann::index
