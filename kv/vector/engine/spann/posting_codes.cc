/*
 * Packs quantized codes into chunk images and keeps the stored records of a posting in step with
 * them. A layout fixes the block and chunk sizes, and scatter_code is the one place that writes a
 * code into a block. Building a whole posting and updating single slots both go through it, so the
 * same code in the same slot gives the same bytes. The same layout must be used for writing and
 * deleting, since chunk numbers are derived from it.
 */
#include "kv/vector/engine/spann/posting_codes.h"

#include <algorithm>
#include <cstring>

#include "kv/vector/engine/spann/keys.h"

namespace kv::vector::engine::spann {
namespace {

constexpr uint64_t kChunkTargetBytes = 16384;

// Writes the low byte first by shifting, so the stored form does not depend on the host's byte
// order.
void PutF32(uint8_t* p, float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(b >> (8 * i));
}

}  // namespace

// A block holds 32 slots: 16 bytes per group and bit plane, one nibble per slot, plus 512 bytes
// for four columns of 32 floats. For 512 dimensions and 1 bit, a block is 128 * 16 + 512 = 2560
// bytes; six fit in 16384, giving 192 entries.
CodeLayout CodeLayout::make(uint64_t padded_dim, uint64_t bits) {
  CodeLayout l;
  l.dimension = padded_dim;
  l.groups = (padded_dim + 3) / 4;
  l.bits = bits;
  l.code_bytes = bits * l.groups * 16;
  l.block_bytes = l.code_bytes + 512;
  uint64_t e = kChunkTargetBytes / l.block_bytes * 32;
  // A block larger than the target still gives one block of 32 entries, and small blocks stop at
  // 256. The result stays a multiple of 32, so chunks hold whole blocks.
  l.entries_per_chunk = std::min<uint64_t>(std::max<uint64_t>(e, 32), 256);
  return l;
}

void scatter_code(Bytes& chunk, const CodeLayout& layout, uint64_t slot,
                  const quantize::EncodedCode& code) {
  uint64_t block = slot / 32;
  size_t s = static_cast<size_t>(slot % 32);
  uint64_t end = (block + 1) * layout.block_bytes;
  if (chunk.size() < end) chunk.resize(end, 0);
  uint8_t* base = chunk.data() + block * layout.block_bytes;
  // Slots s and s + 16 share a byte: slot 1 uses the low nibble of byte 1 and slot 17 the high
  // nibble.
  size_t byte = s % 16;
  bool high = s >= 16;
  for (uint64_t g = 0; g < layout.groups; ++g) {
    for (uint64_t j = 0; j < layout.bits; ++j) {
      uint8_t nib = 0;
      for (uint64_t i = 0; i < 4; ++i) {
        uint64_t comp = 4 * g + i;
        // Components past the dimension or the end of the code count as zero, which pads the last
        // group.
        uint8_t level = comp < layout.dimension && comp < code.codes.size() ? code.codes[comp] : 0;
        if ((level >> j) & 1) nib |= static_cast<uint8_t>(1u << i);
      }
      uint8_t& b = base[(g * layout.bits + j) * 16 + byte];
      // Only this slot's nibble is replaced, so a slot can be rewritten without disturbing its
      // neighbour.
      b = high ? static_cast<uint8_t>((b & 0x0F) | (nib << 4))
               : static_cast<uint8_t>((b & 0xF0) | nib);
    }
  }
  quantize::CodeFactors f = code.factors();
  uint8_t* cols = base + layout.code_bytes;
  // Each factor column is 128 bytes, 32 slots of 4 bytes, indexed by slot.
  PutF32(cols + 4 * s, f.norm_sq);
  PutF32(cols + 128 + 4 * s, f.dot_scale);
  PutF32(cols + 256 + 4 * s, f.offset_scale);
  PutF32(cols + 384 + 4 * s, f.error_var);
}

std::vector<Bytes> emit_chunks(const CodeLayout& layout,
                               std::span<const quantize::EncodedCode> codes) {
  std::vector<Bytes> chunks;
  uint64_t e = layout.entries_per_chunk;
  for (size_t first = 0; first < codes.size(); first += e) {
    size_t m = std::min<size_t>(e, codes.size() - first);
    Bytes chunk;
    chunk.reserve(layout.chunk_bytes(m));
    for (size_t i = 0; i < m; ++i) scatter_code(chunk, layout, i, codes[first + i]);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

PostingImage build_posting_image(const CodeLayout& layout, const PostingMeta& meta,
                                 std::span<const float> centroid,
                                 std::span<const quantize::EncodedCode> codes) {
  return PostingImage{meta.encode(), encode_vector(centroid), emit_chunks(layout, codes)};
}

VectorStatus write_slot_codes(storage::VectorStore& store, uint64_t posting_id,
                              const CodeLayout& layout, std::span<const SlotWrite> writes) {
  uint64_t e = layout.entries_per_chunk;
  Bytes buf;
  buf.reserve(layout.full_chunk_bytes());
  size_t i = 0;
  while (i < writes.size()) {
    uint32_t chunk = static_cast<uint32_t>(writes[i].slot / e);
    // Gathers the run of writes that fall in one chunk; sorted input is what keeps this to one
    // read and one write per chunk.
    size_t end = i;
    while (end < writes.size() && static_cast<uint32_t>(writes[end].slot / e) == chunk) ++end;
    buf.clear();
    // Code chunks start at 1 because chunk 0 is the anchor.
    Key15 key = posting_code_chunk_key(posting_id, chunk + 1);
    // A chunk that is not stored yet is no error: the buffer was cleared, and scatter_code grows
    // it from empty.
    ZV_VEC_TRY(store.read_into(key, buf));
    for (size_t w = i; w < end; ++w) scatter_code(buf, layout, writes[w].slot % e, *writes[w].code);
    ZV_VEC_TRY(store.set(key, buf));
    i = end;
  }
  return {};
}

VectorStatus delete_code_chunks(storage::VectorStore& store, uint64_t posting_id, uint32_t first,
                                uint32_t last) {
  // The counter is 64 bits wide so the loop ends even when last is the largest 32-bit value.
  for (uint64_t c = first; c <= last; ++c)
    ZV_VEC_TRY(store.delete_key(posting_code_chunk_key(posting_id, static_cast<uint32_t>(c))));
  return {};
}

VectorStatus delete_posting_records(storage::VectorStore& store, uint64_t posting_id,
                                    const CodeLayout& layout, uint64_t entry_count) {
  ZV_VEC_TRY(store.delete_key(posting_meta_key(posting_id)));
  // With 256 entries per chunk, 300 entries give 2, so chunks 0, 1 and 2 are deleted. A count of
  // zero still deletes the anchor.
  uint64_t chunks = (entry_count + layout.entries_per_chunk - 1) / layout.entries_per_chunk;
  return delete_code_chunks(store, posting_id, 0, static_cast<uint32_t>(chunks));
}

VectorStatus purge_retired_postings(storage::VectorStore& store, const CodeLayout& layout,
                                    std::span<const RetiredPosting> postings) {
  for (const RetiredPosting& p : postings) {
    ZV_VEC_TRY(store.delete_key(centroid_key(p.posting_id)));
    ZV_VEC_TRY(delete_posting_records(store, p.posting_id, layout, p.entry_count));
  }
  return {};
}

}  // namespace kv::vector::engine::spann
