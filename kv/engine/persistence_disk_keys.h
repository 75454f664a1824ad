// DiskKeyFilter: which keys may have a copy in the disk database. A blocked Bloom filter over
// every key the persistence queue has carried since the database was last seen empty: a key it
// has never carried cannot be on disk, so loading it needs no disk read. A key it has carried
// may or may not be there (a false positive costs the read it would have cost anyway).
//
// The filter answers only while armed: from an open that found the database empty (or a reset
// that emptied it) until anything but the queue may have written to the database. Disarmed, it
// says "may be on disk" for every key. It never forgets a key, so it fills up over a very large
// keyspace and then answers "may be" more and more often, never wrongly "absent".
//
// Thread safety: Add and MayBeOnDisk may run on any thread at the same time. The caller orders
// a key's Add before any MayBeOnDisk of the same key that must see it (both run under the key's
// slot lock). Arm and Disarm run on one thread at a time (the engine's global lock, or the
// persistence loop).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "kv/engine/persistence_dirty_keys.h"

namespace kv::engine {

class DiskKeyFilter {
 public:
  DiskKeyFilter() = default;
  DiskKeyFilter(const DiskKeyFilter&) = delete;
  DiskKeyFilter& operator=(const DiskKeyFilter&) = delete;

  // Starts over with no key: the database holds none. Allocated on first use; the pages of the
  // bit array become resident only as keys set bits in them.
  void Arm() {
    armed_.store(false, std::memory_order_release);
    if (!words_) {
      words_.reset(static_cast<uint64_t*>(std::calloc(kWords, sizeof(uint64_t))));
      if (!words_) return;
    } else {
      // Word by word: a lookup that read the armed flag just before may still be reading.
      for (size_t i = 0; i < kWords; ++i) {
        std::atomic_ref<uint64_t>(words_[i]).store(0, std::memory_order_relaxed);
      }
    }
    armed_.store(true, std::memory_order_release);
  }
  void Disarm() { armed_.store(false, std::memory_order_release); }
  bool Armed() const { return armed_.load(std::memory_order_acquire); }

  // Marks the key as carried. Returns whether it may have been carried before (false: it was
  // not, so it cannot be on disk now); always true while disarmed. Of several Adds of one key
  // at the same time, one at most answers false: the key's bits are set by one atomic step.
  bool Add(std::string_view key) { return AddHashed(DirtyKeys::HashOf(key)); }
  // Add of the key whose DirtyKeys::HashOf is `hash` (the filter places keys by the dirty
  // marks' hash, so that a writer hashes each key once for both).
  bool AddHashed(size_t hash) { return !Armed() || addAt(SpotOf(hash)); }

  // Where a key's bits are: its word and the two bits in it. A writer that fetches the word
  // ahead (PrefetchSpot) and then adds the key (AddSpot) places it once.
  struct Spot {
    size_t word = 0;
    uint64_t bits = 0;
  };
  static Spot SpotOf(size_t hash) {
    uint64_t h = hash;
    // Spread the bits again: the marks pick their shard and slot by the same hash, and the
    // filter's word and bits should not follow them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    const uint64_t r = h >> 32;
    // Two different bits of the word: the second is the first moved on by 1 to 32 places
    // (as many pairs as any two of 64, without a division).
    const unsigned a = r & 63, b = (a + 1 + ((r >> 6) & 31)) & 63;
    return {static_cast<size_t>(h % kWords), (uint64_t{1} << a) | (uint64_t{1} << b)};
  }
  void PrefetchSpot(const Spot& s) const {
    if (Armed()) __builtin_prefetch(words_.get() + s.word, 0, 3);
  }
  // AddHashed of the key whose hash gave `s`.
  bool AddSpot(const Spot& s) { return !Armed() || addAt(s); }

  // Starts loading the key's block into the cache, for an Add or a MayBeOnDisk soon after:
  // over a large keyspace the block is rarely cached, and the miss would be taken under the
  // key's lock. Only reads, so it takes no line away from another core.
  void Prefetch(std::string_view key) const { PrefetchHashed(DirtyKeys::HashOf(key)); }
  void PrefetchHashed(size_t hash) const {
    if (Armed()) PrefetchSpot(SpotOf(hash));
  }

  bool MayBeOnDisk(std::string_view key) const {
    if (!Armed()) return true;
    const Spot p = SpotOf(DirtyKeys::HashOf(key));
    std::atomic_ref<uint64_t> w(words_[p.word]);
    return (w.load(std::memory_order_acquire) & p.bits) == p.bits;
  }

 private:
  // 2^24 bits (2 MiB); two bits per key in one word, so that one atomic step sets both.
  static constexpr size_t kWords = size_t{1} << 18;

  bool addAt(const Spot& s) {
    const uint64_t bits = s.bits;
    std::atomic_ref<uint64_t> w(words_[s.word]);
    // Read first: a key written again (a hot key) leaves the line shared between cores.
    if ((w.load(std::memory_order_relaxed) & bits) == bits) return true;
    return (w.fetch_or(bits, std::memory_order_release) & bits) == bits;
  }

  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint64_t[], Free> words_;
  std::atomic<bool> armed_{false};
};

}  // namespace kv::engine
