/*
 * Walks a posting's code chunks block by block, 32 entries at a time, and compares each live
 * entry's score against its own centroid with an optimistic score against the triggers. Lookup
 * tables give the code sums for a whole block and trigger at once; the float columns stored behind
 * the codes then turn a sum into a distance estimate and its lower bound. Ids are appended to the
 * caller's list and the counter is only added to, so both must be set up before the call, and both
 * may hold partial results after an error.
 */
#include "kv/vector/engine/spann/index/prescan.h"

#include <cmath>
#include <cstring>

#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/spann/keys.h"

namespace kv::vector::engine::spann::index {
namespace {

float F32(const uint8_t* p) {
  // Copying the bytes avoids reading a float through a byte pointer that may not be aligned for
  // it.
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// Score of a point at squared distance `dist` from a vector of squared norm `norm_sq`.
float ScoreOf(Metric metric, float dist, float norm_sq) {
  if (metric == Metric::kEuclidean) return -dist;
  // Solves dist = |x|² + |v|² - 2·ip for ip with |x|² taken as 1. For dist 1 and norm_sq 4 this
  // gives 2, and the cosine branch divides by 2 to get 1. Under dot product another length of x
  // shifts all its scores by the same amount, so comparing two centroids for one point still
  // holds.
  float ip = (norm_sq + 1.0f - dist) / 2.0f;
  if (metric == Metric::kDotProduct) return ip;
  return norm_sq != 0.0f ? ip / std::sqrt(norm_sq) : 0.0f;
}

}  // namespace

VectorStatus prescan_posting_codes(storage::VectorStore& store, uint64_t posting,
                                   const CodeLayout& layout, std::span<const PostingEntry> entries,
                                   std::span<const PrescanTrigger> triggers, float centroid_norm_sq,
                                   Metric metric, float epsilon, std::vector<VectorId>& out,
                                   uint64_t& examined) {
  uint64_t n = entries.size();
  uint64_t e_per = layout.entries_per_chunk;
  // Rounds up, so no entries means no reads. Chunk 0 is the anchor, hence codes start at 1. With
  // 100 entries and 64 per chunk there are 2 chunks; the second has first = 64, m = 36 and 2
  // blocks.
  uint64_t chunks = (n + e_per - 1) / e_per;
  Bytes chunk(layout.chunk_bytes(e_per));
  size_t records = layout.groups * layout.bits;
  // Trigger k owns the 32 sums from 32 * k on, one per slot of the current block.
  std::vector<uint32_t> sums(32 * triggers.size());
  for (uint64_t c = 1; c <= chunks; ++c) {
    uint64_t first = (c - 1) * e_per;
    uint64_t m = std::min(e_per, n - first);
    ZV_VEC_ASSIGN(
        storage::ReadExactOutcome r,
        store.read_exact_into(posting_code_chunk_key(posting, static_cast<uint32_t>(c)), chunk));
    if (r.kind == storage::ReadExactOutcome::Kind::kMissing)
      return VectorError::Corrupt("posting code record is missing a chunk below its entry count");
    uint64_t blocks = (m + 31) / 32;
    if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length < blocks * layout.block_bytes)
      return VectorError::Corrupt("posting code chunk does not cover its entry count");
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint8_t* block = chunk.data() + b * layout.block_bytes;
      for (size_t k = 0; k < triggers.size(); ++k)
        quantize::kernels::fastscan_block32(ByteView(block, layout.code_bytes), triggers[k].luts,
                                            records,
                                            std::span<uint32_t, 32>(sums.data() + 32 * k, 32));
      const uint8_t* cols = block + layout.code_bytes;
      for (size_t s = 0; s < 32; ++s) {
        uint64_t i = first + b * 32 + s;
        // The last block may be padded to 32 slots; those past n have no entry to look up.
        if (i >= n) break;
        if (!entries[i].live()) continue;
        ++examined;
        float l = F32(cols + 4 * s);
        float own = ScoreOf(metric, l, centroid_norm_sq);
        for (size_t k = 0; k < triggers.size(); ++k) {
          const quantize::EstimatorConsts& ec = triggers[k].consts;
          float d =
              ec.estimate(sums[32 * k + s], l, F32(cols + 128 + 4 * s), F32(cols + 256 + 4 * s));
          // Written as a negated test so that a NaN estimate also becomes 0, not just a negative
          // one.
          if (!(d > 0.0f)) d = 0.0f;
          float w = ec.lower_bound(d, l, F32(cols + 384 + 4 * s), epsilon);
          // Scores fall as distance grows, so a lower bound on the distance gives the trigger its
          // best case. A tie does not flag the entry, and the break keeps an id from being added
          // once per trigger.
          if (own < ScoreOf(metric, w, triggers[k].norm_sq)) {
            out.push_back(entries[i].id);
            break;
          }
        }
      }
    }
  }
  return {};
}

}  // namespace kv::vector::engine::spann::index
