// Map<K, V>: the concurrent hash map behind the key-value server's keyspace, caches and
// registries.
//
// It has internal synchronization and may be used concurrently from any number of threads, by
// every operation at once. Lookups (Load, the fast paths of LoadOrStore and LoadOrCompute, and
// RangeRelaxed) take no lock, perform no atomic read-modify-write and allocate nothing. Every
// write locks the root bucket of its key's chain (one 64-byte cache line holding the tag word,
// five slots, the overflow link and a one-word lock). The table grows when a full chain meets a
// loaded map, shrinks when deletes leave it nearly empty, and is resized cooperatively by the
// writers that run into the resize.
//
// Entries are immutable once published: an update publishes a new entry, and replaced entries,
// deleted entries and dropped tables are freed through epoch-based reclamation (epoch.h) once no
// reader can still hold them. The memory of a freed entry goes to the freeing thread's block
// cache and becomes one of that thread's next entries, so a steady writer rarely calls the
// allocator. Values are copied in and out; for pointer values the pointed-to object is shared
// and the map does not synchronise access to it. A replaced or deleted entry's key and value are
// destroyed later, on whichever thread reclaims them: their destructors must not take locks that
// a caller of the map may hold.
//
// Callbacks: a Compute/LoadOrCompute function and a DeleteMatching decision run under a bucket
// lock and must not write to the same map or call Range/All/Clear on it (the lock is not
// re-entrant); they may call Load, Size, Stats and RangeRelaxed. Range and RangeRelaxed
// visitors run without any lock and may call every operation of the map. A walk holds back
// memory reclamation (process-wide) while it runs.
//
// Usage:
//   concmap::Map<std::string, int> m;                 // or concmap::NewMap<std::string, int>()
//   m.Store("k", 1);
//   auto [v, ok] = m.Load("k");
//   m.Compute("k", [](const int& old, bool loaded) {
//     return std::pair<int, concmap::ComputeOp>(loaded ? old + 1 : 1, concmap::ComputeUpdate);
//   });
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/prefetch.h"
#include "concmap/bucket_lock.h"
#include "concmap/epoch.h"
#include "concmap/hash.h"
#include "concmap/platform.h"

namespace concmap {

// The verdict of a compute function.
enum ComputeOp : int {
  ComputeCancel = 0,  // change nothing
  ComputeUpdate = 1,  // store the returned value (inserting the key when absent)
  ComputeDelete = 2,  // remove the key
};

// Construction options, applied in order by the Map constructor / NewMap.
struct MapConfig {
  int64_t size_hint = 160;
  bool grow_only = false;
};
using MapOption = std::function<void(MapConfig&)>;

// Sizes the first table so that size_hint entries fit without a resize.
inline MapOption WithPresize(int64_t size_hint) {
  return [size_hint](MapConfig& c) { c.size_hint = size_hint; };
}

// The map never shrinks.
inline MapOption WithGrowOnly() {
  return [](MapConfig& c) { c.grow_only = true; };
}

// Diagnostics of the current table, gathered without locks (not a snapshot).
struct MapStats {
  int64_t root_buckets = 0;
  int64_t total_buckets = 0;
  int64_t empty_buckets = 0;
  int64_t capacity = 0;
  int64_t size = 0;
  int64_t counter = 0;
  int64_t counter_len = 0;
  int64_t min_entries = 0;
  int64_t max_entries = 0;
  int64_t total_growths = 0;
  int64_t total_shrinks = 0;

  std::string ToString() const;
};

namespace internal {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr size_t kMinTableBuckets = 32;
inline constexpr size_t kMinCounterStripes = 8;
inline constexpr size_t kMaxCounterStripes = 32;
inline constexpr int kBucketsPerStripeShift = 10;
inline constexpr double kMaxLoadFactor = 0.75;
inline constexpr int64_t kDefaultSizeHint = 160;
inline constexpr int kShrinkDivisor = 128;
inline constexpr size_t kMinTransferChunk = 64;
inline constexpr size_t kTransferChunkDivisor = 8;
inline constexpr int kBucketHashShift = 7;
inline constexpr uint8_t kEmptySlotMeta = 0x00;
inline constexpr uint8_t kTagPresentBit = 0x80;
inline constexpr uint8_t kTagHashMask = 0x7f;
inline constexpr uint64_t kByteOnes = 0x0101010101010101ull;
inline constexpr uint64_t kMetaSlotMask = 0x0000008080808080ull;
inline constexpr uint64_t kAllPresentBits = 0x8080808080808080ull;
inline constexpr int kResizeSeqShift = 5;
inline constexpr uint64_t kResizeHelpersMask = 0x1f;
inline constexpr uint64_t kResizeBusyBit = 0x20;

inline uint64_t H1(uint64_t hash) { return hash >> kBucketHashShift; }
inline uint8_t H2(uint64_t hash) {
  return static_cast<uint8_t>((hash & kTagHashMask) | kTagPresentBit);
}
inline uint64_t Broadcast(uint8_t t) { return kByteOnes * t; }
inline uint64_t MarkZeroBytes(uint64_t w) { return (w - kByteOnes) & ~w & kMetaSlotMask; }
inline int FirstMarkedByteIndex(uint64_t w) { return __builtin_ctzll(w) >> 3; }
inline uint64_t SetByte(uint64_t w, uint8_t b, int i) {
  return (w & ~(0xffull << (8 * i))) | (static_cast<uint64_t>(b) << (8 * i));
}
inline uint32_t NextPowOf2(uint32_t v) {
  if (v == 0) return 1;
  v--;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

inline uint64_t ResizeSeq(uint64_t ctl) { return ctl >> kResizeSeqShift; }
inline uint64_t ResizeHelpers(uint64_t ctl) { return ctl & kResizeHelpersMask; }

// Bucket count of the first table for a size hint.
inline size_t TableLenForHint(int64_t size_hint) {
  if (size_hint <= kDefaultSizeHint) return kMinTableBuckets;
  double d = static_cast<double>(size_hint) / kEntriesPerBucket / kMaxLoadFactor;
  // Hints beyond any memory are capped rather than wrapped to a tiny table.
  if (d >= static_cast<double>(1u << 31)) return size_t{1} << 31;
  return NextPowOf2(static_cast<uint32_t>(d));
}

inline size_t StripesForLen(size_t len) {
  return std::clamp(len >> kBucketsPerStripeShift, kMinCounterStripes, kMaxCounterStripes);
}

// Grow when a new key finds its chain full and the map holds more than this.
inline int64_t GrowThreshold(size_t len) {
  return static_cast<int64_t>(static_cast<double>(len) * kEntriesPerBucket * kMaxLoadFactor);
}

// Shrink only when the map holds at most this.
inline int64_t ShrinkThreshold(size_t len) {
  return static_cast<int64_t>((len * kEntriesPerBucket) >> 7);
}

enum ResizeHint : int { kResizeGrow = 0, kResizeShrink = 1, kResizeClear = 2 };
enum LoadMode : int { kLoadModeNone = 0, kLoadModeLoadOrCompute = 1, kLoadModeLoadAndDelete = 2 };

// Byte equality of two short strings without a library call: keys are mostly short, and a call
// per probed entry costs lookups more than the comparison itself.
inline bool BytesEqual(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto load8 = [](const char* x) {
    uint64_t v;
    std::memcpy(&v, x, 8);
    return v;
  };
  auto load4 = [](const char* x) {
    uint32_t v;
    std::memcpy(&v, x, 4);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    return ((load8(p) ^ load8(q)) | (load8(p + n - 8) ^ load8(q + n - 8))) == 0;
  }
  if (n >= 4) return ((load4(p) ^ load4(q)) | (load4(p + n - 4) ^ load4(q + n - 4))) == 0;
  if (n == 0) return true;
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

}  // namespace internal

// The weight a replaced or deleted entry is retired with (epoch::Retire: about its size in small
// objects): 1, unless specialised for the value type. A value that holds much memory (a pointer
// that may be the last owner of a large object) should say so: an entry of weight 1 waits for
// its thread's next few hundred retirements, and a thread that retires few keeps it that long.
template <typename V>
struct RetireWeight {
  static size_t Of(const V&) { return 1; }
};

template <typename K, typename V, typename Hash = DefaultHash<K>, typename Eq = std::equal_to<>>
class Map {
 public:
  using key_type = K;
  using mapped_type = V;

  Map() : Map(MapConfig{}) {}
  explicit Map(std::initializer_list<MapOption> options) : Map(ApplyOptions(options)) {}
  explicit Map(const MapConfig& config)
      : min_table_len_(internal::TableLenForHint(config.size_hint)), grow_only_(config.grow_only) {
    table_.store(new Table(min_table_len_, RandomU64()), std::memory_order_release);
  }

  // REQUIRES: no other thread uses the map any more.
  ~Map() {
    Table* t = table_.load(std::memory_order_acquire);
    t->FreeEntries();
    delete t;
  }

  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Lock-free lookup: the value and true, or V{} and false.
  template <typename Q = K>
  std::pair<V, bool> Load(const Q& key) const {
    epoch::Guard guard;
    Table* t = table_.load(std::memory_order_acquire);
    uint64_t h = HashOf(t, key);
    const Entry* e = FindLockFree(&t->buckets[internal::H1(h) & (t->len - 1)], key,
                                  internal::Broadcast(internal::H2(h)));
    if (e != nullptr) return {e->value, true};
    return {V{}, false};
  }

  // Starts loading what lookups of the keys key_of(0) .. key_of(n - 1) will read, in passes
  // that let their cache misses overlap: every key's bucket, then the entry each bucket holds
  // under the key's tag, then each such entry's value goes to on_value(const V&) (which may
  // start loading what the value points to). Only a hint, for up to kPrefetchKeys keys: it
  // takes no lock and changes nothing, and a tag shared with another key only wastes a load.
  static constexpr size_t kPrefetchKeys = 16;
  template <typename KeyOf, typename OnValue>
  void Prefetch(size_t n, const KeyOf& key_of, const OnValue& on_value) const {
    n = std::min(n, kPrefetchKeys);
    epoch::Guard guard;
    const Table* t = table_.load(std::memory_order_acquire);
    const Bucket* buckets[kPrefetchKeys];
    uint64_t patterns[kPrefetchKeys];
    for (size_t i = 0; i < n; ++i) {
      const uint64_t h = HashOf(t, key_of(i));
      buckets[i] = &t->buckets[internal::H1(h) & (t->len - 1)];
      patterns[i] = internal::Broadcast(internal::H2(h));
      __builtin_prefetch(buckets[i]);
    }
    const Entry* entries[kPrefetchKeys];
    for (size_t i = 0; i < n; ++i) {
      const uint64_t meta = buckets[i]->meta.load(std::memory_order_relaxed);
      const uint64_t m = internal::MarkZeroBytes(meta ^ patterns[i]);
      entries[i] = m == 0 ? nullptr
                          : buckets[i]->entries[internal::FirstMarkedByteIndex(m)].load(
                                std::memory_order_acquire);
      if (entries[i] != nullptr) __builtin_prefetch(entries[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      if (entries[i] != nullptr) on_value(static_cast<const V&>(entries[i]->value));
    }
  }

  // Returns the present value and true; otherwise stores value and returns (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return DoCompute(
        key,
        [&value](const V&, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeCancel);
          return std::pair<V, ComputeOp>(std::move(value), ComputeUpdate);
        },
        internal::kLoadModeLoadOrCompute, false);
  }

  // Inserts the key or replaces its value.
  void Store(K key, V value);

  // Stores value; returns the previous value and true, or (value, false) when absent.
  std::pair<V, bool> LoadAndStore(const K& key, V value) {
    return DoCompute(
        key,
        [&value](const V&, bool) {
          return std::pair<V, ComputeOp>(std::move(value), ComputeUpdate);
        },
        internal::kLoadModeNone, false);
  }

  // fn(const V& old, bool loaded) -> std::pair<V, ComputeOp> runs exactly once, under the key's
  // bucket lock, with the current value. Returns the value now stored and true; after a delete
  // the removed value and false; V{} and false when the key stays absent.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    return DoCompute(key, fn, internal::kLoadModeNone, true);
  }

  // Returns the present value and true without calling fn; otherwise fn() -> std::pair<V, bool
  // cancel> runs once under the lock and its value is stored (returned with false) unless it
  // cancels (V{} and false).
  template <typename F>
  std::pair<V, bool> LoadOrCompute(const K& key, F&& fn) {
    return DoCompute(
        key,
        [&fn](const V&, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeCancel);
          auto [value, cancel] = fn();
          if (cancel) return std::pair<V, ComputeOp>(V{}, ComputeCancel);
          return std::pair<V, ComputeOp>(std::move(value), ComputeUpdate);
        },
        internal::kLoadModeLoadOrCompute, false);
  }

  // Removes the key; returns its value and true, or V{} and false when it was absent.
  template <typename Q = K>
  std::pair<V, bool> LoadAndDelete(const Q& key) {
    return DoCompute(
        key, [](const V&, bool) { return std::pair<V, ComputeOp>(V{}, ComputeDelete); },
        internal::kLoadModeLoadAndDelete, false);
  }

  template <typename Q = K>
  void Delete(const Q& key) {
    LoadAndDelete(key);
  }

  // visitor(const K&, const V&) -> bool (false ends the walk). Copies each chain under its lock
  // and calls the visitor without any lock, from a random start bucket. Keys present for the
  // whole walk are reported exactly once.
  template <typename F>
  void Range(F&& visitor) const;

  // Like Range, reading slots without locks; never delays a writer.
  template <typename F>
  void RangeRelaxed(F&& visitor) const;

  // Walk objects: running one with a consumer runs Range (RangeRelaxed) with it.
  class Walk {
   public:
    explicit Walk(const Map& m) : m_(&m) {}
    template <typename F>
    void operator()(F&& consumer) const {
      m_->Range(consumer);
    }

   private:
    const Map* m_;
  };
  class RelaxedWalk {
   public:
    explicit RelaxedWalk(const Map& m) : m_(&m) {}
    template <typename F>
    void operator()(F&& consumer) const {
      m_->RangeRelaxed(consumer);
    }

   private:
    const Map* m_;
  };
  Walk All() const { return Walk(*this); }
  RelaxedWalk AllRelaxed() const { return RelaxedWalk(*this); }

  // decide(const K&, const V&) -> std::pair<bool del, bool stop> runs under each chain's lock.
  // Returns the number of entries deleted.
  template <typename F>
  int64_t DeleteMatching(F&& decide);

  // Number of entries, from the striped counters.
  int64_t Size() const {
    epoch::Guard guard;
    return table_.load(std::memory_order_acquire)->SumSize();
  }

  // Replaces the table by an empty one of the initial length, waiting for (and helping) any
  // resize that is already running.
  void Clear();

  MapStats Stats() const;

  HashKind hash_kind() const { return kHashKind; }
  int64_t min_table_len() const { return static_cast<int64_t>(min_table_len_); }

 private:
  static constexpr HashKind kHashKind =
      std::is_same_v<Hash, DefaultHash<K>> ? HashKindOf<K>() : kHashKindGeneric;

  struct Entry {
    K key;
    V value;
  };

  struct alignas(64) Bucket {
    std::atomic<uint64_t> meta{0};
    std::atomic<Entry*> entries[internal::kEntriesPerBucket] = {};
    std::atomic<Bucket*> next{nullptr};
    BucketLock mu;  // root buckets only: guards the whole chain
  };
  static_assert(sizeof(Bucket) == 64, "a bucket must fill exactly one cache line");

  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };

  // Root bucket arrays come from AllocateTableMemory (platform.h): huge pages for large tables.
  struct BucketArrayDeleter {
    size_t len;
    void operator()(Bucket* b) const noexcept {
      std::destroy_n(b, len);
      FreeTableMemory(b, len * sizeof(Bucket));
    }
  };
  using BucketArray = std::unique_ptr<Bucket[], BucketArrayDeleter>;
  static BucketArray NewBucketArray(size_t len) {
    auto* b = static_cast<Bucket*>(AllocateTableMemory(len * sizeof(Bucket)));
    for (size_t i = 0; i < len; ++i) new (&b[i]) Bucket;
    return BucketArray(b, BucketArrayDeleter{len});
  }

  struct Table {
    Table(size_t length, uint64_t s)
        : len(length),
          stripe_len(internal::StripesForLen(length)),
          seed(s),
          int_seed(HashBytes("\0", 1, s)),
          buckets(NewBucketArray(length)),
          stripes(std::make_unique<Stripe[]>(stripe_len)) {}
    // Frees the overflow buckets; entries belong to whichever table holds them last.
    ~Table() {
      for (size_t i = 0; i < len; ++i) {
        Bucket* b = buckets[i].next.load(std::memory_order_relaxed);
        while (b != nullptr) {
          Bucket* n = b->next.load(std::memory_order_relaxed);
          delete b;
          b = n;
        }
      }
    }
    void FreeEntries() {
      for (size_t i = 0; i < len; ++i) {
        for (Bucket* b = &buckets[i]; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
          for (auto& slot : b->entries) {
            if (Entry* e = slot.load(std::memory_order_relaxed)) DestroyEntry(e);
          }
        }
      }
    }
    int64_t SumSize() const {
      int64_t sum = 0;
      for (size_t i = 0; i < stripe_len; ++i) sum += stripes[i].c.load(std::memory_order_seq_cst);
      return sum;
    }
    void AddSize(size_t bucket_index, int64_t delta) {
      stripes[bucket_index & (stripe_len - 1)].c.fetch_add(delta, std::memory_order_seq_cst);
    }

    const size_t len;
    const size_t stripe_len;
    const uint64_t seed;
    const uint64_t int_seed;
    BucketArray buckets;
    std::unique_ptr<Stripe[]> stripes;
  };

  // Holds a root bucket's lock; unlocks on scope exit unless already unlocked.
  class RootLock {
   public:
    explicit RootLock(Bucket* root) : root_(root) { root_->mu.lock(); }
    ~RootLock() {
      if (held_) root_->mu.unlock();
    }
    void Unlock() {
      held_ = false;
      root_->mu.unlock();
    }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

   private:
    Bucket* root_;
    bool held_ = true;
  };

  static MapConfig ApplyOptions(std::initializer_list<MapOption> options) {
    MapConfig c;
    for (const MapOption& o : options) o(c);
    return c;
  }

  // Entries live in blocks of the reclaimer's cache (epoch.h): a writer reuses the memory of
  // entries that its own thread has reclaimed instead of going to the allocator.
  static constexpr bool kCachedEntries =
      alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && sizeof(Entry) <= epoch::kMaxCachedBlock;

  template <typename... A>
  static Entry* NewEntry(A&&... args) {
    if constexpr (kCachedEntries) {
      void* p = epoch::AllocateBlock(sizeof(Entry));
      try {
        return new (p) Entry{std::forward<A>(args)...};
      } catch (...) {
        epoch::FreeBlock(p, sizeof(Entry));
        throw;
      }
    } else {
      return new Entry{std::forward<A>(args)...};
    }
  }
  static void DestroyEntry(Entry* e) noexcept {
    if constexpr (kCachedEntries) {
      e->~Entry();
      epoch::FreeBlock(e, sizeof(Entry));
    } else {
      delete e;
    }
  }
  struct EntryDeleter {
    void operator()(Entry* e) const noexcept { DestroyEntry(e); }
  };
  using EntryPtr = std::unique_ptr<Entry, EntryDeleter>;

  static void DeleteEntry(void* p) { DestroyEntry(static_cast<Entry*>(p)); }
  static void DeleteTable(void* p) { delete static_cast<Table*>(p); }
  static void DeleteTableWithEntries(void* p) {
    auto* t = static_cast<Table*>(p);
    t->FreeEntries();
    delete t;
  }
  static void RetireEntry(Entry* e) {
    epoch::Retire(e, &DeleteEntry, RetireWeight<V>::Of(e->value));
  }

  template <typename Q>
  uint64_t HashOf(const Table* t, const Q& key) const {
    if constexpr (kHashKind != kHashKindGeneric) {
      return HashUint64(static_cast<uint64_t>(key), t->int_seed);
    } else {
      return hash_(key, t->seed);
    }
  }

  template <typename Q>
  static K MakeKey(const Q& key) {
    if constexpr (std::is_constructible_v<K, const Q&>) {
      return K(key);
    } else {
      std::fprintf(stderr, "concmap: cannot build a key from the probe type\n");
      std::abort();
    }
  }

  // Key equality; string keys under the default comparison compare their bytes inline.
  template <typename Q>
  bool KeyEquals(const K& stored, const Q& key) const {
    if constexpr (std::is_same_v<Eq, std::equal_to<>> &&
                  std::is_convertible_v<const K&, std::string_view> &&
                  std::is_convertible_v<const Q&, std::string_view>) {
      return internal::BytesEqual(std::string_view(stored), std::string_view(key));
    } else {
      return eq_(stored, key);
    }
  }

  template <typename Q>
  const Entry* FindLockFree(const Bucket* b, const Q& key, uint64_t pattern) const {
    for (; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
      uint64_t meta = b->meta.load(std::memory_order_relaxed);
      for (uint64_t m = internal::MarkZeroBytes(meta ^ pattern); m != 0; m &= m - 1) {
        const Entry* e =
            b->entries[internal::FirstMarkedByteIndex(m)].load(std::memory_order_acquire);
        if (e != nullptr && KeyEquals(e->key, key)) return e;
      }
    }
    return nullptr;
  }

  template <typename Q, typename F>
  std::pair<V, bool> DoCompute(const Q& key, F&& fn, internal::LoadMode mode, bool compute_result);

  void Resize(Table* known, internal::ResizeHint hint);
  void HelpResize(uint64_t seq);
  void WaitForResize();
  void EndResize(uint64_t seq);
  void Transfer(Table* old_table, Table* new_table);
  int64_t TransferBucketUnsafe(Bucket* root, Table* new_table);
  static void AppendToBucket(uint8_t tag, Entry* e, Bucket* b);

  static void Yield() { std::this_thread::yield(); }

  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<int64_t> resize_idx_{0};
  const size_t min_table_len_;
  const bool grow_only_;
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] Eq eq_;
};

// Makes a map; the options run in order.
template <typename K, typename V, typename Hash = DefaultHash<K>, typename Eq = std::equal_to<>,
          typename... Options>
std::unique_ptr<Map<K, V, Hash, Eq>> NewMap(Options&&... options) {
  MapConfig c;
  (MapOption(std::forward<Options>(options))(c), ...);
  return std::make_unique<Map<K, V, Hash, Eq>>(c);
}

// ---------------------------------------------------------------------------------------------
// Implementation.

inline std::string MapStats::ToString() const {
  std::string s = "MapStats{\n";
  auto line = [&s](const char* label, int64_t v) {
    s += label;
    s += std::to_string(v);
    s += '\n';
  };
  line("RootBuckets:  ", root_buckets);
  line("TotalBuckets: ", total_buckets);
  line("EmptyBuckets: ", empty_buckets);
  line("Capacity:     ", capacity);
  line("Size:         ", size);
  line("Counter:      ", counter);
  line("CounterLen:   ", counter_len);
  line("MinEntries:   ", min_entries);
  line("MaxEntries:   ", max_entries);
  line("TotalGrowths: ", total_growths);
  line("TotalShrinks: ", total_shrinks);
  s += "}\n";
  return s;
}

template <typename K, typename V, typename Hash, typename Eq>
void Map<K, V, Hash, Eq>::Store(K key, V value) {
  using namespace internal;
  epoch::Guard guard;
  Table* t = table_.load(std::memory_order_acquire);
  uint64_t h = HashOf(t, key);
  // The root bucket's line is on its way while the entry is built.
  base::PrefetchForWrite(&t->buckets[H1(h) & (t->len - 1)]);
  EntryPtr fresh(NewEntry(std::move(key), std::move(value)));
  for (bool retry = false;; retry = true) {
    if (retry) {
      t = table_.load(std::memory_order_acquire);
      h = HashOf(t, fresh->key);
    }
    size_t idx = H1(h) & (t->len - 1);
    Bucket* root = &t->buckets[idx];
    RootLock lock(root);
    uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
    if (ctl & kResizeBusyBit) {
      lock.Unlock();
      HelpResize(ResizeSeq(ctl));
      continue;
    }
    if (table_.load(std::memory_order_seq_cst) != t) continue;
    uint8_t tag = H2(h);
    uint64_t pattern = Broadcast(tag);
    Bucket* free_bucket = nullptr;
    int free_slot = 0;
    Bucket* last = root;
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      uint64_t meta = b->meta.load(std::memory_order_relaxed);
      for (uint64_t m = MarkZeroBytes(meta ^ pattern); m != 0; m &= m - 1) {
        int s = FirstMarkedByteIndex(m);
        Entry* e = b->entries[s].load(std::memory_order_relaxed);
        if (e != nullptr && KeyEquals(e->key, fresh->key)) {
          b->entries[s].store(fresh.release(), std::memory_order_release);
          lock.Unlock();
          RetireEntry(e);
          return;
        }
      }
      if (free_bucket == nullptr) {
        uint64_t f = ~meta & kMetaSlotMask;
        if (f != 0) {
          free_bucket = b;
          free_slot = FirstMarkedByteIndex(f);
        }
      }
    }
    if (free_bucket != nullptr) {
      free_bucket->meta.store(
          SetByte(free_bucket->meta.load(std::memory_order_relaxed), tag, free_slot),
          std::memory_order_release);
      free_bucket->entries[free_slot].store(fresh.release(), std::memory_order_release);
      lock.Unlock();
      t->AddSize(idx, 1);
      return;
    }
    if (t->SumSize() > GrowThreshold(t->len)) {
      lock.Unlock();
      Resize(t, kResizeGrow);
      continue;
    }
    auto nb = std::make_unique<Bucket>();
    nb->meta.store(tag, std::memory_order_relaxed);
    nb->entries[0].store(fresh.release(), std::memory_order_relaxed);
    last->next.store(nb.release(), std::memory_order_release);
    lock.Unlock();
    t->AddSize(idx, 1);
    return;
  }
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename Q, typename F>
std::pair<V, bool> Map<K, V, Hash, Eq>::DoCompute(const Q& key, F&& fn, internal::LoadMode mode,
                                                  bool compute_result) {
  using namespace internal;
  epoch::Guard guard;
  for (;;) {
    Table* t = table_.load(std::memory_order_acquire);
    uint64_t h = HashOf(t, key);
    size_t idx = H1(h) & (t->len - 1);
    uint8_t tag = H2(h);
    uint64_t pattern = Broadcast(tag);
    Bucket* root = &t->buckets[idx];
    if (mode != kLoadModeNone) {
      const Entry* e = FindLockFree(root, key, pattern);
      if (e != nullptr && mode == kLoadModeLoadOrCompute) return {e->value, true};
      if (e == nullptr && mode == kLoadModeLoadAndDelete) return {V{}, false};
    }
    RootLock lock(root);
    uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
    if (ctl & kResizeBusyBit) {
      lock.Unlock();
      HelpResize(ResizeSeq(ctl));
      continue;
    }
    if (table_.load(std::memory_order_seq_cst) != t) continue;
    Bucket* free_bucket = nullptr;
    int free_slot = 0;
    Bucket* last = root;
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      uint64_t meta = b->meta.load(std::memory_order_relaxed);
      for (uint64_t m = MarkZeroBytes(meta ^ pattern); m != 0; m &= m - 1) {
        int s = FirstMarkedByteIndex(m);
        Entry* e = b->entries[s].load(std::memory_order_relaxed);
        if (e == nullptr || !KeyEquals(e->key, key)) continue;
        auto [value, op] = fn(static_cast<const V&>(e->value), true);
        switch (op) {
          case ComputeCancel:
            lock.Unlock();
            return {e->value, true};
          case ComputeUpdate: {
            Entry* ne = NewEntry(MakeKey(key), std::move(value));
            b->entries[s].store(ne, std::memory_order_release);
            lock.Unlock();
            RetireEntry(e);
            // Both entries stay readable inside this guard.
            return {compute_result ? ne->value : e->value, true};
          }
          case ComputeDelete: {
            uint64_t new_meta = SetByte(meta, kEmptySlotMeta, s);
            b->meta.store(new_meta, std::memory_order_release);
            b->entries[s].store(nullptr, std::memory_order_release);
            lock.Unlock();
            t->AddSize(idx, -1);
            RetireEntry(e);
            std::pair<V, bool> result(e->value, !compute_result);
            if (new_meta == 0) Resize(t, kResizeShrink);
            return result;
          }
        }
        lock.Unlock();
        std::fprintf(stderr, "concmap: unexpected compute op: %d\n", static_cast<int>(op));
        std::abort();
      }
      if (free_bucket == nullptr) {
        uint64_t f = ~meta & kMetaSlotMask;
        if (f != 0) {
          free_bucket = b;
          free_slot = FirstMarkedByteIndex(f);
        }
      }
    }
    if (free_bucket == nullptr && t->SumSize() > GrowThreshold(t->len)) {
      lock.Unlock();
      Resize(t, kResizeGrow);
      continue;
    }
    auto [value, op] = fn(V{}, false);
    if (op != ComputeUpdate) return {V{}, false};
    Entry* ne = NewEntry(MakeKey(key), std::move(value));
    if (free_bucket != nullptr) {
      free_bucket->meta.store(
          SetByte(free_bucket->meta.load(std::memory_order_relaxed), tag, free_slot),
          std::memory_order_release);
      free_bucket->entries[free_slot].store(ne, std::memory_order_release);
    } else {
      auto nb = std::make_unique<Bucket>();
      nb->meta.store(tag, std::memory_order_relaxed);
      nb->entries[0].store(ne, std::memory_order_relaxed);
      last->next.store(nb.release(), std::memory_order_release);
    }
    lock.Unlock();
    t->AddSize(idx, 1);
    return {ne->value, compute_result};
  }
}

template <typename K, typename V, typename Hash, typename Eq>
void Map<K, V, Hash, Eq>::Resize(Table* known, internal::ResizeHint hint) {
  using namespace internal;
  if (hint == kResizeShrink) {
    if (grow_only_ || known->len == min_table_len_ ||
        known->SumSize() > ShrinkThreshold(known->len)) {
      return;
    }
  }
  uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
  if (ctl & kResizeBusyBit) {
    HelpResize(ResizeSeq(ctl));
    return;
  }
  uint64_t seq = ResizeSeq(ctl);
  uint64_t idle = seq << kResizeSeqShift;
  if (!resize_ctl_.compare_exchange_strong(idle, (seq + 1) << kResizeSeqShift,
                                           std::memory_order_seq_cst)) {
    return;
  }
  Table* t = table_.load(std::memory_order_acquire);
  size_t n = t->len;
  Table* nt = nullptr;
  switch (hint) {
    case kResizeGrow:
      total_growths_.fetch_add(1, std::memory_order_seq_cst);
      nt = new Table(2 * n, t->seed);
      break;
    case kResizeShrink:
      if (n <= min_table_len_ || t->SumSize() > ShrinkThreshold(n)) {
        std::lock_guard<std::mutex> l(resize_mu_);
        resize_ctl_.store((seq + 2) << kResizeSeqShift, std::memory_order_seq_cst);
        resize_cond_.notify_all();
        return;
      }
      total_shrinks_.fetch_add(1, std::memory_order_seq_cst);
      nt = new Table(n / 2, t->seed);
      break;
    case kResizeClear:
      nt = new Table(min_table_len_, RandomU64());
      break;
    default:
      std::fprintf(stderr, "unexpected resize hint: %d\n", static_cast<int>(hint));
      std::abort();
  }
  if (hint != kResizeClear) {
    resize_idx_.store(0, std::memory_order_seq_cst);
    next_table_.store(nt, std::memory_order_seq_cst);
    Transfer(t, nt);
  }
  while (ResizeHelpers(resize_ctl_.load(std::memory_order_seq_cst)) != 0) Yield();
  table_.store(nt, std::memory_order_seq_cst);
  next_table_.store(nullptr, std::memory_order_seq_cst);
  EndResize(seq);
  // Grow and shrink moved the entries to nt; a clear drops them with the table.
  epoch::Retire(t, hint == kResizeClear ? &DeleteTableWithEntries : &DeleteTable, t->len);
}

template <typename K, typename V, typename Hash, typename Eq>
void Map<K, V, Hash, Eq>::EndResize(uint64_t seq) {
  using namespace internal;
  std::lock_guard<std::mutex> l(resize_mu_);
  for (;;) {
    uint64_t running = (seq + 1) << kResizeSeqShift;
    if (resize_ctl_.compare_exchange_strong(running, (seq + 2) << kResizeSeqShift,
                                            std::memory_order_seq_cst)) {
      break;
    }
    Yield();  // a helper that joined late has not left yet
  }
  resize_cond_.notify_all();
}

template <typename K, typename V, typename Hash, typename Eq>
void Map<K, V, Hash, Eq>::HelpResize(uint64_t seq) {
  using namespace internal;
  for (;;) {
    Table* t = table_.load(std::memory_order_seq_cst);
    Table* nt = next_table_.load(std::memory_order_seq_cst);
    uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
    if (ResizeSeq(ctl) != seq) return;
    if (nt == nullptr || nt == t) {
      Yield();
      continue;
    }
    for (;;) {
      ctl = resize_ctl_.load(std::memory_order_seq_cst);
      if (ResizeSeq(ctl) != seq ||
          ResizeHelpers(ctl) >= static_cast<uint64_t>(MaxResizeHelpers())) {
        break;
      }
      if (resize_ctl_.compare_exchange_weak(ctl, ctl + 1, std::memory_order_seq_cst)) {
        Transfer(t, nt);
        resize_ctl_.fetch_sub(1, std::memory_order_seq_cst);
        break;
      }
    }
    WaitForResize();
    return;
  }
}

template <typename K, typename V, typename Hash, typename Eq>
void Map<K, V, Hash, Eq>::WaitForResize() {
  std::unique_lock<std::mutex> l(resize_mu_);
  while (resize_ctl_.load(std::memory_order_seq_cst) & internal::kResizeBusyBit) {
    resize_cond_.wait(l);
  }
}

template <typename K, typename V, typename Hash, typename Eq>
void Map<K, V, Hash, Eq>::Transfer(Table* old_table, Table* new_table) {
  using namespace internal;
  size_t old_len = old_table->len;
  size_t span = std::min(old_len, new_table->len);
  size_t chunk = std::max((span >> 3) / static_cast<size_t>(MaxResizeHelpers()), kMinTransferChunk);
  for (;;) {
    int64_t start = resize_idx_.fetch_add(static_cast<int64_t>(chunk), std::memory_order_seq_cst);
    if (start >= static_cast<int64_t>(span)) return;
    size_t end = std::min(static_cast<size_t>(start) + chunk, span);
    int64_t moved = 0;
    for (size_t i = static_cast<size_t>(start); i < end; ++i) {
      for (size_t j = i; j < old_len; j += span) {
        moved += TransferBucketUnsafe(&old_table->buckets[j], new_table);
      }
    }
    new_table->AddSize(static_cast<size_t>(start), moved);
  }
}

template <typename K, typename V, typename Hash, typename Eq>
int64_t Map<K, V, Hash, Eq>::TransferBucketUnsafe(Bucket* root, Table* new_table) {
  using namespace internal;
  RootLock lock(root);
  int64_t count = 0;
  for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
    for (auto& slot : b->entries) {
      Entry* e = slot.load(std::memory_order_relaxed);
      if (e == nullptr) continue;
      uint64_t h = HashOf(new_table, e->key);
      AppendToBucket(H2(h), e, &new_table->buckets[H1(h) & (new_table->len - 1)]);
      ++count;
    }
  }
  return count;
}

template <typename K, typename V, typename Hash, typename Eq>
void Map<K, V, Hash, Eq>::AppendToBucket(uint8_t tag, Entry* e, Bucket* b) {
  using namespace internal;
  Bucket* last = b;
  for (; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
    last = b;
    for (int s = 0; s < kEntriesPerBucket; ++s) {
      if (b->entries[s].load(std::memory_order_relaxed) == nullptr) {
        b->meta.store(SetByte(b->meta.load(std::memory_order_relaxed), tag, s),
                      std::memory_order_relaxed);
        b->entries[s].store(e, std::memory_order_relaxed);
        return;
      }
    }
  }
  auto nb = std::make_unique<Bucket>();
  nb->meta.store(tag, std::memory_order_relaxed);
  nb->entries[0].store(e, std::memory_order_relaxed);
  last->next.store(nb.release(), std::memory_order_relaxed);
}

template <typename K, typename V, typename Hash, typename Eq>
void Map<K, V, Hash, Eq>::Clear() {
  using namespace internal;
  epoch::Guard guard;
  // Unlike a grow or shrink, a clear is never dropped: it helps or waits for a running resize
  // and tries again until it has published an empty table itself.
  for (;;) {
    uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
    if (ctl & kResizeBusyBit) {
      HelpResize(ResizeSeq(ctl));
      continue;
    }
    uint64_t seq = ResizeSeq(ctl);
    uint64_t idle = seq << kResizeSeqShift;
    if (!resize_ctl_.compare_exchange_strong(idle, (seq + 1) << kResizeSeqShift,
                                             std::memory_order_seq_cst)) {
      continue;
    }
    Table* t = table_.load(std::memory_order_acquire);
    Table* nt = new Table(min_table_len_, RandomU64());
    while (ResizeHelpers(resize_ctl_.load(std::memory_order_seq_cst)) != 0) Yield();
    table_.store(nt, std::memory_order_seq_cst);
    next_table_.store(nullptr, std::memory_order_seq_cst);
    EndResize(seq);
    epoch::Retire(t, &DeleteTableWithEntries, t->len);
    return;
  }
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
void Map<K, V, Hash, Eq>::Range(F&& visitor) const {
  constexpr size_t kInline = 80;  // 16 full buckets
  epoch::Guard guard;
  Table* t = table_.load(std::memory_order_acquire);
  size_t n = t->len;
  size_t start = RandomU64() & (n - 1);
  const Entry* inline_refs[kInline];
  std::vector<const Entry*> more;
  for (size_t i = 0; i < n; ++i) {
    Bucket* root = &t->buckets[(start + i) & (n - 1)];
    size_t count = 0;
    root->mu.lock();
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) {
        const Entry* e = slot.load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        if (count < kInline) {
          inline_refs[count++] = e;
        } else {
          more.push_back(e);
        }
      }
    }
    root->mu.unlock();
    for (size_t k = 0; k < count; ++k) {
      if (!visitor(static_cast<const K&>(inline_refs[k]->key),
                   static_cast<const V&>(inline_refs[k]->value))) {
        return;
      }
    }
    for (const Entry* e : more) {
      if (!visitor(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
    }
    more.clear();
  }
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
void Map<K, V, Hash, Eq>::RangeRelaxed(F&& visitor) const {
  using namespace internal;
  epoch::Guard guard;
  Table* t = table_.load(std::memory_order_acquire);
  size_t n = t->len;
  size_t start = RandomU64() & (n - 1);
  for (size_t i = 0; i < n; ++i) {
    for (const Bucket* b = &t->buckets[(start + i) & (n - 1)]; b != nullptr;
         b = b->next.load(std::memory_order_acquire)) {
      for (uint64_t marks = b->meta.load(std::memory_order_relaxed) & kAllPresentBits; marks != 0;
           marks &= marks - 1) {
        const Entry* e = b->entries[FirstMarkedByteIndex(marks)].load(std::memory_order_acquire);
        if (e == nullptr) continue;
        if (!visitor(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
      }
    }
  }
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
int64_t Map<K, V, Hash, Eq>::DeleteMatching(F&& decide) {
  using namespace internal;
  epoch::Guard guard;
  int64_t deleted = 0;
  bool shrink_wanted = false;
  for (;;) {
    Table* t = table_.load(std::memory_order_acquire);
    size_t n = t->len;
    size_t start = RandomU64() & (n - 1);
    bool restart = false;
    for (size_t i = 0; i < n && !restart; ++i) {
      size_t idx = (start + i) & (n - 1);
      Bucket* root = &t->buckets[idx];
      RootLock lock(root);
      uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
      if (ctl & kResizeBusyBit) {
        lock.Unlock();
        HelpResize(ResizeSeq(ctl));
        restart = true;
        break;
      }
      if (table_.load(std::memory_order_seq_cst) != t) {
        restart = true;
        break;
      }
      int64_t in_chain = 0;
      bool stop = false;
      // A decision that throws keeps the deletions made so far counted.
      struct CountOnUnwind {
        Table* t;
        size_t idx;
        const int64_t& n;
        bool armed = true;
        ~CountOnUnwind() {
          if (armed && n > 0) t->AddSize(idx, -n);
        }
      } count_on_unwind{t, idx, in_chain};
      for (Bucket* b = root; b != nullptr && !stop; b = b->next.load(std::memory_order_relaxed)) {
        for (int s = 0; s < kEntriesPerBucket; ++s) {
          Entry* e = b->entries[s].load(std::memory_order_relaxed);
          if (e == nullptr) continue;
          auto [del, halt] = decide(static_cast<const K&>(e->key), static_cast<const V&>(e->value));
          if (del) {
            uint64_t new_meta = SetByte(b->meta.load(std::memory_order_relaxed), kEmptySlotMeta, s);
            b->meta.store(new_meta, std::memory_order_release);
            b->entries[s].store(nullptr, std::memory_order_release);
            RetireEntry(e);
            ++in_chain;
            if (new_meta == 0) shrink_wanted = true;
          }
          if (halt) {
            stop = true;
            break;
          }
        }
      }
      lock.Unlock();
      count_on_unwind.armed = false;
      if (in_chain > 0) {
        t->AddSize(idx, -in_chain);
        deleted += in_chain;
      }
      if (stop) {
        if (shrink_wanted) Resize(t, kResizeShrink);
        return deleted;
      }
    }
    if (!restart) {
      if (shrink_wanted) Resize(t, kResizeShrink);
      return deleted;
    }
  }
}

template <typename K, typename V, typename Hash, typename Eq>
MapStats Map<K, V, Hash, Eq>::Stats() const {
  epoch::Guard guard;
  MapStats st;
  st.total_growths = total_growths_.load(std::memory_order_seq_cst);
  st.total_shrinks = total_shrinks_.load(std::memory_order_seq_cst);
  st.min_entries = 2147483647;
  Table* t = table_.load(std::memory_order_acquire);
  st.root_buckets = static_cast<int64_t>(t->len);
  st.counter = t->SumSize();
  st.counter_len = static_cast<int64_t>(t->stripe_len);
  for (size_t i = 0; i < t->len; ++i) {
    int64_t chain = 0;
    for (const Bucket* b = &t->buckets[i]; b != nullptr;
         b = b->next.load(std::memory_order_acquire)) {
      st.total_buckets++;
      st.capacity += internal::kEntriesPerBucket;
      int64_t used = 0;
      for (auto& slot : b->entries) used += slot.load(std::memory_order_acquire) != nullptr;
      st.size += used;
      chain += used;
      if (used == 0) st.empty_buckets++;
    }
    st.min_entries = std::min(st.min_entries, chain);
    st.max_entries = std::max(st.max_entries, chain);
  }
  return st;
}

}  // namespace concmap
