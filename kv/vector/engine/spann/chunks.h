// Chunked records: a run of `count` fixed-size entries stored as chunks 1, 2, ... of `cap`
// entries each under one key family (chunk 0 is the record's head, written by its owner).
// Plain functions over a VectorStore.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/storage/vector_store.h"

namespace kv::vector::engine::spann {

using ChunkKeyFn = std::function<Key15(uint32_t chunk)>;

// Number of data chunks of `count` entries with `cap` per chunk. A cap of zero is a fault.
uint64_t data_chunk_count(uint64_t count, uint64_t cap);

// Writes `entries` (count x entry_size bytes) in pieces of cap x entry_size bytes to chunks
// 1, 2, ...; nothing for an empty run. Stops at the first failed write.
VectorStatus write_chunks(storage::VectorStore& store, const ChunkKeyFn& key, ByteView entries,
                          size_t entry_size, uint64_t cap, bool uncached);

// Reads chunks 1..ceil(count / cap) into `dest`, which must be exactly count x entry_size bytes.
VectorStatus read_chunks(storage::VectorStore& store, const ChunkKeyFn& key,
                         std::span<uint8_t> dest, uint64_t count, size_t entry_size, uint64_t cap,
                         bool uncached);

// Deletes chunks 0..ceil(count / cap) inclusive; stops at the first failed delete.
VectorStatus delete_chunks(storage::VectorStore& store, const ChunkKeyFn& key, uint64_t count,
                           uint64_t cap);

}  // namespace kv::vector::engine::spann
