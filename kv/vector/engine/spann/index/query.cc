// The approximate nearest-neighbour query: probe list, code scan of each probed posting into a
// bounded re-rank pool, exact re-rank of the candidates that can still make the top k, and the
// mapping of hits back to external ids.
#include <algorithm>
#include <cmath>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/spann/index/posting_loads.h"
#include "kv/vector/engine/spann/index/routing.h"
#include "kv/vector/engine/spann/index/spann_index.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/topk/topk.h"

namespace kv::vector::engine::spann::index {
namespace {

using topk::total_order_key;

// True when a sorts before b: (lower bound, posting, slot) ascending.
bool PoolLess(const PoolEntry& a, const PoolEntry& b) {
  // Keys are compared as integers to give floats a full order. Posting and slot settle ties, so
  // which of two equal bounds is popped first does not depend on the heap's layout.
  int32_t ka = total_order_key(a.lower_bound), kb = total_order_key(b.lower_bound);
  if (ka != kb) return ka < kb;
  if (a.posting != b.posting) return a.posting < b.posting;
  return a.slot < b.slot;
}

float F32(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

}  // namespace

RerankPool::RerankPool(uint64_t cap) : cap_(cap) {
  // The reservation stops at 1024 entries so that a very large cap does not allocate its whole
  // size up front.
  heap_.reserve(static_cast<size_t>(std::min<uint64_t>(cap, 1024)));
}

void RerankPool::push(const PoolEntry& e) {
  // The heap's front is the entry with the largest lower bound, the worst one held. Once the pool
  // is full, a newcomer that only ties with it is turned away too.
  if (full() &&
      total_order_key(e.lower_bound) >= total_order_key(heap_.front().lower_bound)) {
    return;
  }
  heap_.push_back(e);
  std::push_heap(heap_.begin(), heap_.end(), PoolLess);
  // The cap counts distinct vectors, not entries, because one vector can turn up in several
  // postings. Another copy of a vector already held pushes nothing out, so the heap can grow
  // longer than the cap.
  if (copies_[e.vector]++ == 0) ++distinct_;
  // Over the cap by one vector: drop the worst entries until one vector has no copy left.
  while (distinct_ > cap_) {
    // With cap 2 and A at 1, B at 3 and B at 4, adding C at 2 makes three distinct vectors.
    // Popping B at 4 leaves one copy of B, so the loop goes on and pops B at 3, which brings the
    // count back to 2.
    std::pop_heap(heap_.begin(), heap_.end(), PoolLess);
    auto it = copies_.find(heap_.back().vector);
    heap_.pop_back();
    if (--it->second == 0) {
      copies_.erase(it);
      --distinct_;
    }
  }
}

std::vector<PoolEntry> select_for_rerank(RerankPool pool, uint64_t top_k, uint64_t max_fetch) {
  std::vector<PoolEntry> c = std::move(pool).take();
  // Sorting by vector and then by estimate puts the copy with the smallest estimate first in each
  // run, and unique keeps that one along with its own lower bound. The pruning below needs one
  // entry per vector, or copies would fill several of the top_k places.
  std::sort(c.begin(), c.end(), [](const PoolEntry& a, const PoolEntry& b) {
    if (a.vector != b.vector) return a.vector < b.vector;
    return total_order_key(a.estimate) < total_order_key(b.estimate);
  });
  c.erase(std::unique(c.begin(), c.end(),
                      [](const PoolEntry& a, const PoolEntry& b) { return a.vector == b.vector; }),
          c.end());
  // Pruning needs more than top_k candidates. The index top_k - 1 also relies on top_k being at
  // least 1, which query() checks before it gets here.
  if (top_k < c.size()) {
    std::vector<int32_t> upper;
    upper.reserve(c.size());
    // The upper bound mirrors the lower one around the estimate: estimate 5 with lower bound 3
    // gives 7.
    for (const PoolEntry& e : c)
      upper.push_back(total_order_key(2.0f * e.estimate - e.lower_bound));
    std::nth_element(upper.begin(), upper.begin() + static_cast<ptrdiff_t>(top_k - 1), upper.end());
    int32_t x = upper[top_k - 1];
    // At least top_k candidates have an upper bound of x or less, so one whose lower bound is
    // above x cannot beat them while the bounds hold. For top_k 1 and x = 7, a candidate with
    // lower bound 8 goes and one with 6 stays, even if its estimate is 9.
    c.erase(std::remove_if(c.begin(), c.end(),
                           [x](const PoolEntry& e) { return total_order_key(e.lower_bound) > x; }),
            c.end());
  }
  // A fetch limit below top_k is raised to it, so the limit alone cannot make the result short.
  uint64_t d = std::max(top_k, max_fetch);
  if (d < c.size()) {
    std::nth_element(c.begin(), c.begin() + static_cast<ptrdiff_t>(d - 1), c.end(),
                     [](const PoolEntry& a, const PoolEntry& b) {
                       return total_order_key(a.estimate) < total_order_key(b.estimate);
                     });
    // After nth_element the first d entries are those with the smallest estimates, in no
    // particular order; the caller sorts them as it needs.
    c.resize(d);
  }
  return c;
}

VectorStatus SpannIndex::scan_posting(uint64_t posting, std::span<const float> rotated_query,
                                      const QueryParams& params, RerankPool& pool) {
  ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store_, posting));
  // A probed posting without metadata is skipped and the query goes on. Metadata without an anchor
  // is treated as corruption instead, since the codes cannot be scored without it.
  if (!meta) return {};
  ZV_VEC_ASSIGN(std::optional<std::vector<float>> anchor,
                load_posting_anchor(*records_, posting, rotator_.padded_dim()));
  if (!anchor) return VectorError::Corrupt("posting anchor record is missing");
  quantize::PreparedQuery prepared;
  // The query is prepared anew for each posting because it is taken relative to that posting's
  // anchor; the constants and the lookup tables both depend on it.
  prepared.prepare_diff_in(rotated_query, *anchor,
                           quantize::posting_query_bits(params.quant_query_bits, layout_.bits));
  quantize::EstimatorConsts k = quantize::EstimatorConsts::from_query(prepared, layout_.bits);
  std::vector<uint8_t> lut;
  quantize::kernels::build_fastscan_luts(prepared.codes, layout_.groups, layout_.bits, lut);
  uint64_t n = meta->entries.size();
  uint64_t e_per = layout_.entries_per_chunk;
  uint64_t chunks = (n + e_per - 1) / e_per;
  Bytes chunk(layout_.chunk_bytes(e_per));
  size_t records = layout_.groups * layout_.bits;
  uint32_t sums[32];
  float est[32];
  uint8_t slots[32];
  float e = params.rerank_epsilon;
  for (uint64_t c = 1; c <= chunks; ++c) {
    uint64_t first = (c - 1) * e_per;
    uint64_t m = std::min(e_per, n - first);
    ZV_VEC_ASSIGN(
        storage::ReadExactOutcome r,
        store_.read_exact_into(posting_code_chunk_key(posting, static_cast<uint32_t>(c)), chunk));
    if (r.kind == storage::ReadExactOutcome::Kind::kMissing)
      return VectorError::Corrupt("posting code record is missing a chunk below its entry count");
    uint64_t blocks = (m + 31) / 32;
    if (r.kind != storage::ReadExactOutcome::Kind::kFound ||
        r.length < blocks * layout_.block_bytes)
      return VectorError::Corrupt("posting code chunk does not cover its entry count");
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint8_t* block = chunk.data() + b * layout_.block_bytes;
      quantize::kernels::fastscan_block32(ByteView(block, layout_.code_bytes), lut, records, sums);
      // The threshold is read once per block. Pushes made while the block is handled can only
      // tighten a full pool, so tau may be out of date but never too strict, and push() checks
      // again. Until the pool is full, tau is just a placeholder and prune is false.
      bool prune = pool.full();
      float tau = prune ? pool.worst_lower_bound() : 0.0f;
      // Four columns of 32 floats follow the codes, 128 bytes each, which makes 512. F32 reads the
      // first and the fourth of them again below.
      ByteView cols(block + layout_.code_bytes, 512);
      size_t kept = k.score_block32(sums, cols.subspan(0, 128), cols.subspan(128, 128),
                                    cols.subspan(256, 128), cols.subspan(384, 128), e, tau, prune,
                                    est, slots);
      for (size_t j = 0; j < kept; ++j) {
        uint8_t s = slots[j];
        uint64_t i = first + b * 32 + s;
        // The block scorer knows nothing of entries, so padding slots past n and dead entries are
        // dropped here. With 64 entries per chunk, c = 2, b = 1 and s = 3 give i = 64 + 32 + 3 =
        // 99.
        if (i >= n || !meta->entries[i].live()) continue;
        // est is indexed by slot s, not by j; only slots is packed to the kept count.
        float lb =
            k.lower_bound(est[s], F32(cols.data() + 4 * s), F32(cols.data() + 384 + 4 * s), e);
        pool.push({posting, i, meta->entries[i].id, est[s], lb});
      }
    }
  }
  return {};
}

VectorResult<std::vector<ScoredExternal>> SpannIndex::query(std::span<const float> q,
                                                            uint64_t top_k,
                                                            const QueryParams& params) {
  if (dimension_ < 1 || dimension_ > kMaxDimension)
    return VectorError::InvalidDimension(dimension_);
  if (q.size() != dimension_) return VectorError::DimensionMismatch(dimension_, q.size());
  // A zero query is refused for cosine alone, as it has no direction to compare.
  bool all_zero = true;
  for (float x : q) {
    if (!std::isfinite(x)) return VectorError::NonFiniteValue();
    if (x != 0.0f) all_zero = false;
  }
  if (metric_ == Metric::kCosine && all_zero) return VectorError::ZeroVector();
  if (top_k == 0) return VectorError::InvalidTopK();
  ZV_VEC_TRY(params.validate());
  std::vector<ScoredExternal> out;
  // Comes after the argument checks, so a bad query fails the same way whether or not the index
  // holds anything.
  if (tree_empty()) return out;
  ZV_VEC_ASSIGN(std::vector<tree::ScoredPosting> probes, probe_list(*tree_, q, params));
  ZV_VEC_ASSIGN(topk::TopK top, topk::TopK::make(top_k));
  // The pool must have room for top_k distinct vectors, or a small cap would cut the result short.
  // As top_k is not 0 here, neither is the cap.
  RerankPool pool(std::max(params.rerank_pool_cap, top_k));
  std::vector<float> rotated(rotator_.padded_dim(), 0.0f);
  // Only the code scan uses the rotated, padded query. Probing and exact scoring work on the
  // original q, as does the vector data it is compared with.
  rotator_.rotate(q, rotated);
  // One pool serves all the probes, so bounds found in earlier postings prune the blocks of later
  // ones.
  for (const tree::ScoredPosting& p : probes)
    ZV_VEC_TRY(scan_posting(p.posting, rotated, params, pool));
  std::vector<PoolEntry> chosen =
      select_for_rerank(std::move(pool), top_k, params.rerank_max_fetch);
  // Puts the batch reads in ascending id order; estimates no longer matter, because exact scores
  // decide from here on.
  std::sort(chosen.begin(), chosen.end(),
            [](const PoolEntry& a, const PoolEntry& b) { return a.vector < b.vector; });
  std::vector<VectorId> ids;
  std::vector<float> values;
  std::vector<uint8_t> found;
  const auto& kern = distance::kernels::KERNELS();
  float qn = kern.dot(q.data(), q.data(), dimension_);
  for (size_t start = 0; start < chosen.size(); start += kMaxBatchRead) {
    size_t n = std::min(kMaxBatchRead, chosen.size() - start);
    ids.clear();
    for (size_t i = 0; i < n; ++i) ids.push_back(chosen[start + i].vector);
    ZV_VEC_TRY(records_->read_vectors_uncached(ids, values, found));
    for (size_t i = 0; i < n; ++i) {
      // A candidate whose vector record is gone is passed over without a replacement, so fewer
      // than top_k hits can remain.
      if (found[i] != storage::kBatchFound) continue;
      const float* v = values.data() + i * dimension_;
      float s;
      if (metric_ == Metric::kEuclidean) {
        // Distance is negated so that a larger score is better under each metric, which is what
        // the top-k selection relies on.
        s = -kern.l2_sq(q.data(), v, dimension_);
      } else if (metric_ == Metric::kDotProduct) {
        s = kern.dot(q.data(), v, dimension_);
      } else {
        s = distance::kernels::cosine_of_sums(kern.dot(q.data(), v, dimension_), qn,
                                              kern.dot(v, v, dimension_), q.data(), v,
                                              dimension_);
      }
      top.offer(ids[i], s);
    }
  }
  Metric metric = metric_;
  // Selection runs on raw scores and the mapping keeps their order. A squared distance of 3 is
  // held as -3 and becomes 1 / (1 + 3) = 0.25; a cosine of -1 becomes 0 and 1 stays 1. Dot
  // products are not confined to that range.
  std::vector<topk::ScoredPoint> hits = std::move(top).into_sorted_vec_mapped([metric](float s) {
    return metric == Metric::kEuclidean ? 1.0f / (1.0f - s) : (s + 1.0f) * 0.5f;
  });
  for (const topk::ScoredPoint& h : hits) {
    Bytes ext;
    ZV_VEC_ASSIGN(bool present, store_.read_into(intmap_key(h.id), ext));
    // A hit without a reverse mapping has no external id to return. Like the check on the forward
    // map, this comes after the top-k cut, so a dropped hit is not refilled from lower ranks.
    if (!present) continue;
    // A replaced vector keeps its reverse map until its removal finishes; the forward map
    // names the current one.
    ZV_VEC_ASSIGN(std::optional<VectorId> current, records_->lookup_external_id(ext));
    if (!current || *current != h.id) continue;
    out.push_back({std::move(ext), h.score});
  }
  return out;
}

}  // namespace kv::vector::engine::spann::index
