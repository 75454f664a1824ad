// DirtyKeys holds the mark of every key whose last queued update may not have reached the disk:
// the update's sequence and whether it deletes the key. A key written again keeps its one slot
// and only has its mark overwritten, so a hot key costs no allocation per write; marks whose
// update is written are dropped when met or by Purge.
//
// The marks live in shards of flat hash maps, each behind its own short spin lock, so writers of
// different keys rarely meet. A key's hash is computed once per call and serves both the shard
// and the map inside it. Keys of up to MarkKey::kInline bytes (most keys) are kept inside the
// map's slots: marking a new key allocates nothing, comparing keys reads no other memory, and
// the purge on the persistence loop frees nothing that a writer's thread allocated.
//
// A key marked twice in a row in its shard (a hot key) keeps its mark beside the shard's lock,
// in the lock's own cache line, until another key takes that place or the mark is read out by a
// drop or a purge: each further write of it touches that one line, where the map would have
// handed the writers its header, control bytes and slot as well, all under the key's lock.
//
// Every method may be called from any thread.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// A key as the marks keep it: up to kInline bytes in place, longer ones in memory of their own
// (its address then sits where the bytes would). A moved-from key is empty.
class MarkKey {
 public:
  static constexpr size_t kInline = 28;

  explicit MarkKey(std::string_view k) : size_(static_cast<uint32_t>(k.size())) {
    if (size_ <= kInline) {
      if (size_ != 0) std::memcpy(bytes_, k.data(), size_);
    } else {
      char* out = std::allocator<char>().allocate(size_);
      std::memcpy(out, k.data(), size_);
      std::memcpy(bytes_, &out, sizeof(out));
    }
  }
  MarkKey(MarkKey&& o) noexcept : size_(o.size_) {
    std::memcpy(bytes_, o.bytes_, kInline);
    o.size_ = 0;
  }
  MarkKey& operator=(MarkKey&& o) noexcept {
    if (this != &o) {
      release();
      size_ = o.size_;
      std::memcpy(bytes_, o.bytes_, kInline);
      o.size_ = 0;
    }
    return *this;
  }
  // The map's slot moves need a copy to exist; they move.
  MarkKey(const MarkKey& o) : MarkKey(o.view()) {}
  MarkKey& operator=(const MarkKey& o) {
    if (this != &o) *this = MarkKey(o.view());
    return *this;
  }
  ~MarkKey() { release(); }

  std::string_view view() const { return {size_ <= kInline ? bytes_ : outside(), size_}; }

 private:
  const char* outside() const {
    char* out;
    std::memcpy(&out, bytes_, sizeof(out));
    return out;
  }
  void release() {
    if (size_ > kInline) std::allocator<char>().deallocate(const_cast<char*>(outside()), size_);
    size_ = 0;
  }
  alignas(8) char bytes_[kInline];
  uint32_t size_;
};
static_assert(sizeof(MarkKey) == 32);

class DirtyKeys {
 public:
  DirtyKeys() = default;
  DirtyKeys(const DirtyKeys&) = delete;
  DirtyKeys& operator=(const DirtyKeys&) = delete;

  // Sets the key's mark unless it holds a newer one (writers of one key may race: eviction and
  // purges beside a command), so that the newest mark wins whichever stores last.
  void Mark(std::string_view key, uint64_t seq, bool deleted) {
    const Probe p{key, hashOf(key)};
    Shard& s = shards_[shardIndex(p.hash)];
    const uint64_t mark = packed(seq, deleted);
    shared::sync::SpinMutexLock l(s.mu);
    if (s.hot && s.hot_key.view() == key) {
      if (s.hot_mark >> 1 <= seq) s.hot_mark = mark;
      return;
    }
    const bool again = s.last_hash == p.hash;
    s.last_hash = p.hash;
    // One probe of the map: a new key is placed where the lookup ended.
    bool fresh = false;
    auto it = s.marks.lazy_emplace(p, [&](const Marks::constructor& make) {
      fresh = true;
      make(MarkKey(key), mark);
    });
    if (fresh) {
      s.size.store(s.marks.size(), std::memory_order_relaxed);
      return;
    }
    if (it->second >> 1 <= seq) it->second = mark;
    // The second mark in a row of a short key makes it the shard's hot key: its mark moves
    // beside the lock, and the one there before goes back into its slot.
    if (again && key.size() <= MarkKey::kInline) {
      const uint64_t current = it->second;
      writeBack(s);
      s.hot_key = MarkKey(key);
      s.hot_mark = current;
      s.hot = true;
    }
  }

  // Starts loading what a Mark of the key will touch (its shard's lock and the map's slots for
  // it), for a writer about to take the key's lock: over many keys these lines are rarely
  // cached, and the misses would otherwise be taken under that lock. Only a hint: a shard in
  // use is passed over, and nothing is changed.
  void Prefetch(std::string_view key) const {
    const Probe p{key, hashOf(key)};
    const Shard& s = shards_[shardIndex(p.hash)];
    if (!s.mu.try_lock()) return;
    if (!s.hot || s.hot_key.view() != key) s.marks.prefetch(p);
    s.mu.unlock();
  }

  std::optional<Dirty> Find(std::string_view key) const {
    const Probe p{key, hashOf(key)};
    const Shard& s = shards_[shardIndex(p.hash)];
    // Most reads find no marks at all (a keyspace at rest).
    if (s.size.load(std::memory_order_relaxed) == 0) return std::nullopt;
    shared::sync::SpinMutexLock l(s.mu);
    uint64_t mark;
    if (s.hot && s.hot_key.view() == key) {
      mark = s.hot_mark;
    } else {
      auto it = s.marks.find(p);
      if (it == s.marks.end()) return std::nullopt;
      mark = it->second;
    }
    return Dirty{mark >> 1, (mark & 1) != 0};
  }

  // Drops the key's mark if it is still the one of `seq`.
  void DropIf(std::string_view key, uint64_t seq) {
    const Probe p{key, hashOf(key)};
    Shard& s = shards_[shardIndex(p.hash)];
    shared::sync::SpinMutexLock l(s.mu);
    if (s.hot && s.hot_key.view() == key) {
      if (s.hot_mark >> 1 != seq) return;
      writeBack(s);
    }
    auto it = s.marks.find(p);
    if (it == s.marks.end() || it->second >> 1 != seq) return;
    s.marks.erase(it);
    s.size.store(s.marks.size(), std::memory_order_relaxed);
  }

  // Drops every mark of a sequence up to `written`, and gives the memory of a map that emptied
  // back.
  void Purge(uint64_t written) {
    for (Shard& s : shards_) {
      if (s.size.load(std::memory_order_relaxed) == 0) continue;
      shared::sync::SpinMutexLock l(s.mu);
      writeBack(s);
      absl::erase_if(s.marks, [written](const auto& kv) { return kv.second >> 1 <= written; });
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
      s.hot = false;
      s.last_hash = 0;
      s.size.store(0, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr size_t kShards = 128;
  // A key looked up with its hash, computed once for the shard and the map.
  struct Probe {
    std::string_view key;
    size_t hash;
  };
  static size_t hashOf(std::string_view key) { return absl::Hash<std::string_view>{}(key); }
  static std::string_view viewOf(std::string_view k) { return k; }
  static std::string_view viewOf(const MarkKey& k) { return k.view(); }
  static std::string_view viewOf(const Probe& p) { return p.key; }
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Probe& p) const { return p.hash; }
    size_t operator()(const MarkKey& k) const { return hashOf(k.view()); }
    size_t operator()(std::string_view k) const { return hashOf(k); }
  };
  struct KeyEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return viewOf(a) == viewOf(b);
    }
  };
  // The sequence shifted up one bit, the delete flag in the lowest.
  static uint64_t packed(uint64_t seq, bool deleted) {
    return (seq << 1) | static_cast<uint64_t>(deleted);
  }
  using Marks = absl::flat_hash_map<MarkKey, uint64_t, KeyHash, KeyEq>;
  // The first cache line holds all a hot key's write touches: the lock, the hot mark and its
  // key. The map's header starts the next line.
  struct alignas(64) Shard {
    mutable shared::sync::SpinMutex mu;
    // Whether hot_key holds the shard's hot key; its slot in the map then holds an older mark.
    bool hot = false;
    std::atomic<size_t> size{0};
    // The hash of the key marked last through the map.
    size_t last_hash = 0;
    uint64_t hot_mark = 0;
    MarkKey hot_key{std::string_view()};
    alignas(64) Marks marks;
  };
  // The first line's fields fit in it: the map's header fills the second line alone.
  static_assert(sizeof(Shard) == 128);
  // Puts the hot key's mark back into its slot (where an older one of it stays meanwhile), so
  // that the map alone holds every mark. Called with the shard's lock held.
  static void writeBack(Shard& s) {
    if (!s.hot) return;
    s.hot = false;
    const Probe p{s.hot_key.view(), hashOf(s.hot_key.view())};
    auto it = s.marks.lazy_emplace(
        p, [&](const Marks::constructor& make) { make(MarkKey(p.key), s.hot_mark); });
    if (it->second >> 1 <= s.hot_mark >> 1) it->second = s.hot_mark;
    s.size.store(s.marks.size(), std::memory_order_relaxed);
  }
  // The top bits of the hash pick the shard: the maps inside use the low ones.
  static size_t shardIndex(size_t hash) { return static_cast<size_t>(hash >> 57) % kShards; }
  std::array<Shard, kShards> shards_;
};

}  // namespace kv::engine
