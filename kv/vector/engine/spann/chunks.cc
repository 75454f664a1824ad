/*
 * Splits a run of bytes into numbered chunks and later reads or deletes them, with a
 * caller-supplied function turning a chunk number into a key. The chunk numbers are not stored
 * here but derived from the count and cap, so reads and deletes must pass the values used for the
 * write. Store errors end a loop at once, which leaves the chunks handled before it as they are.
 */
#include "kv/vector/engine/spann/chunks.h"

#include <algorithm>
#include <limits>

namespace kv::vector::engine::spann {

uint64_t data_chunk_count(uint64_t count, uint64_t cap) {
  ZV_VEC_CHECK(cap != 0, "chunk size must be non-zero");
  // Adding cap - 1 before dividing could wrap for a huge count, so the remainder is tested
  // instead: 10 entries at cap 4 give 2 + 1 = 3 chunks.
  return count / cap + (count % cap != 0 ? 1 : 0);
}

VectorStatus write_chunks(storage::VectorStore& store, const ChunkKeyFn& key, ByteView entries,
                          size_t entry_size, uint64_t cap, bool uncached) {
  ZV_VEC_CHECK(cap != 0, "chunk size must be non-zero");
  ZV_VEC_CHECK(entry_size == 0 || cap <= std::numeric_limits<size_t>::max() / entry_size,
               "chunk byte size overflows");
  size_t piece = static_cast<size_t>(cap) * entry_size;
  // A zero entry size gives a step of zero, with which the loop below would not advance.
  if (piece == 0) return {};
  uint32_t chunk = 1;
  for (size_t at = 0; at < entries.size(); at += piece, ++chunk) {
    ByteView part = entries.subspan(at, std::min(piece, entries.size() - at));
    Key15 k = key(chunk);
    VectorStatus s = uncached ? store.set_uncached(k, part) : store.set(k, part);
    if (!s.ok()) return s;
  }
  return {};
}

VectorStatus read_chunks(storage::VectorStore& store, const ChunkKeyFn& key,
                         std::span<uint8_t> dest, uint64_t count, size_t entry_size, uint64_t cap,
                         bool uncached) {
  uint64_t chunks = data_chunk_count(count, cap);
  ZV_VEC_CHECK(entry_size == 0 || count <= std::numeric_limits<size_t>::max() / entry_size,
               "chunked record size overflows");
  if (dest.size() != count * entry_size)
    return VectorError::Corrupt("chunk destination has the wrong length");
  for (uint64_t c = 1; c <= chunks; ++c) {
    uint64_t first = (c - 1) * cap;
    // The last chunk may be short: with count 10 and cap 4, chunk 3 starts at entry 8 and holds
    // min(12, 10) - 8 = 2 entries.
    uint64_t n = std::min(c * cap, count) - first;
    std::span<uint8_t> slot = dest.subspan(first * entry_size, n * entry_size);
    Key15 k = key(static_cast<uint32_t>(c));
    ZV_VEC_ASSIGN(storage::ReadExactOutcome r, uncached ? store.read_exact_uncached_into(k, slot)
                                                        : store.read_exact_into(k, slot));
    if (r.kind == storage::ReadExactOutcome::Kind::kMissing)
      return VectorError::Corrupt("chunked record is missing a chunk below its entry count");
    if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != slot.size())
      return VectorError::Corrupt("write-once chunk has the wrong length");
  }
  return {};
}

VectorStatus delete_chunks(storage::VectorStore& store, const ChunkKeyFn& key, uint64_t count,
                           uint64_t cap) {
  uint64_t chunks = data_chunk_count(count, cap);
  // Chunk 0 is included, so a count of zero still deletes one key.
  for (uint64_t c = 0; c <= chunks; ++c)
    ZV_VEC_TRY(store.delete_key(key(static_cast<uint32_t>(c))));
  return {};
}

}  // namespace kv::vector::engine::spann
