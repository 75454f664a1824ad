// DiskKeyFilter: which keys may have a copy in the disk database. A blocked Bloom filter over
// every key the persistence queue has carried since the database was last seen empty: a key it
// has never carried cannot be on disk, so loading it needs no disk read. A key it has carried
// may or may not be there (a false positive costs the read it would have cost anyway).
//
// The filter answers only while armed: from an open that found the database empty (or a reset
// that emptied it) until anything but the queue may have written to the database. Disarmed, it
// says "may be on disk" for every key.
//
// It never forgets a key. So that its false positives stay rare over millions of keys, it is a
// chain of stages: new keys go to the last stage, and once that holds as many keys as it has
// room for at kBitsPerKey bits each, a stage twice as large opens after it. A key is looked for
// in every stage. There are at most kMaxStages (62 MiB from 2 MiB); past their room the last
// stage goes on filling, and answers "may be" more and more often, never wrongly "absent".
// A stage's pages become resident only as keys set bits in them.
//
// Thread safety: Add and MayBeOnDisk may run on any thread at the same time. The caller orders
// a key's Add before any MayBeOnDisk of the same key that must see it (both run under the key's
// slot lock). Arm and Disarm run on one thread at a time (the engine's global lock, or the
// persistence loop), with no Add running.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "kv/engine/persistence_dirty_keys.h"
#include "kv/shared/hashing/hashing.h"

namespace kv::engine {

class DiskKeyFilter {
 public:
  // The first stage has 2^first_stage_log2_words words (tests make it small).
  explicit DiskKeyFilter(int first_stage_log2_words = kFirstStageLog2Words);
  ~DiskKeyFilter();
  DiskKeyFilter(const DiskKeyFilter&) = delete;
  DiskKeyFilter& operator=(const DiskKeyFilter&) = delete;

  // Starts over with no key: the database holds none. The first stage is mapped on first use.
  void Arm();
  void Disarm() { armed_.store(false, std::memory_order_release); }
  bool Armed() const { return armed_.load(std::memory_order_acquire); }

  // Marks the key as carried. Returns whether it may have been carried before (false: it was
  // not, so it cannot be on disk now); always true while disarmed. Of several Adds of one key
  // at the same time, one at most answers false.
  bool Add(std::string_view key) { return AddHashed(DirtyKeys::HashOf(key)); }
  // Add of the key whose DirtyKeys::HashOf is `hash` (the filter places keys by the dirty
  // marks' hash, so that a writer hashes each key once for both).
  bool AddHashed(size_t hash) { return !Armed() || addAt(SpotOf(hash)); }

  // Where a key's bits are: its hash, spread again, which picks its word in each stage, and
  // the four bits it sets in that word. A writer that fetches the words ahead (PrefetchSpot)
  // and then adds the key (AddSpot) places it once.
  struct Spot {
    uint64_t hash = 0;
    uint64_t bits = 0;
  };
  static Spot SpotOf(size_t hash) {
    // Spread the bits again: the marks pick their shard and slot by the same hash, and the
    // filter's words and bits should not follow them.
    const uint64_t h = shared::hashing::Spread64(hash);
    // One bit in each 16-bit quarter of the word, from the high half (the words come from the
    // low one): four bits that are always distinct, without a loop.
    const uint64_t r = h >> 32;
    const uint64_t bits = (uint64_t{1} << (r & 15)) | (uint64_t{1} << (16 + ((r >> 4) & 15))) |
                          (uint64_t{1} << (32 + ((r >> 8) & 15))) |
                          (uint64_t{1} << (48 + ((r >> 12) & 15)));
    return {h, bits};
  }
  void PrefetchSpot(const Spot& s) const {
    if (!Armed()) return;
    const int n = active_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) __builtin_prefetch(wordAt(i, s.hash), 0, 3);
  }
  // AddHashed of the key whose hash gave `s`.
  bool AddSpot(const Spot& s) { return !Armed() || addAt(s); }

  // Starts loading the key's words into the cache, for an Add or a MayBeOnDisk soon after:
  // over a large keyspace they are rarely cached, and the misses would be taken under the
  // key's lock. Only reads, so it takes no line away from another core.
  void Prefetch(std::string_view key) const { PrefetchHashed(DirtyKeys::HashOf(key)); }
  void PrefetchHashed(size_t hash) const {
    if (Armed()) PrefetchSpot(SpotOf(hash));
  }

  bool MayBeOnDisk(std::string_view key) const {
    if (!Armed()) return true;
    const Spot p = SpotOf(DirtyKeys::HashOf(key));
    const int n = active_.load(std::memory_order_acquire);
    for (int i = n - 1; i >= 0; --i) {
      if (holds(i, p, std::memory_order_acquire)) return true;
    }
    return false;
  }

  // The stages keys go to now (0 before the first Arm), and the bytes they span.
  int StagesForTesting() const { return active_.load(std::memory_order_acquire); }
  size_t StageBytes() const;

  static constexpr int kFirstStageLog2Words = 18;  // 2^24 bits, 2 MiB
  static constexpr int kMaxStages = 5;
  // The room a stage has for keys: at this many bits per key, about 0.2% of the keys it never
  // held are taken for its own.
  static constexpr uint64_t kBitsPerKey = 24;

 private:
  struct alignas(64) Stage {
    std::atomic<uint64_t*> words{nullptr};
    uint64_t mask = 0;  // its word count minus 1
    uint64_t room = 0;  // the keys it takes before the next stage opens
    // Written by the Adds of new keys only, on a line of its own.
    alignas(64) std::atomic<uint64_t> keys{0};
  };

  uint64_t* wordAt(int stage, uint64_t hash) const {
    const Stage& s = stages_[stage];
    return s.words.load(std::memory_order_relaxed) + (hash & s.mask);
  }
  bool holds(int stage, const Spot& p, std::memory_order order) const {
    std::atomic_ref<uint64_t> w(*wordAt(stage, p.hash));
    return (w.load(order) & p.bits) == p.bits;
  }

  bool addAt(const Spot& s) {
    const int n = active_.load(std::memory_order_seq_cst);
    if (n == 0) return true;
    const int last = n - 1;
    // Read first: a key written again (a hot key) leaves its lines shared between cores, and a
    // key of an earlier stage stays there.
    for (int i = last; i >= 0; --i) {
      if (holds(i, s, std::memory_order_relaxed)) return true;
    }
    std::atomic_ref<uint64_t> w(*wordAt(last, s.hash));
    if ((w.fetch_or(s.bits, std::memory_order_seq_cst) & s.bits) == s.bits) return true;
    // New to the last stage. An Add of the same key running at the same time may have placed
    // it in another stage (one that opened meanwhile, or the one before for an Add that saw
    // fewer stages): each of the two looks at the other's stage after its own write, so one at
    // least sees the other's bits.
    const int m = active_.load(std::memory_order_seq_cst);
    for (int i = 0; i < m; ++i) {
      if (i != last && holds(i, s, std::memory_order_seq_cst)) return true;
    }
    // The key that fills the stage asks for the next one, and so does every 64th new key past
    // its room: the first one's thread may be held off its core while the others go on adding,
    // and the stage would fill far past its room (its false positives with it) until it came
    // back. (Every 64th, not every one: without memory for the next stage, each asks again.)
    Stage& st = stages_[last];
    const uint64_t keys = st.keys.fetch_add(1, std::memory_order_relaxed) + 1;
    if (keys >= st.room && (keys - st.room) % 64 == 0 &&
        active_.load(std::memory_order_relaxed) == n) {
      grow(last);
    }
    return false;
  }
  // Opens the stage after `full` when it is still the last one and another may open.
  void grow(int full);

  const int first_log2_words_;
  alignas(64) std::atomic<bool> armed_{false};
  std::atomic<int> active_{0};
  Stage stages_[kMaxStages];
  std::mutex grow_mu_;
};

}  // namespace kv::engine
