/*
 * Turns a posting's stored records into values and keeps two outcomes apart: an absent record is a
 * successful result with no value, while a failed read or decode comes back as an error. The
 * vector loader builds on the metadata loader: it takes the live ids from the entry list, sorts
 * them and fetches their vectors batch by batch. The functions keep no state of their own between
 * calls.
 */
#include "kv/vector/engine/spann/index/posting_loads.h"

#include <algorithm>

#include "kv/vector/engine/spann/keys.h"

namespace kv::vector::engine::spann::index {

VectorResult<std::optional<PostingMeta>> load_posting_meta(storage::VectorStore& store,
                                                           uint64_t posting_id) {
  Bytes value;
  ZV_VEC_ASSIGN(bool found, store.read_into(posting_meta_key(posting_id), value));
  if (!found) return std::optional<PostingMeta>();
  ZV_VEC_ASSIGN(PostingMeta m, PostingMeta::decode(value));
  return std::optional<PostingMeta>(std::move(m));
}

VectorResult<std::optional<std::vector<float>>> load_posting_anchor(VectorRecords& records,
                                                                    uint64_t posting_id,
                                                                    uint64_t padded_dim) {
  std::vector<float> anchor;
  ZV_VEC_ASSIGN(bool found,
                records.read_f32_record(posting_code_chunk_key(posting_id, 0), padded_dim, anchor));
  if (!found) return std::optional<std::vector<float>>();
  return std::optional<std::vector<float>>(std::move(anchor));
}

VectorResult<std::optional<PostingVectors>> load_posting_vectors(storage::VectorStore& store,
                                                                 VectorRecords& records,
                                                                 uint64_t posting_id) {
  ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store, posting_id));
  // A posting whose entries are all dead does not stop here: it yields a value with two empty
  // lists, so a caller can tell it from a posting that does not exist.
  if (!meta) return std::optional<PostingVectors>();
  std::vector<VectorId> live;
  for (const PostingEntry& e : meta->entries)
    if (e.live()) live.push_back(e.id);
  std::sort(live.begin(), live.end());
  PostingVectors out;
  uint64_t dim = records.dimension();
  std::vector<float> values;
  std::vector<uint8_t> found;
  for (size_t at = 0; at < live.size(); at += kMaxBatchRead) {
    std::span<const VectorId> batch(live.data() + at, std::min(kMaxBatchRead, live.size() - at));
    ZV_VEC_TRY(records.read_vectors_uncached(batch, values, found));
    for (size_t i = 0; i < batch.size(); ++i) {
      if (found[i] != storage::kBatchFound) continue;
      out.ids.push_back(batch[i]);
      // A vector's place in values follows its place in the batch, absent ids included, so the
      // offset uses i and not the number kept so far. With dim 3, the third id is copied from
      // floats 6 to 8 even if the second was absent.
      out.vectors.insert(out.vectors.end(), values.begin() + i * dim,
                         values.begin() + (i + 1) * dim);
    }
  }
  return std::optional<PostingVectors>(std::move(out));
}

}  // namespace kv::vector::engine::spann::index
