// WTinyLFU chooses which item a holder should drop when the holder is over its byte budget.
//
// It is the W-TinyLFU scheme weighted by cost: a small LRU admission window in front of a
// segmented LRU main area (probation and protected), with a count-min sketch of 4-bit counters
// and a doorkeeper bit set deciding, when the window's oldest item competes with probation's
// oldest item, which of the two the holder keeps. The policy tracks keys and costs only; it
// never holds values and never drops anything by itself.
//
// Holder contract: Admit every new item with its cost; RecordHit on every read hit; UpdateCost
// when an item's size changes; Remove when an item is dropped for any reason; while over
// capacity, PickVictim, drop that item from the holder's storage, then Remove it (or
// TakeVictims, which names and removes several at once, and Restore for those it kept).
//
// Memory: one allocation per tracked item, its node, which holds the list links, the cost and the
// key (string keys inline, right after the node), and one pointer slot in the set that finds a
// node by its key. The key is stored once.
//
// Thread safety: every method may be called concurrently. One mutex guards the policy state.
// RecordHit and Admit take only one of sixteen small buffer mutexes (the key's, so that one
// key's calls keep their order) when the policy mutex is busy, and UpdateCost takes only that
// one as long as its buffer has room: the next holder of the policy mutex applies what the
// buffers hold, in order, before anything else, fetching the lines of the calls ahead of the
// one it applies. A hit that finds its buffer taken, or full while the policy is busy, is
// dropped (a reader never waits); an admission or a cost update that finds it full waits for
// the policy. The policy mutex is always taken before a buffer mutex, never the other way round.
//
// Hits under load: the policy keeps at most about kKeptHitsPerSecond hits a second. It measures
// the rate of hits over windows of at least kHitRateWindow; above that rate, RecordHit keeps one
// hit in 2, 4, 8 or 16 of each thread's and returns at once for the others, so that readers pay
// for the policy's set, lists and sketch on a share of their hits only. Frequencies are then
// estimated from the kept hits (the sketch ranks keys by how often they are seen, and a
// uniform share of them ranks them alike), and recency from the kept hits' order. Admissions,
// cost updates and removals are never dropped. Below the rate every hit is kept.
//
// Deferred hits: while a DeferHits scope lives on a thread, the hits recorded on that thread (on
// any policy of the key type) wait in a list of the thread's own and reach their policies when
// the outermost scope ends, in order, under one taking of each policy's mutex. A caller that
// holds locks other threads wait for (a script under the global lock) so leaves the policy's
// work until after it lets them go. The policies must outlive the scope. Hits of one key on one
// policy in a row (a script's commands on its key, a pipeline's scripts on a hot key) wait as one
// item with their count and are applied as that many hits in a row are: each one recorded in the
// sketch, and the key moved as the first of them moves it (the others find it at the head of
// its segment already).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "base/thread_annotations.h"
#include "kv/shared/hashing/hashing.h"
#include "kv/shared/wtinylfu/hash.h"

namespace kv::shared::wtinylfu {

// Sizes derived from a capacity in bytes.
uint64_t SketchWidthFor(uint64_t capacity);
uint64_t WindowBudgetFor(uint64_t capacity);
uint64_t ProtectedBudgetFor(uint64_t capacity, uint64_t window_budget);

// Four rows of 4-bit saturating counters, sixteen to a word.
class TinyCountMinSketch {
 public:
  explicit TinyCountMinSketch(uint64_t width);
  void Increment(uint64_t h) { IncrementBy(h, 1); }
  // n increments of h at once (each counter still saturates at 15).
  void IncrementBy(uint64_t h, uint64_t n);
  uint32_t Estimate(uint64_t h) const;
  // Fetches the words of h's counters ahead of an increment or an estimate.
  void Prefetch(uint64_t h) const {
    const uint64_t step = Step(h);
    for (int r = 0; r < 4; ++r) {
      __builtin_prefetch(&rows_[r][((h + static_cast<uint64_t>(r) * step) & mask_) / 16], 1);
    }
  }
  // Halves every counter (dropping low bits).
  void Age();

 private:
  // The step between the rows' counters of h (row i uses h + i * step).
  static uint64_t Step(uint64_t h) {
    const uint64_t m = hashing::Spread64(h);
    return ((m << 19) | (m >> 45)) | 1;
  }
  uint64_t mask_;
  std::array<std::vector<uint64_t>, 4> rows_;
};

// First-occurrence filter: two bits per key.
class TinyBitset {
 public:
  explicit TinyBitset(uint64_t width);
  // Sets both bits; true when they were not both set before (a first sighting).
  bool Add(uint64_t h);
  bool Contains(uint64_t h) const;
  // Fetches the words of h's bits ahead of an Add.
  void Prefetch(uint64_t h) const {
    __builtin_prefetch(&words_[(h & mask_) >> 6], 1);
    __builtin_prefetch(&words_[((h >> 32) & mask_) >> 6], 1);
  }
  void Clear();

 private:
  bool Test(uint64_t bit) const { return (words_[bit >> 6] >> (bit & 63)) & 1; }
  void Set(uint64_t bit) { words_[bit >> 6] |= uint64_t{1} << (bit & 63); }
  uint64_t mask_;
  std::vector<uint64_t> words_;
};

template <typename K>
class WTinyLFU {
 public:
  static constexpr int kPendingBuffers = 16;
  static constexpr size_t kPendingBufferCap = 64;
  // Key bytes a pending buffer keeps between drains (its calls' keys, back to back).
  static constexpr size_t kKeptKeyBytes = 64 * 1024;
  // Admissions and cost updates a buffer holds before their writer waits for the policy.
  static constexpr size_t kPendingChangeCap = 1024;
  // Hits a second the policy keeps under load (see the header comment), the shortest window
  // it measures the rate of hits over, and the smallest share of hits it keeps (one in 2^4).
  static constexpr uint64_t kKeptHitsPerSecond = uint64_t{1} << 18;
  static constexpr std::chrono::nanoseconds kHitRateWindow = std::chrono::milliseconds(10);
  static constexpr uint32_t kMaxHitShift = 4;

  explicit WTinyLFU(uint64_t capacity) {
    sketch_width_ = SketchWidthFor(capacity);
    sketch_ = std::make_unique<TinyCountMinSketch>(sketch_width_);
    doorkeeper_ = std::make_unique<TinyBitset>(sketch_width_);
    sample_cap_ = 40 * sketch_width_;
    for (auto& b : pending_) b.ops.reserve(kPendingBufferCap);
    base::MutexLock lock(mu_);
    ReconfigureLocked(capacity);
  }
  ~WTinyLFU() { FreeAllNodes(); }
  WTinyLFU(const WTinyLFU&) = delete;
  WTinyLFU& operator=(const WTinyLFU&) = delete;

  void Admit(const K& key, uint64_t cost) {
    if (mu_.try_lock()) {
      DrainPendingHitsLocked();
      AdmitLocked(key, cost);
      RebalanceLocked();
      mu_.unlock();
      return;
    }
    if (Defer(key, cost, kAdmitOp, kPendingChangeCap)) return;
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    AdmitLocked(key, cost);
    RebalanceLocked();
  }

  // The key the holder should drop next; it stays tracked until Remove.
  bool PickVictim(K* out) {
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    RebalanceLocked();
    Node* n = VictimLocked();
    if (n == nullptr) return false;
    *out = K(n->key());
    return true;
  }

  // Up to `max` keys the holder should drop next, each with its cost, in the order PickVictim and
  // Remove in turn would name them, and no longer tracked: a holder that drops many at once takes
  // the mutex once for all of them, where writers admitting keys take it too. A key the holder
  // keeps after all goes back with Restore.
  size_t TakeVictims(size_t max, std::vector<std::pair<K, uint64_t>>* out) {
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    size_t taken = 0;
    while (taken < max) {
      RebalanceLocked();
      Node* n = VictimLocked();
      if (n == nullptr) break;
      out->emplace_back(K(n->key()), n->cost);
      RemoveNodeLocked(residents_.find(n));
      ++taken;
    }
    return taken;
  }

  // Tracks again the keys TakeVictims gave from `from` on, which the holder kept after all, as
  // the next ones to drop (the first of them first). A key admitted again meanwhile stays as
  // it is.
  void Restore(const std::vector<std::pair<K, uint64_t>>& keys, size_t from) {
    base::MutexLock lock(mu_);
    for (size_t i = keys.size(); i > from; --i) {
      const auto& [key, cost] = keys[i - 1];
      if (residents_.find(key) != residents_.end()) continue;
      Node* n = NewNode(key, cost);
      n->segment = kProbation;
      residents_.insert(n);
      PushBack(lists_[kProbation], n);
      bytes_[kProbation] += cost;
    }
  }

  void RecordHit(const K& key) {
    // Under load only one hit in 2^shift of this thread's is kept (see the header comment).
    if (const uint32_t shift = hit_shift_.load(std::memory_order_relaxed); shift != 0) {
      thread_local uint32_t tick = 0;
      if ((++tick & ((uint32_t{1} << shift) - 1)) != 0) return;
    }
    KeepHit(key);
  }

  // The share of hits kept now: one in 2^HitShift() (for tests and metrics).
  uint32_t HitShift() const { return hit_shift_.load(std::memory_order_relaxed); }

 private:
  // Records a hit that RecordHit kept.
  void KeepHit(const K& key) {
    DeferredHits& d = Deferred();
    if (d.depth > 0 && d.hits < kMaxDeferredHits) {
      ++d.hits;
      if (d.n > 0) {
        DeferredHit& last = d.items[d.n - 1];
        if (last.policy == this && last.key == key) {
          ++last.count;
          return;
        }
      }
      if (d.n == d.items.size()) {
        d.items.push_back(DeferredHit{this, key, 1});
      } else {
        d.items[d.n].policy = this;
        d.items[d.n].key = key;  // reuses the key's buffer from an earlier scope
        d.items[d.n].count = 1;
      }
      ++d.n;
      return;
    }
    // A reader never waits: a hit whose buffer another thread holds is dropped.
    const uint64_t h = HashKey(key);
    PendingBuffer& buf = pending_[h & (kPendingBuffers - 1)];
    if (!buf.mu.try_lock()) return;
    const bool queued = buf.ops.size() < kPendingBufferCap;
    if (queued) {
      buf.Push(key, h, 0, kHitOp);
      buf.size.store(buf.ops.size(), std::memory_order_relaxed);
    }
    buf.mu.unlock();
    if (queued) return;
    // The buffer is full: drain it when the policy is free, else drop this hit. A reader never
    // waits for the policy; under load the frequencies are estimated from fewer samples.
    if (!mu_.try_lock()) return;
    DrainPendingHitsLocked();
    RecordSampleHashLocked(h);
    if (ApplyHitLocked(Hashed{key, h})) RebalanceLocked();
    CountHitsLocked(1);
    mu_.unlock();
  }

 public:
  // Hits that a thread records while one of these lives on it are applied when the outermost
  // one ends (see the header comment). Scopes nest.
  class DeferHits {
   public:
    DeferHits() { ++Deferred().depth; }
    ~DeferHits() {
      DeferredHits& d = Deferred();
      if (--d.depth == 0 && d.n > 0) FlushDeferred(d);
    }
    DeferHits(const DeferHits&) = delete;
    DeferHits& operator=(const DeferHits&) = delete;
  };
  // Hits a thread keeps before the next ones go the usual way.
  static constexpr size_t kMaxDeferredHits = 4096;
  // Hits waiting in this thread's list (for tests).
  static size_t DeferredHitsForTesting() { return Deferred().hits; }

  void Reconfigure(uint64_t capacity) {
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    ReconfigureLocked(capacity);
  }

  bool Remove(const K& key) {
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    auto it = residents_.find(key);
    if (it == residents_.end()) return false;
    RemoveNodeLocked(it);
    return true;
  }

  void Reset() {
    base::MutexLock lock(mu_);
    FreeAllNodes();
    bytes_.fill(0);
    samples_ = 0;
    sketch_ = std::make_unique<TinyCountMinSketch>(sketch_width_);
    doorkeeper_->Clear();
    for (auto& b : pending_) {
      base::MutexLock bl(b.mu);
      b.Clear();
      b.size.store(0, std::memory_order_relaxed);
    }
  }

  // Queued in the key's buffer, and applied with the buffers' other calls by whoever next takes
  // the policy's mutex: applied one by one, each cost update waited on its own misses in the
  // set and its node, where a drain fetches the nodes of the calls ahead while it applies one.
  // The writer that fills its buffer to kPendingBufferCap drains the buffers when the policy
  // is free; one that finds it holding kPendingChangeCap calls waits for the policy.
  void UpdateCost(const K& key, uint64_t cost) {
    const uint64_t h = HashKey(key);
    PendingBuffer& buf = pending_[h & (kPendingBuffers - 1)];
    size_t queued = 0;
    {
      base::MutexLock bl(buf.mu);
      if (buf.ops.size() < kPendingChangeCap) {
        buf.Push(key, h, cost, kCostOp);
        queued = buf.ops.size();
        buf.size.store(queued, std::memory_order_relaxed);
      }
    }
    if (queued != 0) {
      if (queued < kPendingBufferCap || !mu_.try_lock()) return;
      DrainPendingHitsLocked();
      mu_.unlock();
      return;
    }
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    if (UpdateCostLocked(Hashed{key, h}, cost)) RebalanceLocked();
  }

  // Introspection for tests and metrics.
  struct Snapshot {
    size_t window = 0, probation = 0, protected_ = 0;
    uint64_t window_bytes = 0, probation_bytes = 0, protected_bytes = 0;
    uint64_t window_budget = 0, protected_budget = 0, sketch_width = 0;
  };
  Snapshot Stats() {
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    Snapshot s;
    s.window = Count(lists_[kWindow]);
    s.probation = Count(lists_[kProbation]);
    s.protected_ = Count(lists_[kProtected]);
    s.window_bytes = bytes_[kWindow];
    s.probation_bytes = bytes_[kProbation];
    s.protected_bytes = bytes_[kProtected];
    s.window_budget = window_budget_;
    s.protected_budget = protected_budget_;
    s.sketch_width = sketch_width_;
    return s;
  }
  // Segment of a tracked key: 0 window, 1 probation, 2 protected, -1 untracked.
  int SegmentOf(const K& key) {
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    auto it = residents_.find(key);
    return it == residents_.end() ? -1 : (*it)->segment;
  }
  uint32_t EstimateForTesting(const K& key) {
    base::MutexLock lock(mu_);
    DrainPendingHitsLocked();
    return EstimateLocked(key);
  }

 private:
  enum Segment : int { kWindow = 0, kProbation = 1, kProtected = 2 };
  // String keys live inline after their node; other key types in it.
  static constexpr bool kInlineKey = std::is_same_v<K, std::string>;
  using KeyRef = std::conditional_t<kInlineKey, std::string_view, const K&>;
  using KeySlot = std::conditional_t<kInlineKey, uint32_t, K>;  // the length, or the key
  struct Node {
    Node* prev = nullptr;  // toward the head
    Node* next = nullptr;  // toward the tail
    uint64_t cost = 0;
    int32_t segment = kWindow;
    KeySlot slot{};
    KeyRef key() const {
      if constexpr (kInlineKey) {
        return std::string_view(reinterpret_cast<const char*>(this) + sizeof(Node), slot);
      } else {
        return slot;
      }
    }
  };
  static Node* NewNode(KeyRef key, uint64_t cost) {
    Node* n;
    if constexpr (kInlineKey) {
      void* p = ::operator new(sizeof(Node) + key.size());
      n = new (p) Node;
      n->slot = static_cast<uint32_t>(key.size());
      if (!key.empty()) std::memcpy(static_cast<char*>(p) + sizeof(Node), key.data(), key.size());
    } else {
      n = new Node;
      n->slot = key;
    }
    n->cost = cost;
    return n;
  }
  static void FreeNode(Node* n) {
    if constexpr (kInlineKey) {
      n->~Node();
      ::operator delete(static_cast<void*>(n));
    } else {
      delete n;
    }
  }
  static uint64_t HashKey(KeyRef key) {
    if constexpr (kInlineKey) {
      return HashString(key);
    } else {
      return KeyHasher<K>::Hash(key);
    }
  }
  // A key with its hash, computed once for the buffer's choice, the sketch and the set.
  struct Hashed {
    KeyRef key;
    uint64_t hash;
  };
  // The set of nodes, found by their key.
  struct NodeHash {
    using is_transparent = void;
    size_t operator()(const Node* n) const { return static_cast<size_t>(HashKey(n->key())); }
    size_t operator()(const K& key) const { return static_cast<size_t>(HashKey(key)); }
    size_t operator()(const Hashed& k) const { return static_cast<size_t>(k.hash); }
  };
  struct NodeEq {
    using is_transparent = void;
    bool operator()(const Node* a, const Node* b) const { return a == b; }
    bool operator()(const Node* a, const K& key) const { return a->key() == key; }
    bool operator()(const K& key, const Node* a) const { return a->key() == key; }
    bool operator()(const Node* a, const Hashed& k) const { return a->key() == k.key; }
    bool operator()(const Hashed& k, const Node* a) const { return a->key() == k.key; }
  };
  struct List {
    Node* head = nullptr;
    Node* tail = nullptr;
  };
  enum PendingKind : uint8_t { kHitOp, kAdmitOp, kCostOp };
  // A queued call. String keys are kept in their buffer's byte store (`slot` is the offset, `len`
  // the length), so that queueing a call allocates nothing once the buffer has grown; other key
  // types are kept in the call.
  struct PendingOp {
    KeySlot slot;
    uint32_t len;
    PendingKind kind;
    uint64_t hash;
    uint64_t cost;
  };
  struct alignas(64) PendingBuffer {
    base::Mutex mu;
    std::vector<PendingOp> ops ZV_GUARDED_BY(mu);
    std::string keys ZV_GUARDED_BY(mu);  // string keys of ops, back to back
    // ops.size(), for the policy's check without the buffer's lock.
    std::atomic<size_t> size{0};

    void Push(const K& key, uint64_t hash, uint64_t cost, PendingKind kind) ZV_REQUIRES(mu) {
      if constexpr (kInlineKey) {
        ops.push_back(PendingOp{static_cast<uint32_t>(keys.size()),
                                static_cast<uint32_t>(key.size()), kind, hash, cost});
        keys.append(key);
      } else {
        ops.push_back(PendingOp{key, 0, kind, hash, cost});
      }
    }
    KeyRef KeyOf(const PendingOp& op) const ZV_REQUIRES(mu) {
      if constexpr (kInlineKey) {
        return std::string_view(keys.data() + op.slot, op.len);
      } else {
        return op.slot;
      }
    }
    void Clear() ZV_REQUIRES(mu) {
      ops.clear();
      // A buffer that once queued a very long key does not keep its storage.
      if (keys.capacity() > kKeptKeyBytes) {
        std::string().swap(keys);
      } else {
        keys.clear();
      }
    }
  };
  // `count` hits of `key` in a row.
  struct DeferredHit {
    WTinyLFU* policy;
    K key;
    uint64_t count;
  };
  struct DeferredHits {
    int depth = 0;
    size_t n = 0;     // items[0, n) wait; the rest keep their keys' buffers for reuse
    size_t hits = 0;  // the sum of their counts
    std::vector<DeferredHit> items;
  };
  static DeferredHits& Deferred() {
    thread_local DeferredHits d;
    return d;
  }
  // Applies a thread's deferred hits, each policy's run of them under one taking of its mutex;
  // a policy that is busy gets them through its buffers, as hits recorded now.
  static void FlushDeferred(DeferredHits& d) {
    size_t i = 0;
    while (i < d.n) {
      WTinyLFU* p = d.items[i].policy;
      size_t j = i + 1;
      while (j < d.n && d.items[j].policy == p) ++j;
      p->ApplyDeferred(d.items.data() + i, d.items.data() + j);
      i = j;
    }
    d.n = 0;
    d.hits = 0;
  }
  void ApplyDeferred(const DeferredHit* from, const DeferredHit* to) {
    if (!mu_.try_lock()) {
      for (const DeferredHit* h = from; h != to; ++h) {
        for (uint64_t c = 0; c < h->count; ++c) KeepHit(h->key);
      }
      return;
    }
    DrainPendingHitsLocked();
    bool changed = false;
    uint64_t hits = 0;
    for (const DeferredHit* h = from; h != to; ++h) {
      const Hashed key{h->key, HashKey(h->key)};
      RecordSamplesHashLocked(key.hash, h->count);
      changed |= ApplyHitLocked(key);
      hits += h->count;
    }
    if (changed) RebalanceLocked();
    CountHitsLocked(hits);
    mu_.unlock();
  }
  // Counts applied hits toward the rate of hits, each standing for the 2^shift it was kept of,
  // and sets the share of hits to keep once a window has passed. The clock is read once the
  // window holds kRateCheckHits, so that drains of a few hits cost no clock reading.
  static constexpr uint64_t kRateCheckHits = 1024;
  void CountHitsLocked(uint64_t kept) ZV_REQUIRES(mu_) {
    if (kept == 0) return;
    const uint32_t shift = hit_shift_.load(std::memory_order_relaxed);
    rate_hits_ += kept << shift;
    if (rate_hits_ < kRateCheckHits) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t elapsed = now - rate_start_;
    if (elapsed < kHitRateWindow.count()) return;
    // Hits a second over the window; a window that began long ago (the first, or one after a
    // quiet spell) gives a low rate and so keeps every hit.
    const auto rate = static_cast<uint64_t>(static_cast<unsigned __int128>(rate_hits_) *
                                            1'000'000'000 / static_cast<uint64_t>(elapsed));
    uint32_t next = 0;
    while (next < kMaxHitShift && (rate >> next) > kKeptHitsPerSecond) ++next;
    if (next != shift) hit_shift_.store(next, std::memory_order_relaxed);
    rate_hits_ = 0;
    rate_start_ = now;
  }
  // Queues a call in the key's buffer unless it holds `cap` calls already.
  bool Defer(const K& key, uint64_t cost, PendingKind kind, size_t cap) {
    const uint64_t h = HashKey(key);
    PendingBuffer& buf = pending_[h & (kPendingBuffers - 1)];
    base::MutexLock bl(buf.mu);
    if (buf.ops.size() >= cap) return false;
    buf.Push(key, h, cost, kind);
    buf.size.store(buf.ops.size(), std::memory_order_relaxed);
    return true;
  }
  void AdmitLocked(const K& key, uint64_t cost) ZV_REQUIRES(mu_) {
    AdmitLocked(Hashed{key, HashKey(key)}, cost);
  }
  void AdmitLocked(Hashed key, uint64_t cost) ZV_REQUIRES(mu_) {
    RecordSampleHashLocked(key.hash);
    auto it = residents_.find(key);
    if (it != residents_.end()) RemoveNodeLocked(it);
    Node* n = NewNode(key.key, cost);
    residents_.insert(n);
    PushFront(lists_[kWindow], n);
    bytes_[kWindow] += cost;
  }
  // Whether the policy's byte sums changed.
  bool UpdateCostLocked(const K& key, uint64_t cost) ZV_REQUIRES(mu_) {
    return UpdateCostLocked(Hashed{key, HashKey(key)}, cost);
  }
  bool UpdateCostLocked(Hashed key, uint64_t cost) ZV_REQUIRES(mu_) {
    auto it = residents_.find(key);
    if (it == residents_.end() || (*it)->cost == cost) return false;
    Node* n = *it;
    uint64_t& sum = SegmentBytes(n->segment);
    sum = n->cost > sum + cost ? 0 : sum - n->cost + cost;
    n->cost = cost;
    return true;
  }
  using Residents = absl::flat_hash_set<Node*, NodeHash, NodeEq>;

  List& ListOf(int segment) ZV_REQUIRES(mu_) { return lists_[segment]; }
  uint64_t& SegmentBytes(int segment) ZV_REQUIRES(mu_) { return bytes_[segment]; }
  static void Unlink(List& l, Node* n) {
    if (n->prev)
      n->prev->next = n->next;
    else
      l.head = n->next;
    if (n->next)
      n->next->prev = n->prev;
    else
      l.tail = n->prev;
    n->prev = n->next = nullptr;
  }
  static void PushFront(List& l, Node* n) {
    n->prev = nullptr;
    n->next = l.head;
    if (l.head) l.head->prev = n;
    l.head = n;
    if (!l.tail) l.tail = n;
  }
  static void PushBack(List& l, Node* n) {
    n->next = nullptr;
    n->prev = l.tail;
    if (l.tail) l.tail->next = n;
    l.tail = n;
    if (!l.head) l.head = n;
  }
  static void MoveToFront(List& l, Node* n) {
    if (l.head == n) return;
    Unlink(l, n);
    PushFront(l, n);
  }
  static size_t Count(const List& l) {
    size_t c = 0;
    for (Node* n = l.head; n; n = n->next) ++c;
    return c;
  }
  void MoveBetween(Node* n, int to) ZV_REQUIRES(mu_) {
    Unlink(ListOf(n->segment), n);
    SegmentBytes(n->segment) -= n->cost;
    n->segment = to;
    PushFront(ListOf(to), n);
    SegmentBytes(to) += n->cost;
  }
  void FreeAllNodes() ZV_NO_THREAD_SAFETY_ANALYSIS {
    lists_.fill(List{});
    for (Node* n : residents_) FreeNode(n);
    residents_.clear();
  }
  void RemoveNodeLocked(typename Residents::iterator it) ZV_REQUIRES(mu_) {
    Node* n = *it;
    Unlink(ListOf(n->segment), n);
    SegmentBytes(n->segment) -= n->cost;
    residents_.erase(it);
    FreeNode(n);
  }
  void RecordSampleHashLocked(uint64_t h) ZV_REQUIRES(mu_) {
    if (!doorkeeper_->Add(h)) sketch_->Increment(h);
    if (++samples_ >= sample_cap_) {
      samples_ = 0;
      sketch_->Age();
      doorkeeper_->Clear();
    }
  }
  // n accesses of h in a row, as n calls of RecordSampleHashLocked make them: in each stretch up
  // to the next ageing only the first can be a first sighting (it sets both doorkeeper bits).
  void RecordSamplesHashLocked(uint64_t h, uint64_t n) ZV_REQUIRES(mu_) {
    while (n > 0) {
      const uint64_t run = std::min(n, sample_cap_ - samples_);
      const uint64_t increments = doorkeeper_->Add(h) ? run - 1 : run;
      if (increments > 0) sketch_->IncrementBy(h, increments);
      n -= run;
      samples_ += run;
      if (samples_ >= sample_cap_) {
        samples_ = 0;
        sketch_->Age();
        doorkeeper_->Clear();
      }
    }
  }
  uint32_t EstimateLocked(KeyRef key) const ZV_REQUIRES(mu_) {
    uint64_t h = HashKey(key);
    uint32_t e = sketch_->Estimate(h);
    if (doorkeeper_->Contains(h) && e < 15) ++e;
    return e;
  }
  bool ApplyHitLocked(const K& key) ZV_REQUIRES(mu_) {
    return ApplyHitLocked(Hashed{key, HashKey(key)});
  }
  bool ApplyHitLocked(Hashed key) ZV_REQUIRES(mu_) {
    auto it = residents_.find(key);
    if (it == residents_.end()) return false;
    Node* n = *it;
    if (n->segment == kWindow) {
      MoveToFront(lists_[kWindow], n);
      return false;
    }
    if (n->segment == kProtected) {
      MoveToFront(lists_[kProtected], n);
      return false;
    }
    MoveBetween(n, kProtected);
    return true;
  }
  // The node PickVictim names: the window's oldest or probation's oldest, whichever the sketch
  // rates lower (the window's moves to probation when it wins), else the oldest there is.
  Node* VictimLocked() ZV_REQUIRES(mu_) {
    if (lists_[kWindow].tail != nullptr && lists_[kProbation].tail != nullptr) {
      Node* candidate = lists_[kWindow].tail;
      Node* victim = lists_[kProbation].tail;
      if (EstimateLocked(victim->key()) < EstimateLocked(candidate->key())) {
        MoveBetween(candidate, kProbation);
        return victim;
      }
      return candidate;
    }
    return lists_[kProbation].tail != nullptr ? lists_[kProbation].tail
           : lists_[kWindow].tail != nullptr  ? lists_[kWindow].tail
                                              : lists_[kProtected].tail;
  }
  void RebalanceLocked() ZV_REQUIRES(mu_) {
    while (bytes_[kProtected] > protected_budget_ && lists_[kProtected].tail != nullptr) {
      MoveBetween(lists_[kProtected].tail, kProbation);
    }
    while (bytes_[kWindow] > window_budget_ && lists_[kWindow].tail != nullptr) {
      MoveBetween(lists_[kWindow].tail, kProbation);
    }
  }
  static constexpr size_t kDrainAhead = 8;
  void PrefetchOpLocked(const PendingBuffer& b, const PendingOp& op) const
      ZV_REQUIRES(mu_) ZV_NO_THREAD_SAFETY_ANALYSIS {
    residents_.prefetch(Hashed{b.KeyOf(op), op.hash});
    if (op.kind != kCostOp) {
      sketch_->Prefetch(op.hash);
      doorkeeper_->Prefetch(op.hash);
    }
  }
  // Applies the calls the buffers hold, each buffer's in the order they came.
  void DrainPendingHitsLocked() ZV_REQUIRES(mu_) {
    bool changed = false;
    uint64_t hits = 0;
    for (auto& b : pending_) {
      if (b.size.load(std::memory_order_relaxed) == 0) continue;
      base::MutexLock bl(b.mu);
      // The set's slots and the sketch's counters of the calls kDrainAhead ahead are fetched
      // while this one is applied: the calls' keys are spread over the whole keyspace, and each
      // would otherwise wait for its misses one after another.
      const size_t n = b.ops.size();
      for (size_t i = 0; i < n && i < kDrainAhead; ++i) PrefetchOpLocked(b, b.ops[i]);
      for (size_t i = 0; i < n; ++i) {
        if (i + kDrainAhead < n) PrefetchOpLocked(b, b.ops[i + kDrainAhead]);
        const PendingOp& op = b.ops[i];
        const Hashed key{b.KeyOf(op), op.hash};
        if (op.kind == kHitOp) {
          RecordSampleHashLocked(op.hash);
          changed |= ApplyHitLocked(key);
          ++hits;
        } else if (op.kind == kAdmitOp) {
          AdmitLocked(key, op.cost);
          changed = true;
        } else {
          changed |= UpdateCostLocked(key, op.cost);
        }
      }
      b.Clear();
      b.size.store(0, std::memory_order_relaxed);
    }
    if (changed) RebalanceLocked();
    CountHitsLocked(hits);
  }
  void ReconfigureLocked(uint64_t capacity) ZV_REQUIRES(mu_) {
    if (capacity == 0) capacity = 1;
    uint64_t width = SketchWidthFor(capacity);
    if (width != sketch_width_) {
      sketch_width_ = width;
      sketch_ = std::make_unique<TinyCountMinSketch>(width);
      doorkeeper_ = std::make_unique<TinyBitset>(width);
      sample_cap_ = 40 * width;
      samples_ = 0;
    }
    window_budget_ = WindowBudgetFor(capacity);
    protected_budget_ = ProtectedBudgetFor(capacity, window_budget_);
    RebalanceLocked();
  }

  base::Mutex mu_;
  Residents residents_ ZV_GUARDED_BY(mu_);
  // The segments' lists and byte sums, indexed by Segment. (As three members each, reached
  // through chains of conditional references, GCC 12 at -O2 hoisted the list tail's load out of
  // the rebalance loops in some inlined copies, and a rebalance moving two nodes never ended.)
  std::array<List, 3> lists_ ZV_GUARDED_BY(mu_){};
  std::array<uint64_t, 3> bytes_ ZV_GUARDED_BY(mu_){};
  uint64_t window_budget_ ZV_GUARDED_BY(mu_) = 0, protected_budget_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t sketch_width_ ZV_GUARDED_BY(mu_) = 0;
  std::unique_ptr<TinyCountMinSketch> sketch_ ZV_GUARDED_BY(mu_);
  std::unique_ptr<TinyBitset> doorkeeper_ ZV_GUARDED_BY(mu_);
  uint64_t samples_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t sample_cap_ ZV_GUARDED_BY(mu_) = 0;
  // The window over which the rate of hits is measured: its start (steady-clock nanoseconds)
  // and the hits counted in it.
  int64_t rate_start_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t rate_hits_ ZV_GUARDED_BY(mu_) = 0;
  std::array<PendingBuffer, kPendingBuffers> pending_;
  // One hit in 2^hit_shift_ is kept. Read by every hit and written at most once a window, it
  // has a line of its own, away from the lines the policy's lock and buffers write.
  alignas(64) std::atomic<uint32_t> hit_shift_{0};
  char hit_shift_line_[64 - sizeof(std::atomic<uint32_t>)] = {};
};

}  // namespace kv::shared::wtinylfu
