#include "concmap/epoch.h"

#include "concmap/platform.h"

#if defined(ZV_SANITIZER_ADDRESS)
#include <sanitizer/asan_interface.h>
#endif
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace concmap::epoch {
namespace internal {

namespace {

// A thread frees what has become safe, and asks for an epoch advance, after retiring this much.
constexpr size_t kReclaimBatch = 512;
// A reclamation on the write path frees at most this many objects. Everything a busy writer
// retired during one epoch becomes safe at the same moment; freeing it in slices as the writer
// goes on (twice the batch, so that a backlog still shrinks) rather than all at once keeps what
// it frees close to what it allocates next, so that its block cache can take it in for reuse.
constexpr size_t kMaxFreedPerReclaim = 2 * kReclaimBatch;
// A thread whose unfreed backlog grows beyond this (the epoch held up by a long walk) hands it to
// the background reclaimer, so that memory held by a thread that goes idle stays bounded.
constexpr size_t kBacklogLimit = 128 * 1024;
// The background reclaimer advances the epoch at most this often.
constexpr auto kAdvanceInterval = std::chrono::milliseconds(1);
// Objects this large (dropped tables) go straight to the background reclaimer, so that they are
// freed promptly even if the retiring thread never retires again. Small objects stay on their
// thread's list, are freed by it (no cross-thread frees) and are handed over when it exits.
constexpr size_t kLargeWeight = 1024;
// A thread caches up to this many bytes of free blocks per size class (and at most
// kMaxCachedBlocks blocks): enough to take in what one reclamation releases.
constexpr size_t kBlockCacheBytes = 192 * 1024;
constexpr size_t kMaxCachedBlocks = 4096;
constexpr size_t kMinCachedBlocks = 256;
// Pool memory is mapped in regions of this size (one huge page) and handed to threads in small
// chunks, which each thread cuts into the blocks of one size class (small, so that many threads
// that each store a few entries do not each sit on much unused memory).
constexpr size_t kRegionBytes = size_t{2} << 20;
constexpr size_t kChunkBytes = 8 * 1024;

size_t CacheCap(size_t cls) {
  return std::clamp(kBlockCacheBytes / BlockClassSize(cls), kMinCachedBlocks, kMaxCachedBlocks);
}

struct Retired {
  void* obj;
  Deleter deleter;
  uint64_t epoch;
  size_t weight;
};

bool RegisterMembarrier() {
  long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

struct ThreadRecord : ThreadRecordHead {
  std::vector<Retired> retired;  // oldest first
  size_t head = 0;               // retired[0, head) are already freed
  bool reclaiming = false;
  std::atomic<bool> in_use{false};
  ThreadRecord* next = nullptr;  // immutable once the record is published
};

namespace {

struct Globals {
  std::mutex registry_mu;
  std::atomic<ThreadRecord*> records{nullptr};
  std::mutex advance_mu;
  std::mutex orphans_mu;
  std::condition_variable orphans_cv;
  std::vector<Retired> orphans;  // handed off by threads, not ordered by epoch
  bool reclaimer_started = false;
  std::atomic<bool> advance_wanted{false};

  // The block pool. Free blocks of each class, shared by all threads.
  struct alignas(64) Depot {
    std::mutex mu;
    std::vector<void*> free;
    std::atomic<size_t> size{0};  // free.size(), readable without the lock
    // Fresh memory that unregistered threads cut blocks of this class from.
    char* carve = nullptr;
    char* carve_end = nullptr;
  };
  Depot depots[kBlockClasses];
  std::mutex region_mu;
  char* region = nullptr;  // the unused rest of the newest region
  char* region_end = nullptr;
};

// Never destroyed: threads may still leave guards while the process exits.
Globals& G() {
  static Globals* g = new Globals;
  return *g;
}

void Barrier() {
  if (reader_fence) {
    FullFence();
    return;
  }
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    // Cannot happen after a successful registration; stay correct if it does.
    FullFence();
  }
}

// Advances the global epoch by one if every thread inside a guard has announced the current
// one. Returns the epoch after the attempt. While another thread advances, returns at once
// unless wait is set (then it waits its turn and tries once more).
uint64_t TryAdvance(bool wait = false) {
  Globals& g = G();
  std::unique_lock<std::mutex> lock(g.advance_mu, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return global_epoch.value.load(std::memory_order_acquire);
  }
  uint64_t e = global_epoch.value.load(std::memory_order_seq_cst);
  // Makes every reader's announcement visible, or orders its later loads after our stores.
  Barrier();
  for (ThreadRecord* r = g.records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    uint64_t v = r->local.load(std::memory_order_acquire);
    if (v != 0 && v != e) return e;
  }
  global_epoch.value.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
  return global_epoch.value.load(std::memory_order_acquire);
}

bool Safe(const Retired& r, uint64_t epoch) { return r.epoch + 2 <= epoch; }

// Frees the eligible prefix of list (from *head on), at most max_freed objects. Deleters may
// retire further objects (which appends to list), so elements are copied out before their
// deleter runs and nothing is held by reference across a call.
size_t FreePrefix(std::vector<Retired>& list, size_t* head, uint64_t epoch, size_t* pending,
                  size_t max_freed = SIZE_MAX) {
  size_t freed = 0;
  constexpr size_t kPrefetchDistance = 8;  // retired objects are cold: overlap their misses
  while (freed < max_freed && *head < list.size() && Safe(list[*head], epoch)) {
    if (*head + kPrefetchDistance < list.size()) {
      __builtin_prefetch(list[*head + kPrefetchDistance].obj, 1);
    }
    Retired r = list[*head];
    ++*head;
    *pending -= r.weight;
    r.deleter(r.obj);
    ++freed;
  }
  if (*head == list.size()) {
    list.clear();
    *head = 0;
  } else if (*head * 2 >= list.size()) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(*head));
    *head = 0;
  }
  return freed;
}

size_t FreeOrphans(uint64_t epoch, bool wait) {
  Globals& g = G();
  std::vector<Retired> batch;
  {
    std::unique_lock<std::mutex> lock(g.orphans_mu, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return 0;
    }
    if (g.orphans.empty()) return 0;
    // Orphans come from many threads, so their epochs are not ordered: filter all of them.
    std::vector<Retired> keep;
    for (const Retired& r : g.orphans) (Safe(r, epoch) ? batch : keep).push_back(r);
    g.orphans.swap(keep);
  }
  for (const Retired& r : batch) r.deleter(r.obj);
  return batch.size();
}

// The background reclaimer. Advancing the epoch costs a process-wide barrier, which can take
// long on a busy (or virtualised) machine, so writers never advance it themselves: they ask, and
// this thread advances at most once per interval while anyone asks or orphans are left, and frees
// the orphans that have become safe.
void ReclaimerLoop() {
  Globals& g = G();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g.orphans_mu);
      g.orphans_cv.wait(lock, [&] {
        return !g.orphans.empty() || g.advance_wanted.load(std::memory_order_acquire);
      });
    }
    g.advance_wanted.store(false, std::memory_order_release);
    FreeOrphans(TryAdvance(), true);
    std::this_thread::sleep_for(kAdvanceInterval);
  }
}

// Starts the reclaimer if needed and allowed (not from the exiting main thread: the process is
// ending). Returns whether it runs. REQUIRES: g.orphans_mu held.
bool StartReclaimerLocked(Globals& g, bool allowed) {
  if (!g.reclaimer_started && allowed) {
    try {
      std::thread(ReclaimerLoop).detach();
      g.reclaimer_started = true;
    } catch (const std::system_error&) {
      // No thread to be had: callers advance the epoch themselves.
    }
  }
  return g.reclaimer_started;
}

void RequestAdvance() {
  Globals& g = G();
  // Already asked: a plain load first keeps busy writers from bouncing the flag's line.
  if (g.advance_wanted.load(std::memory_order_relaxed) ||
      g.advance_wanted.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  bool running;
  {
    std::lock_guard<std::mutex> lock(g.orphans_mu);
    running = StartReclaimerLocked(g, true);
  }
  if (running) {
    g.orphans_cv.notify_one();
  } else {
    g.advance_wanted.store(false, std::memory_order_release);
    TryAdvance();
  }
}

// Adds objects to the orphan list and wakes the background reclaimer.
template <typename It>
void AddOrphans(It begin, It end, bool start_reclaimer) {
  Globals& g = G();
  {
    std::lock_guard<std::mutex> lock(g.orphans_mu);
    g.orphans.insert(g.orphans.end(), begin, end);
    StartReclaimerLocked(g, start_reclaimer);
  }
  g.orphans_cv.notify_one();
}

// Frees this thread's objects that the current epoch makes safe; with advance, first tries to
// advance the epoch itself (tests and idle threads that want everything freed now).
size_t ReclaimRecord(ThreadRecord* rec, bool advance) {
  if (rec->nesting != 0 || rec->reclaiming) return 0;
  rec->reclaiming = true;
  uint64_t e = global_epoch.value.load(std::memory_order_acquire);
  if (advance) {
    // A fresh object needs three advances.
    for (int i = 0; i < 3; ++i) {
      bool oldest_safe = rec->head < rec->retired.size() && Safe(rec->retired[rec->head], e);
      if (oldest_safe) break;
      uint64_t before = e;
      // An explicit reclamation waits for an advance that the background thread is making, so
      // that it does not give up while no guard holds the epoch back.
      e = TryAdvance(true);
      if (e == before) break;
    }
  }
  size_t freed = FreePrefix(rec->retired, &rec->head, e, &rec->pending,
                            advance ? SIZE_MAX : kMaxFreedPerReclaim);
  if (advance) freed += FreeOrphans(e, true);
  if (rec->head < rec->retired.size()) {
    if (rec->pending >= kBacklogLimit) {
      AddOrphans(rec->retired.begin() + static_cast<std::ptrdiff_t>(rec->head), rec->retired.end(),
                 true);
      rec->retired.clear();
      rec->head = 0;
      rec->pending = 0;
    } else if (!advance) {
      RequestAdvance();
    }
  }
  rec->reclaim_at = rec->pending + kReclaimBatch;
  rec->reclaiming = false;
  return freed;
}

struct ThreadExit {
  ThreadRecord* rec = nullptr;
  ~ThreadExit() {
    if (rec == nullptr) return;
    FreePrefix(rec->retired, &rec->head, global_epoch.value.load(std::memory_order_acquire),
               &rec->pending);
    ReleaseBlocks(rec);
    if (rec->head < rec->retired.size()) {
      // The main thread exits last, inside exit(): start no thread from there.
      bool main_thread = gettid() == getpid();
      AddOrphans(rec->retired.begin() + static_cast<std::ptrdiff_t>(rec->head), rec->retired.end(),
                 !main_thread);
    }
    rec->retired.clear();
    rec->retired.shrink_to_fit();
    rec->head = 0;
    rec->pending = 0;
    rec->reclaim_at = kReclaimBatch;
    rec->local.store(0, std::memory_order_release);
    // From here on this thread frees blocks straight to the pool (tls_record is null).
    tls_record = nullptr;
    rec->in_use.store(false, std::memory_order_release);
  }
};

thread_local ThreadExit thread_exit;

}  // namespace

EpochWord global_epoch;
// Set once, by the first thread that registers, before any guard is entered.
bool reader_fence = true;
constinit thread_local ThreadRecordHead* tls_record = nullptr;

ThreadRecordHead* RegisterThread() {
  static std::once_flag membarrier_once;
  std::call_once(membarrier_once, [] { reader_fence = !RegisterMembarrier(); });
  Globals& g = G();
  ThreadRecord* rec = nullptr;
  {
    std::lock_guard<std::mutex> lock(g.registry_mu);
    for (ThreadRecord* r = g.records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      bool expected = false;
      if (r->in_use.compare_exchange_strong(expected, true)) {
        rec = r;
        break;
      }
    }
    if (rec == nullptr) {
      rec = new ThreadRecord;  // never freed: advancing threads walk the list without locks
      rec->in_use.store(true, std::memory_order_relaxed);
      rec->next = g.records.load(std::memory_order_relaxed);
      g.records.store(rec, std::memory_order_release);
    }
  }
  rec->nesting = 0;
  rec->pending = 0;
  rec->reclaim_at = kReclaimBatch;
  rec->fresh_blocks = 0;
  thread_exit.rec = rec;
  tls_record = rec;
  return rec;
}

void Reclaim(ThreadRecordHead* rec) { ReclaimRecord(static_cast<ThreadRecord*>(rec), false); }

namespace {

// A new chunk of pool memory, 64-byte aligned. Regions are never unmapped: their blocks circulate
// between the thread caches and the depots for the life of the process.
char* NewChunk() {
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.region_mu);
  if (g.region == g.region_end) {
#if defined(ZV_SANITIZER_ADDRESS)
    // From the allocator, so that the leak checker scans what the blocks point to.
    g.region = static_cast<char*>(::operator new(kRegionBytes, std::align_val_t{64}));
#else
    g.region = static_cast<char*>(AllocateTableMemory(kRegionBytes));
#endif
    g.region_end = g.region + kRegionBytes;
  }
  char* chunk = g.region;
  g.region += kChunkBytes;
  return chunk;
}

// Cuts one block of cls from [*carve, *carve_end), taking a new chunk when it is used up (the
// unusable tail of the old one is dropped: smaller than one block).
void* CutBlock(size_t cls, char** carve, char** carve_end) {
  size_t size = BlockClassSize(cls);
  if (*carve == nullptr || static_cast<size_t>(*carve_end - *carve) < size) {
    *carve = NewChunk();
    *carve_end = *carve + kChunkBytes;
  }
  void* p = *carve;
  *carve += size;
  return p;
}

// Gives the pool every block that can still be cut from [carve, carve_end), poisoned as free.
void CarveRestInto(Globals::Depot& d, size_t cls, char* carve, char* carve_end) {
  size_t size = BlockClassSize(cls);
  for (; carve != nullptr && static_cast<size_t>(carve_end - carve) >= size; carve += size) {
    PoisonBlock(carve, size);
    d.free.push_back(carve);
  }
}

// Moves n blocks from the top of a thread's stack to the depot.
void SpillToDepot(Globals::Depot& d, BlockStack& s, uint32_t n) {
  std::lock_guard<std::mutex> lock(d.mu);
  d.free.insert(d.free.end(), s.items + (s.count - n), s.items + s.count);
  s.count -= n;
  d.size.store(d.free.size(), std::memory_order_relaxed);
}

bool EnsureStack(BlockStack& s, size_t cls) {
  if (s.items != nullptr) return true;
  size_t cap = CacheCap(cls);
  s.items = static_cast<void**>(std::malloc(cap * sizeof(void*)));
  if (s.items == nullptr) return false;
  s.cap = static_cast<uint32_t>(cap);
  s.count = 0;
  return true;
}

}  // namespace

void* AllocateBlockSlow(ThreadRecordHead* rec, size_t cls) {
  Globals::Depot& d = G().depots[cls];
  size_t size = BlockClassSize(cls);
  if (rec == nullptr) {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.free.empty()) {
      void* p = d.free.back();
      d.free.pop_back();
      d.size.store(d.free.size(), std::memory_order_relaxed);
      UnpoisonBlock(p, size);
      return p;
    }
    return CutBlock(cls, &d.carve, &d.carve_end);
  }
  BlockStack& s = rec->blocks[cls];
  // Freed blocks first: refill half the cache from the depot.
  if (d.size.load(std::memory_order_relaxed) != 0 && EnsureStack(s, cls)) {
    std::lock_guard<std::mutex> lock(d.mu);
    size_t n = std::min<size_t>(d.free.size(), s.cap / 2);
    if (n != 0) {
      std::copy(d.free.end() - static_cast<std::ptrdiff_t>(n), d.free.end(), s.items);
      d.free.resize(d.free.size() - n);
      d.size.store(d.free.size(), std::memory_order_relaxed);
      s.count = static_cast<uint32_t>(n - 1);
      void* p = s.items[n - 1];
      UnpoisonBlock(p, size);
      return p;
    }
  }
  ++rec->fresh_blocks;
  return CutBlock(cls, &s.carve, &s.carve_end);
}

void FreeBlockSlow(ThreadRecordHead* rec, size_t cls, void* p) noexcept {
  Globals::Depot& d = G().depots[cls];
  size_t size = BlockClassSize(cls);
  PoisonBlock(p, size);
  try {
    if (rec != nullptr) {
      BlockStack& s = rec->blocks[cls];
      if (EnsureStack(s, cls)) {
        // Full: half the cache goes to the pool, which keeps room for the frees that follow.
        if (s.count == s.cap) SpillToDepot(d, s, s.cap / 2);
        s.items[s.count++] = p;
        return;
      }
    }
    std::lock_guard<std::mutex> lock(d.mu);
    d.free.push_back(p);
    d.size.store(d.free.size(), std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // No memory for the depot's list: the block stays out of circulation.
  }
}

void ReleaseBlocks(ThreadRecordHead* rec) noexcept {
  Globals& g = G();
  for (size_t cls = 0; cls < kBlockClasses; ++cls) {
    BlockStack& s = rec->blocks[cls];
    if (s.count != 0 || s.carve != nullptr) {
      Globals::Depot& d = g.depots[cls];
      try {
        std::lock_guard<std::mutex> lock(d.mu);
        d.free.insert(d.free.end(), s.items, s.items + s.count);
        CarveRestInto(d, cls, s.carve, s.carve_end);
        d.size.store(d.free.size(), std::memory_order_relaxed);
      } catch (const std::bad_alloc&) {
        // As above: what did not fit stays out of circulation.
      }
    }
    std::free(s.items);
    s = BlockStack{};
  }
}

#if defined(ZV_SANITIZER_ADDRESS)
void PoisonBlock(void* p, size_t size) noexcept { ASAN_POISON_MEMORY_REGION(p, size); }
void UnpoisonBlock(void* p, size_t size) noexcept { ASAN_UNPOISON_MEMORY_REGION(p, size); }
#endif

}  // namespace internal

void Retire(void* obj, Deleter deleter, size_t weight) {
  auto* rec = static_cast<internal::ThreadRecord*>(internal::Self());
  // The object must be tagged with an epoch that no reader able to find it can announce later.
  // The unlinking stores may still be in flight when the epoch is read. With membarrier, the
  // barrier of the next advance completes them, so no reader that announces a later epoch than
  // the one after the value read can find the object: tag it one epoch later instead of fencing
  // every write. Without membarrier, fence and tag the epoch read.
  uint64_t e;
  if (internal::reader_fence) {
    internal::FullFence();
    e = internal::global_epoch.value.load(std::memory_order_relaxed);
  } else {
    e = internal::global_epoch.value.load(std::memory_order_relaxed) + 1;
  }
  internal::Retired r{obj, deleter, e, weight};
  if (weight >= internal::kLargeWeight) {
    internal::AddOrphans(&r, &r + 1, true);
    return;
  }
  rec->retired.push_back(r);
  rec->pending += weight;
  if (rec->nesting == 0 && rec->pending >= rec->reclaim_at) internal::Reclaim(rec);
}

size_t ReclaimNow() {
  auto* rec = static_cast<internal::ThreadRecord*>(internal::Self());
  size_t freed = 0;
  // Up to three rounds: enough for objects retired just before the call when no other thread
  // sits in a guard.
  for (int i = 0; i < 3; ++i) {
    freed += internal::ReclaimRecord(rec, true);
    if (rec->head == rec->retired.size()) break;
  }
  internal::ReleaseBlocks(rec);
  return freed;
}

size_t FreshBlocksOnThisThread() { return internal::Self()->fresh_blocks; }

size_t PendingOnThisThread() {
  auto* rec = static_cast<internal::ThreadRecord*>(internal::Self());
  return rec->retired.size() - rec->head;
}

}  // namespace concmap::epoch
