// Epoch-based memory reclamation for the lock-free readers of concmap::Map.
//
// A reader enters a critical section with an epoch::Guard; while any guard that began before an
// object was retired is alive, the object is not freed. Writers unlink an object from every
// shared structure first and then hand it to Retire(); it is freed once every thread that could
// still hold it has left its critical section (a few epoch advances later).
//
// Entering and leaving a guard costs two stores to the calling thread's own epoch word (a cache
// line no other thread writes) and no atomic read-modify-write or fence: the thread that
// advances the epoch issues a process-wide memory barrier (membarrier(2)) instead, so readers
// stay free of shared writes. Where membarrier is unavailable, readers fall back to a full fence.
//
// The epoch is advanced by a background thread (started on first need), at most once a
// millisecond while anything waits to be freed, so that no writer ever waits for the barrier.
// Each thread frees its own retired objects once they are safe, in batches, when it leaves its
// outermost guard; large objects (dropped tables), backlogs held up by a long walk, and what an
// exiting thread leaves behind are freed by the background thread. Small objects can take their
// memory from a per-thread block cache that their deleters fill (AllocateBlock / FreeBlock), fed
// by a block pool of huge-page regions.
//
// Guards nest; all functions are thread-safe. A guard must be left on the thread that entered
// it. A thread blocked inside a guard holds back reclamation for the whole process, so callers
// keep guards short (a lookup, one walk).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace concmap::epoch {

using Deleter = void (*)(void*);

// The largest block that AllocateBlock / FreeBlock (below) cache.
inline constexpr size_t kMaxCachedBlock = 256;

namespace internal {

struct ThreadRecord;

// The global epoch; odd and even values carry no meaning. Starts at 1, so 0 marks "inactive".
// Alone in its cache line: every guard reads it.
struct alignas(64) EpochWord {
  std::atomic<uint64_t> value{1};
};
extern EpochWord global_epoch;
// True when membarrier(2) could not be registered and readers must fence themselves.
extern bool reader_fence;

// Size classes of pooled blocks, up to kMaxCachedBlock bytes: 16, 32 and 64 bytes, then steps of
// kBlockGrain. Blocks are cut from 64-byte aligned memory one after the other, so a block of up
// to 64 bytes never spans two cache lines (an entry costs a reader one miss, not two).
inline constexpr size_t kBlockGrain = 16;
inline constexpr size_t kBlockClasses = 3 + (kMaxCachedBlock - 64) / kBlockGrain;

inline constexpr size_t BlockClass(size_t size) {
  if (size <= 16) return 0;
  if (size <= 32) return 1;
  if (size <= 64) return 2;
  return 2 + (size - 49) / kBlockGrain;
}
inline constexpr size_t BlockClassSize(size_t cls) {
  return cls <= 2 ? size_t{16} << cls : 64 + (cls - 2) * kBlockGrain;
}
static_assert(BlockClass(kMaxCachedBlock) == kBlockClasses - 1);
static_assert(BlockClassSize(kBlockClasses - 1) == kMaxCachedBlock);

// A thread's free blocks of one size class: items[0, count) are ready for reuse. The array
// (cap slots) is allocated when the first block is cached. [carve, carve_end) is the rest of the
// pool memory that the thread cuts its fresh blocks of this class from.
struct BlockStack {
  void** items = nullptr;
  uint32_t count = 0;
  uint32_t cap = 0;
  char* carve = nullptr;
  char* carve_end = nullptr;
};

struct alignas(64) ThreadRecordHead {
  // 0 while the thread is outside every guard, else the epoch it announced on entry.
  std::atomic<uint64_t> local{0};
  uint32_t nesting = 0;
  // Retired objects not freed yet, and the count at which the next reclamation runs.
  size_t pending = 0;
  size_t reclaim_at = 0;
  // Blocks this thread has cut from fresh pool memory.
  size_t fresh_blocks = 0;
  // Written only by the owning thread; kept off the line that advancing threads read.
  alignas(64) BlockStack blocks[kBlockClasses];
};

extern constinit thread_local ThreadRecordHead* tls_record;

// A full memory fence. ThreadSanitizer does not model fences (and g++ rejects them under it);
// there a sequentially consistent read-modify-write stands in, which it does understand.
inline void FullFence() {
#if defined(ZV_SANITIZER_THREAD)
  static thread_local std::atomic<uint64_t> dummy{0};
  dummy.fetch_add(1, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

ThreadRecordHead* RegisterThread();
void Reclaim(ThreadRecordHead* rec);
// The block pool behind an empty or full thread cache (rec is null for unregistered threads).
void* AllocateBlockSlow(ThreadRecordHead* rec, size_t cls);
void FreeBlockSlow(ThreadRecordHead* rec, size_t cls, void* p) noexcept;
// Hands every block rec caches, and the rest of its fresh memory, to the shared pool.
void ReleaseBlocks(ThreadRecordHead* rec) noexcept;

#if defined(ZV_SANITIZER_ADDRESS)
// A cached block stays poisoned until it is handed out again, so that a late access through a
// stale pointer is still reported.
void PoisonBlock(void* p, size_t size) noexcept;
void UnpoisonBlock(void* p, size_t size) noexcept;
#else
inline void PoisonBlock(void*, size_t) noexcept {}
inline void UnpoisonBlock(void*, size_t) noexcept {}
#endif

inline ThreadRecordHead* Self() {
  ThreadRecordHead* r = tls_record;
  if (r == nullptr) [[unlikely]] {
    r = RegisterThread();
  }
  return r;
}

}  // namespace internal

// RAII critical section. Cheap enough for every lookup.
class Guard {
 public:
  Guard() : rec_(internal::Self()) {
    if (rec_->nesting++ == 0) {
      // Acquire: this section's loads come after the epoch it announces (a plain load on x86).
      uint64_t e = internal::global_epoch.value.load(std::memory_order_acquire);
      // Release: the announcement carries every access of this thread's earlier critical
      // sections to the thread that reads it before freeing.
      rec_->local.store(e, std::memory_order_release);
      if (internal::reader_fence) [[unlikely]] {
        internal::FullFence();
      } else {
        // Paired with the advancing thread's membarrier(2).
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
    }
  }
  ~Guard() {
    if (--rec_->nesting == 0) {
      rec_->local.store(0, std::memory_order_release);
      if (rec_->pending >= rec_->reclaim_at) [[unlikely]] {
        internal::Reclaim(rec_);
      }
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  internal::ThreadRecordHead* rec_;
};

// Hands obj to the reclaimer: deleter(obj) runs once no critical section that began before this
// call is still running. REQUIRES: obj is no longer reachable from any shared structure. weight
// approximates the object's size in small objects (an entry is 1, a table its bucket count), so
// that large retirements are reclaimed promptly. Frees nothing while the caller is inside a
// guard: reclamation runs when it leaves its outermost guard (or here, when called outside one).
void Retire(void* obj, Deleter deleter, size_t weight = 1);

// Memory for small objects that are retired through this module (map entries). A deleter that
// runs FreeBlock hands the block to the reclaiming thread's cache, and AllocateBlock takes blocks
// from the calling thread's cache first, so a thread that keeps replacing objects reuses the
// memory its own reclamation releases. A block is only ever reused after it has been freed, that
// is after its grace period.
//
// Behind the thread caches is a process-wide pool per size class. Fresh blocks are cut from
// 2 MiB regions mapped with transparent huge pages asked for, so that lookups spread over many
// entries do not each pay for a page-table walk. Each thread caches a bounded number of blocks
// per size class; what a full cache frees, and everything a thread caches when it exits or calls
// ReclaimNow, goes to the pool, where any thread takes it again before new memory is cut. Pool
// memory is kept for reuse by the process, not given back to the system. Threads that are not
// registered here (never entered a guard) take from and give to the pool directly.
//
// AllocateBlock(size) returns memory for size bytes aligned to 16 bytes, at least like operator
// new (it throws std::bad_alloc as operator new does); FreeBlock(p, size) takes a block of
// AllocateBlock(size) back. Blocks of any size work; blocks of more than kMaxCachedBlock bytes
// come from operator new.
inline void* AllocateBlock(size_t size) {
  if (size <= kMaxCachedBlock) {
    size_t cls = internal::BlockClass(size);
    internal::ThreadRecordHead* r = internal::tls_record;
    if (r != nullptr) {
      internal::BlockStack& s = r->blocks[cls];
      if (s.count != 0) [[likely]] {
        void* p = s.items[--s.count];
        internal::UnpoisonBlock(p, internal::BlockClassSize(cls));
        return p;
      }
    }
    return internal::AllocateBlockSlow(r, cls);
  }
  return ::operator new(size);
}

inline void FreeBlock(void* p, size_t size) noexcept {
  if (size <= kMaxCachedBlock) {
    size_t cls = internal::BlockClass(size);
    internal::ThreadRecordHead* r = internal::tls_record;
    if (r != nullptr) {
      internal::BlockStack& s = r->blocks[cls];
      if (s.count < s.cap) [[likely]] {
        internal::PoisonBlock(p, internal::BlockClassSize(cls));
        s.items[s.count++] = p;
        return;
      }
    }
    internal::FreeBlockSlow(r, cls, p);
    return;
  }
  ::operator delete(p, size);
}

// Number of blocks the calling thread has cut from fresh pool memory (as opposed to reused).
size_t FreshBlocksOnThisThread();

// Advances the epoch from the calling thread (waiting for the barrier) and frees what has become
// safe on this thread's list and among the handed-over objects, and hands the blocks this thread
// caches to the pool. Returns the number of objects freed. Must not be called inside
// a guard. For tests and for threads about to go idle.
size_t ReclaimNow();

// Number of objects retired by this thread and not freed yet.
size_t PendingOnThisThread();

}  // namespace concmap::epoch
