// DirtyKeys holds the mark of every key whose last queued update may not have reached the disk:
// the update's sequence and whether it deletes the key. A key written again keeps its one slot
// and only has its mark overwritten, so a hot key costs no allocation per write; marks whose
// update is written are dropped when met or by Purge.
//
// The marks live in shards of flat hash maps, each behind its own short spin lock, so writers of
// different keys rarely meet. Every method may be called from any thread.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/shared/sync/spin_mutex.h"

namespace kv::engine {

// The mark of a key whose last queued update has not reached the disk.
struct Dirty {
  uint64_t sequence = 0;
  bool deleted = false;
};

class DirtyKeys {
 public:
  DirtyKeys() = default;
  DirtyKeys(const DirtyKeys&) = delete;
  DirtyKeys& operator=(const DirtyKeys&) = delete;

  // Sets the key's mark unless it holds a newer one (writers of one key may race: eviction and
  // purges beside a command), so that the newest mark wins whichever stores last.
  void Mark(std::string_view key, uint64_t seq, bool deleted) {
    Shard& s = shardOf(key);
    shared::sync::SpinMutexLock l(s.mu);
    // One probe of the map: a new key is placed where the lookup ended.
    bool fresh = false;
    auto it = s.marks.lazy_emplace(key, [&](const Marks::constructor& make) {
      fresh = true;
      make(std::string(key), Dirty{seq, deleted});
    });
    if (fresh) {
      s.size.store(s.marks.size(), std::memory_order_relaxed);
      return;
    }
    if (it->second.sequence <= seq) it->second = Dirty{seq, deleted};
  }

  std::optional<Dirty> Find(std::string_view key) const {
    const Shard& s = shardOf(key);
    // Most reads find no marks at all (a keyspace at rest).
    if (s.size.load(std::memory_order_relaxed) == 0) return std::nullopt;
    shared::sync::SpinMutexLock l(s.mu);
    auto it = s.marks.find(key);
    if (it == s.marks.end()) return std::nullopt;
    return it->second;
  }

  // Drops the key's mark if it is still the one of `seq`.
  void DropIf(std::string_view key, uint64_t seq) {
    Shard& s = shardOf(key);
    shared::sync::SpinMutexLock l(s.mu);
    auto it = s.marks.find(key);
    if (it == s.marks.end() || it->second.sequence != seq) return;
    s.marks.erase(it);
    s.size.store(s.marks.size(), std::memory_order_relaxed);
  }

  // Drops every mark of a sequence up to `written`, and gives the memory of a map that emptied
  // back.
  void Purge(uint64_t written) {
    for (Shard& s : shards_) {
      if (s.size.load(std::memory_order_relaxed) == 0) continue;
      shared::sync::SpinMutexLock l(s.mu);
      absl::erase_if(s.marks, [written](const auto& kv) { return kv.second.sequence <= written; });
      if (s.marks.size() * 4 < s.marks.capacity()) s.marks.rehash(0);
      s.size.store(s.marks.size(), std::memory_order_relaxed);
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) n += s.size.load(std::memory_order_relaxed);
    return n;
  }

  void Clear() {
    for (Shard& s : shards_) {
      shared::sync::SpinMutexLock l(s.mu);
      Marks().swap(s.marks);
      s.size.store(0, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr size_t kShards = 128;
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
  };
  // The top bits of the hash pick the shard: the maps inside use the low ones.
  static size_t shardIndex(std::string_view key) {
    return static_cast<size_t>(absl::Hash<std::string_view>{}(key) >> 57) % kShards;
  }
  Shard& shardOf(std::string_view key) { return shards_[shardIndex(key)]; }
  const Shard& shardOf(std::string_view key) const { return shards_[shardIndex(key)]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace kv::engine
