// NodeArena holds the node memory of one large sorted set: 2 MiB chunks, aligned to their size,
// from which blocks of 8-byte classes are cut. A search in a large set is a chain of loads from
// nodes scattered over the heap, and with 4 KiB pages nearly every one of them also misses the
// TLB; nodes cut one after another from huge-page chunks share pages and TLB entries instead.
// A chunk is filled on ordinary pages, so the one being filled costs only the pages its blocks
// have reached, and is collapsed into one huge page once full (MADV_COLLAPSE; where the kernel
// cannot, chunks after the first are mapped for huge pages from the start).
//
// Memory goes back to the system: a freed block is kept for a later node of its class, and a
// chunk all of whose blocks are free is unmapped at once (its free blocks leave the lists with
// it). Once the set is gone (Abandon) no block is reused, and the arena ends with its last block.
//
// Thread safety: the owning set allocates under its key lock, but a removed node may be freed by
// whoever holds it, on any thread and also after the set is gone; Allocate, Free and Abandon
// therefore take the arena's own lock, which is uncontended in the common case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kv::util::sortedset {

class NodeArena {
 public:
  // The largest block an arena hands out; larger nodes come from operator new.
  static constexpr size_t kMaxBlockBytes = 1024;
  static constexpr size_t kChunkBytes = size_t{2} << 20;

  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // A block of at least `bytes` bytes, 8-byte aligned. REQUIRES: 0 < bytes <= kMaxBlockBytes;
  // Abandon not called yet. Null when no chunk can be mapped (the
  // caller makes the block elsewhere).
  void* Allocate(size_t bytes);
  // Returns a block of some arena's Allocate(bytes), with the same `bytes`; the arena is found
  // from the block's address. May delete the arena (the last block of an abandoned one).
  static void Free(void* p, size_t bytes) noexcept;
  // The owner lets go: the arena ends now when it holds no block, else with its last block.
  // REQUIRES: called once; the arena is not used by its owner afterwards.
  void Abandon() noexcept;

  // Chunks of this arena and blocks it has handed out and not got back, for tests.
  size_t ChunksForTesting();
  size_t BlocksForTesting();
  // Makes every later chunk mapping fail (or work again), as at the process's mapping limit.
  static void RefuseMappingsForTesting(bool refuse);
  // Chunks mapped by every arena of the process.
  static size_t MappedChunks();

 private:
  struct Chunk;
  struct FreeBlock;
  static constexpr size_t kClasses = kMaxBlockBytes / 8 + 1;

  ~NodeArena() = default;
  // Unlinks every block of an empty chunk from the free lists, takes it off the chunk list and
  // unmaps it. REQUIRES: mu_ held; the chunk holds no block.
  void releaseChunk(Chunk* c);
  void freeLocked(Chunk* c, void* p, size_t cls);

  std::mutex mu_;
  FreeBlock* free_[kClasses] = {};
  Chunk* chunks_ = nullptr;   // every chunk mapped, linked through Chunk::next/prev
  Chunk* current_ = nullptr;  // the chunk new blocks are cut from past the free lists
  size_t nchunks_ = 0;
  size_t blocks_ = 0;  // blocks handed out and not freed
  bool abandoned_ = false;
};

}  // namespace kv::util::sortedset
