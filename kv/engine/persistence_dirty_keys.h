// DirtyKeys holds the mark of every key whose last queued update may not have reached the disk:
// the update's sequence and whether it deletes the key. A key written again keeps its slot and
// only has its mark overwritten, so a hot key costs no allocation per write; marks whose update
// is written are dropped when met or by Purge.
//
// Each writer thread marks in its own stripe of shards (flat hash maps, each behind a short spin
// lock): a mark is set under its key's lock, and a hot key written from many threads in turn
// would otherwise hand the shard's lock and its slot from core to core inside that lock. A key
// may so hold marks in several stripes; its mark is the newest of them. Looking a mark up (a
// load from disk, a direct disk read) visits every stripe, which is rare next to setting one.
// Every method may be called from any thread.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/shared/sync/locks/thread_stripe.h"
#include "kv/shared/sync/spin_mutex.h"

namespace kv::engine {

// The mark of a key whose last queued update has not reached the disk.
struct Dirty {
  uint64_t sequence = 0;
  bool deleted = false;
};

class DirtyKeys {
 public:
  // With `written` (the sequence up to which updates have reached the disk), a shard that has
  // doubled since its last purge drops its written marks as it takes a new key: a key written
  // from several threads leaves a mark in each of their stripes, and the marks then stay bounded
  // by the unwritten ones rather than growing until the next Purge.
  explicit DirtyKeys(const std::atomic<uint64_t>* written = nullptr) : written_(written) {}
  DirtyKeys(const DirtyKeys&) = delete;
  DirtyKeys& operator=(const DirtyKeys&) = delete;

  // Sets the key's mark in the calling thread's stripe unless that holds a newer one (writers of
  // one key may race: eviction and purges beside a command); the newest mark wins whichever
  // stores last, here or in another stripe.
  void Mark(std::string_view key, uint64_t seq, bool deleted) {
    Shard& s = stripes_[ownStripe()].shards[shardIndex(key)];
    shared::sync::SpinMutexLock l(s.mu);
    // One probe of the map: a new key is placed where the lookup ended.
    bool fresh = false;
    auto it = s.marks.lazy_emplace(key, [&](const Marks::constructor& make) {
      fresh = true;
      make(std::string(key), Dirty{seq, deleted});
    });
    if (fresh) {
      if (written_ != nullptr && s.marks.size() >= s.purge_at) {
        const uint64_t w = written_->load(std::memory_order_acquire);
        absl::erase_if(s.marks, [w](const auto& kv) { return kv.second.sequence <= w; });
        s.purge_at = std::max(kPurgeFloor, 2 * s.marks.size());
      }
      s.size.store(s.marks.size(), std::memory_order_relaxed);
      return;
    }
    if (it->second.sequence <= seq) it->second = Dirty{seq, deleted};
  }

  // The key's newest mark.
  std::optional<Dirty> Find(std::string_view key) const {
    const size_t shard = shardIndex(key);
    std::optional<Dirty> newest;
    for (const Stripe& stripe : stripes_) {
      const Shard& s = stripe.shards[shard];
      // Most reads find no marks at all (a keyspace at rest).
      if (s.size.load(std::memory_order_relaxed) == 0) continue;
      shared::sync::SpinMutexLock l(s.mu);
      auto it = s.marks.find(key);
      if (it != s.marks.end() && (!newest || newest->sequence < it->second.sequence)) {
        newest = it->second;
      }
    }
    return newest;
  }

  // Drops the key's marks of a sequence up to `seq` (written ones: a newer mark stays).
  void DropIf(std::string_view key, uint64_t seq) {
    const size_t shard = shardIndex(key);
    for (Stripe& stripe : stripes_) {
      Shard& s = stripe.shards[shard];
      if (s.size.load(std::memory_order_relaxed) == 0) continue;
      shared::sync::SpinMutexLock l(s.mu);
      auto it = s.marks.find(key);
      if (it == s.marks.end() || it->second.sequence > seq) continue;
      s.marks.erase(it);
      s.size.store(s.marks.size(), std::memory_order_relaxed);
    }
  }

  // Drops every mark of a sequence up to `written`, and gives the memory of a map that emptied
  // back.
  void Purge(uint64_t written) {
    forEachShard([written](Shard& s) {
      if (s.size.load(std::memory_order_relaxed) == 0) return;
      shared::sync::SpinMutexLock l(s.mu);
      absl::erase_if(s.marks, [written](const auto& kv) { return kv.second.sequence <= written; });
      if (s.marks.size() * 4 < s.marks.capacity()) s.marks.rehash(0);
      s.purge_at = std::max(kPurgeFloor, 2 * s.marks.size());
      s.size.store(s.marks.size(), std::memory_order_relaxed);
    });
  }

  // The marks held (a key marked from several threads may count more than once).
  size_t Size() const {
    size_t n = 0;
    for (const Stripe& stripe : stripes_) {
      for (const Shard& s : stripe.shards) n += s.size.load(std::memory_order_relaxed);
    }
    return n;
  }

  void Clear() {
    forEachShard([](Shard& s) {
      shared::sync::SpinMutexLock l(s.mu);
      Marks().swap(s.marks);
      s.purge_at = kPurgeFloor;
      s.size.store(0, std::memory_order_relaxed);
    });
  }

 private:
  static constexpr size_t kStripes = 64;
  static constexpr size_t kShards = 4;
  static constexpr size_t kPurgeFloor = 256;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return absl::Hash<std::string_view>{}(k); }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  using Marks = absl::flat_hash_map<std::string, Dirty, KeyHash, KeyEq>;
  struct alignas(64) Shard {
    mutable shared::sync::SpinMutex mu;
    std::atomic<size_t> size{0};
    Marks marks;
    // The size at which Mark drops the written marks next.
    size_t purge_at = kPurgeFloor;
  };
  struct Stripe {
    std::array<Shard, kShards> shards;
  };
  static size_t ownStripe() { return shared::sync::locks::ThreadStripe() % kStripes; }
  // The top bits of the hash pick the shard: the maps inside use the low ones.
  static size_t shardIndex(std::string_view key) {
    return static_cast<size_t>(absl::Hash<std::string_view>{}(key) >> 57) % kShards;
  }
  template <typename F>
  void forEachShard(F f) {
    for (Stripe& stripe : stripes_) {
      for (Shard& s : stripe.shards) f(s);
    }
  }
  const std::atomic<uint64_t>* const written_;
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace kv::engine
