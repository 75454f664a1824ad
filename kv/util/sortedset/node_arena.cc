#include "kv/util/sortedset/node_arena.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace kv::util::sortedset {

// The head of a chunk; blocks follow it from kFirstBlock up to `bump`.
struct NodeArena::Chunk {
  NodeArena* arena;
  Chunk* next;
  Chunk* prev;
  uint32_t live;  // blocks of this chunk handed out and not freed
  uint32_t bump;  // offset of the first byte no block has been cut from
};

// A free block, linked into its class's list; `cls` tells a chunk walk how long the block is.
struct NodeArena::FreeBlock {
  FreeBlock* next;
  FreeBlock* prev;
  uint32_t cls;
};

namespace {

constexpr uint32_t kFirstBlock = 64;

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

std::atomic<size_t> g_mapped{0};
// Cleared when the kernel cannot collapse a range into huge pages (before Linux 6.1): chunks
// after an arena's first then ask for huge pages when they are mapped instead.
std::atomic<bool> g_can_collapse{true};
std::atomic<bool> g_refuse_maps{false};

void* MapChunk(bool huge) {
  constexpr size_t kLen = NodeArena::kChunkBytes;
  // Map one chunk more than needed and trim the ends, so that the chunk is aligned to its size
  // and a block's chunk is its address rounded down.
  if (g_refuse_maps.load(std::memory_order_relaxed)) return nullptr;
  void* m = mmap(nullptr, 2 * kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (start + kLen - 1) & ~(kLen - 1);
  if (aligned != start) munmap(m, aligned - start);
  const uintptr_t end = start + 2 * kLen;
  if (end != aligned + kLen) munmap(reinterpret_cast<void*>(aligned + kLen), end - aligned - kLen);
  void* p = reinterpret_cast<void*>(aligned);
  if (huge) madvise(p, kLen, MADV_HUGEPAGE);  // before the first touch, so faults map huge pages
  g_mapped.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void UnmapChunk(void* p) {
  munmap(p, NodeArena::kChunkBytes);
  g_mapped.fetch_sub(1, std::memory_order_relaxed);
}

// Blocks are whole 8-byte units (a node needs no more alignment), at least three: a free block
// holds two links and its class.
constexpr size_t kUnit = 8;
constexpr size_t ClassOf(size_t bytes) {
  return bytes <= 3 * kUnit ? 3 : (bytes + kUnit - 1) / kUnit;
}

}  // namespace

void* NodeArena::Allocate(size_t bytes) {
  static_assert(sizeof(Chunk) <= kFirstBlock, "the chunk head fits before the first block");
  static_assert(sizeof(FreeBlock) <= 3 * kUnit, "a free block fits in the smallest class");
  const size_t cls = ClassOf(bytes);
  std::lock_guard lock(mu_);
  if (FreeBlock* b = free_[cls]) {
    free_[cls] = b->next;
    if (b->next) b->next->prev = nullptr;
    auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(b) & ~(kChunkBytes - 1));
    ++c->live;
    ++blocks_;
    return b;
  }
  const uint32_t size = static_cast<uint32_t>(cls * kUnit);
  if (!current_ || current_->bump + size > kChunkBytes) {
    // A chunk is cut on ordinary pages, so that the one being filled costs only the pages its
    // blocks have reached, and is turned into a huge page once it is full (below). Without
    // that, only a set that outgrows its first chunk gets huge pages, each at its first touch.
    auto* c = static_cast<Chunk*>(
        MapChunk(nchunks_ > 0 && !g_can_collapse.load(std::memory_order_relaxed)));
    // No mapping to be had (the process's limit on mappings, say): the caller takes the heap.
    if (c == nullptr) return nullptr;
    *c = Chunk{this, chunks_, nullptr, 0, kFirstBlock};
    if (chunks_) chunks_->prev = c;
    chunks_ = c;
    ++nchunks_;
    Chunk* old = current_;
    current_ = c;
    if (old && old->live == 0) {
      releaseChunk(old);
    } else if (old && g_can_collapse.load(std::memory_order_relaxed)) {
      // Full, the chunk's pages are all resident: one huge page in their place costs no memory
      // and spares searches a TLB miss per node. A failure leaves the small pages, which serve
      // as well, only slower.
      if (madvise(old, kChunkBytes, MADV_COLLAPSE) != 0 && errno == EINVAL) {
        g_can_collapse.store(false, std::memory_order_relaxed);
      }
    }
  }
  void* p = reinterpret_cast<char*>(current_) + current_->bump;
  current_->bump += size;
  ++current_->live;
  ++blocks_;
  return p;
}

void NodeArena::Free(void* p, size_t bytes) noexcept {
  auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~(kChunkBytes - 1));
  NodeArena* a = c->arena;
  std::unique_lock lock(a->mu_);
  a->freeLocked(c, p, ClassOf(bytes));
  if (a->abandoned_ && a->blocks_ == 0) {
    // No owner and no block: nothing can reach the arena any more.
    lock.unlock();
    delete a;
  }
}

void NodeArena::freeLocked(Chunk* c, void* p, size_t cls) {
  --c->live;
  --blocks_;
  if (abandoned_) {
    // Nothing is allocated any more, so the free lists are never read again: an empty chunk
    // goes without walking its blocks.
    if (c->live == 0) {
      if (c->next) c->next->prev = c->prev;
      (c->prev ? c->prev->next : chunks_) = c->next;
      --nchunks_;
      UnmapChunk(c);
    }
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->cls = static_cast<uint32_t>(cls);
  b->prev = nullptr;
  b->next = free_[cls];
  if (b->next) b->next->prev = b;
  free_[cls] = b;
  if (c->live == 0 && c != current_) releaseChunk(c);
}

void NodeArena::releaseChunk(Chunk* c) {
  // Every block cut from the chunk is free and on its class's list.
  char* base = reinterpret_cast<char*>(c);
  for (uint32_t off = kFirstBlock; off < c->bump;) {
    auto* b = reinterpret_cast<FreeBlock*>(base + off);
    (b->prev ? b->prev->next : free_[b->cls]) = b->next;
    if (b->next) b->next->prev = b->prev;
    off += static_cast<uint32_t>(b->cls * kUnit);
  }
  if (c->next) c->next->prev = c->prev;
  (c->prev ? c->prev->next : chunks_) = c->next;
  --nchunks_;
  if (current_ == c) current_ = nullptr;
  UnmapChunk(c);
}

void NodeArena::Abandon() noexcept {
  std::unique_lock lock(mu_);
  abandoned_ = true;
  current_ = nullptr;
  for (Chunk* c = chunks_; c;) {
    Chunk* next = c->next;
    if (c->live == 0) {
      if (c->next) c->next->prev = c->prev;
      (c->prev ? c->prev->next : chunks_) = c->next;
      --nchunks_;
      UnmapChunk(c);
    }
    c = next;
  }
  if (blocks_ == 0) {
    lock.unlock();
    delete this;
  }
}

size_t NodeArena::ChunksForTesting() {
  std::lock_guard lock(mu_);
  return nchunks_;
}

size_t NodeArena::BlocksForTesting() {
  std::lock_guard lock(mu_);
  return blocks_;
}

void NodeArena::RefuseMappingsForTesting(bool refuse) {
  g_refuse_maps.store(refuse, std::memory_order_relaxed);
}

size_t NodeArena::MappedChunks() { return g_mapped.load(std::memory_order_relaxed); }

}  // namespace kv::util::sortedset
