// Posting code records: a posting's RaBitQ codes in 32-slot fast-scan blocks (nibble-
// interleaved bit planes, then four factor columns), cut into chunks "pc/" + id + c (c >= 1)
// of about 16 KiB; chunk 0 is the posting's anchor. Plain functions and values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/quantize/rabitq.h"
#include "kv/vector/engine/spann/posting_meta.h"
#include "kv/vector/engine/storage/vector_store.h"

namespace kv::vector::engine::spann {

struct CodeLayout {
  uint64_t dimension;  // padded dimension P
  uint64_t groups;
  uint64_t bits;
  uint64_t code_bytes;
  uint64_t block_bytes;
  uint64_t entries_per_chunk;

  static CodeLayout make(uint64_t padded_dim, uint64_t bits);
  uint64_t full_chunk_bytes() const { return entries_per_chunk / 32 * block_bytes; }
  // Bytes of a chunk holding m slots.
  uint64_t chunk_bytes(uint64_t m) const { return (m + 31) / 32 * block_bytes; }
};

struct SlotWrite {
  const quantize::EncodedCode* code;
  uint64_t slot;
};

// Writes one code at `slot` of a chunk buffer (slot within the chunk), growing the buffer with
// zero bytes to the end of the slot's block first.
void scatter_code(Bytes& chunk, const CodeLayout& layout, uint64_t slot,
                  const quantize::EncodedCode& code);

// The ceil(n / E) code chunks of a posting whose slots 0..n-1 hold `codes` in order.
std::vector<Bytes> emit_chunks(const CodeLayout& layout,
                               std::span<const quantize::EncodedCode> codes);

struct PostingImage {
  Bytes meta_image;
  Bytes anchor_image;
  std::vector<Bytes> code_chunk_images;
};

PostingImage build_posting_image(const CodeLayout& layout, const PostingMeta& meta,
                                 std::span<const float> centroid,
                                 std::span<const quantize::EncodedCode> codes);

// Stores codes into existing or new slots (writes sorted by slot ascending): one read and one
// cached write per chunk touched; earlier chunks stay written when a later one fails.
VectorStatus write_slot_codes(storage::VectorStore& store, uint64_t posting_id,
                              const CodeLayout& layout, std::span<const SlotWrite> writes);

// Deletes "pm/" + id, then chunks 0..ceil(n / E) ascending.
VectorStatus delete_posting_records(storage::VectorStore& store, uint64_t posting_id,
                                    const CodeLayout& layout, uint64_t entry_count);
// Deletes chunks first..last inclusive, ascending.
VectorStatus delete_code_chunks(storage::VectorStore& store, uint64_t posting_id, uint32_t first,
                                uint32_t last);

// For each (posting id, entry count): deletes "ct/", "pm/" and chunks 0..ceil(n / E).
struct RetiredPosting {
  uint64_t posting_id;
  uint64_t entry_count;
};
VectorStatus purge_retired_postings(storage::VectorStore& store, const CodeLayout& layout,
                                    std::span<const RetiredPosting> postings);

}  // namespace kv::vector::engine::spann
