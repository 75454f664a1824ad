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
// Given the counter its updates are numbered from, a hot key marked a few times more in its
// place has its mark opened: it stands for every sequence numbered so far, and a reader takes
// the counter's value as its sequence. The open mark is also copied into a line of its own that
// only changes when the shard's hot key does, and a writer that finds its key there with the
// same delete flag returns without taking the lock or writing any line but the counter's, which
// its numbering has just written: a hot key costs its writers no line beyond their own. A reader of an open mark may wait a little longer
// than the key's own update needs (for what was numbered beside it), never less. A drop, a
// purge, a write with the other delete flag or a new hot key first closes the open mark at the
// counter's value, read after the close is seen by writers.
//
// Every method may be called from any thread. A writer marks a key while holding the key's lock
// after numbering its update, so its mark is the key's newest.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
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
  // Without a counter every mark keeps its own sequence.
  explicit DirtyKeys(std::atomic<uint64_t>* numbered = nullptr) : numbered_(numbered) {}
  DirtyKeys(const DirtyKeys&) = delete;
  DirtyKeys& operator=(const DirtyKeys&) = delete;

  // Sets the key's mark unless it holds a newer one, so that the newest mark wins whichever
  // stores last. With a counter, the mark set is always the newest (its writer holds the key's
  // lock and numbered its update after every other of the key): it gives the key its delete
  // flag, and keeps the higher of the two sequences, since a closed open mark may stand for
  // more than the key's own updates.
  void Mark(std::string_view key, uint64_t seq, bool deleted) {
    const Probe p{key, hashOf(key)};
    Shard& s = shards_[shardIndex(p.hash)];
    if (openHolds(s.open, key, deleted)) return;
    const uint64_t mark = packed(seq, deleted);
    shared::sync::SpinMutexLock l(s.mu);
    if (s.hot && s.hot_key.view() == key) {
      if (s.hot_open) {
        if (s.hot_mark == static_cast<uint64_t>(deleted)) return;
        // The other flag: the writer's update is the newest, and stands for what the open mark
        // stood for.
        const uint64_t upto = close(s);
        s.hot_mark = packed(std::max(upto, seq), deleted);
        open(s);
      } else {
        s.hot_mark = merged(s.hot_mark, mark);
        if (++s.hot_runs >= kOpenAfter) open(s);
      }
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
    it->second = merged(it->second, mark);
    // The second mark in a row of a short key makes it the shard's hot key: its mark moves
    // beside the lock, and the one there before goes back into its slot.
    if (again && key.size() <= MarkKey::kInline) {
      const uint64_t current = it->second;
      writeBack(s);
      s.hot_key = MarkKey(key);
      s.hot_mark = current;
      s.hot = true;
      s.hot_runs = 0;
    }
  }

  // Starts loading what a Mark of the key will touch (its shard's lock and the map's slots for
  // it), for a writer about to take the key's lock: over many keys these lines are rarely
  // cached, and the misses would otherwise be taken under that lock. Only a hint: a shard in
  // use is passed over, and nothing is changed.
  void Prefetch(std::string_view key) const {
    const Probe p{key, hashOf(key)};
    const Shard& s = shards_[shardIndex(p.hash)];
    // An open hot key needs nothing, and its writers keep the lock's line.
    if (openHas(s.open, key)) return;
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
      // Every update of the key numbered before this read is within the counter's value.
      mark = s.hot_open ? packed(numbered_->load(std::memory_order_seq_cst), s.hot_mark != 0)
                        : s.hot_mark;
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
      // An open mark found written drops only if nothing was numbered since it was read.
      if (s.hot_open) close(s);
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
      if (s.hot_open) close(s);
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
  // The mark a key keeps when `mark` is set over `have` (Mark).
  uint64_t merged(uint64_t have, uint64_t mark) const {
    if (numbered_ == nullptr) return have >> 1 <= mark >> 1 ? mark : have;
    return packed(std::max(have >> 1, mark >> 1), (mark & 1) != 0);
  }
  // The sequence shifted up one bit, the delete flag in the lowest.
  static uint64_t packed(uint64_t seq, bool deleted) {
    return (seq << 1) | static_cast<uint64_t>(deleted);
  }
  using Marks = absl::flat_hash_map<MarkKey, uint64_t, KeyHash, KeyEq>;
  // The open hot key as its writers read it without the lock: the state (a version, bumped on
  // every change, the key's size, whether a key is open and its delete flag) and the key's bytes.
  // Changed under the shard's lock as a sequence lock: the state is closed first and stored open
  // last.
  struct OpenLine {
    std::atomic<uint64_t> state{0};
    std::array<std::atomic<uint64_t>, 4> words{};
  };
  static constexpr uint64_t kOpenBit = 2;
  // The marks of a hot key in its place before its mark opens: a key written a few times in a
  // row keeps its own sequences.
  static constexpr uint16_t kOpenAfter = 4;
  static_assert(MarkKey::kInline <= 4 * sizeof(uint64_t));
  static std::array<uint64_t, 4> wordsOf(std::string_view key) {
    std::array<uint64_t, 4> w{};
    std::memcpy(w.data(), key.data(), key.size());
    return w;
  }
  static bool openHas(const OpenLine& line, std::string_view key, uint64_t st) {
    if ((st & kOpenBit) == 0 || ((st >> 2) & 63) != key.size()) return false;
    const std::array<uint64_t, 4> w = wordsOf(key);
    for (size_t i = 0; i < w.size(); ++i) {
      if (line.words[i].load(std::memory_order_acquire) != w[i]) return false;
    }
    return true;
  }
  bool openHas(const OpenLine& line, std::string_view key) const {
    if (numbered_ == nullptr || key.size() > MarkKey::kInline) return false;
    return openHas(line, key, line.state.load(std::memory_order_acquire));
  }
  // Whether the key's open mark already stands for the caller's update (numbered before this
  // call) with its delete flag. A key's bytes read from a change under way come with its closed
  // state (the bytes are stored after it, with release), so the state's second reading differs.
  // The step on the counter (whose line the caller's numbering has just taken) puts that
  // numbering before the second reading in one order with the close: a close the reading does
  // not see reads the counter after it.
  bool openHolds(const OpenLine& line, std::string_view key, bool deleted) const {
    if (numbered_ == nullptr || key.size() > MarkKey::kInline) return false;
    const uint64_t st = line.state.load(std::memory_order_acquire);
    if ((st & 1) != static_cast<uint64_t>(deleted) || !openHas(line, key, st)) return false;
    numbered_->fetch_add(0, std::memory_order_seq_cst);
    return line.state.load(std::memory_order_seq_cst) == st;
  }
  // The first cache line is the open hot key's, read by its writers and changed only with the
  // shard's hot key. The second holds all a closed hot key's write touches: the lock, the hot
  // mark and its key. The map's header starts the third line.
  struct alignas(64) Shard {
    OpenLine open;
    alignas(64) mutable shared::sync::SpinMutex mu;
    // Whether hot_key holds the shard's hot key; its slot in the map then holds an older mark.
    bool hot = false;
    // Whether the hot key's mark is open: hot_mark then holds its delete flag alone.
    bool hot_open = false;
    // The hot key's marks since it took the place, up to kOpenAfter.
    uint16_t hot_runs = 0;
    std::atomic<size_t> size{0};
    // The hash of the key marked last through the map.
    size_t last_hash = 0;
    uint64_t hot_mark = 0;
    MarkKey hot_key{std::string_view()};
    alignas(64) Marks marks;
  };
  // The lines' fields fit in them: the map's header fills the third line alone.
  static_assert(sizeof(Shard) == 192);
  // Opens the hot key's mark (with a counter to read). Called with the shard's lock held.
  void open(Shard& s) const {
    if (numbered_ == nullptr) return;
    const uint64_t deleted = s.hot_mark & 1;
    s.hot_mark = deleted;
    s.hot_open = true;
    const std::string_view key = s.hot_key.view();
    const uint64_t version = (s.open.state.load(std::memory_order_relaxed) >> 8) + 1;
    s.open.state.store(version << 8, std::memory_order_relaxed);
    const std::array<uint64_t, 4> w = wordsOf(key);
    for (size_t i = 0; i < w.size(); ++i) s.open.words[i].store(w[i], std::memory_order_release);
    s.open.state.store(((version + 1) << 8) | (key.size() << 2) | kOpenBit | deleted,
                       std::memory_order_release);
  }
  // Closes an open hot mark: it becomes the counter's value, read once no writer can take the
  // open mark for its own any more. Returns that value. Called with the shard's lock held.
  uint64_t close(Shard& s) const {
    const uint64_t version = (s.open.state.load(std::memory_order_relaxed) >> 8) + 1;
    s.open.state.store(version << 8, std::memory_order_seq_cst);
    const uint64_t upto = numbered_->load(std::memory_order_seq_cst);
    s.hot_mark = packed(upto, s.hot_mark != 0);
    s.hot_open = false;
    return upto;
  }
  // Puts the hot key's mark back into its slot (where an older one of it stays meanwhile), so
  // that the map alone holds every mark. Called with the shard's lock held.
  void writeBack(Shard& s) const {
    if (!s.hot) return;
    if (s.hot_open) close(s);
    s.hot = false;
    const Probe p{s.hot_key.view(), hashOf(s.hot_key.view())};
    auto it = s.marks.lazy_emplace(
        p, [&](const Marks::constructor& make) { make(MarkKey(p.key), s.hot_mark); });
    it->second = merged(it->second, s.hot_mark);
    s.size.store(s.marks.size(), std::memory_order_relaxed);
  }
  // The top bits of the hash pick the shard: the maps inside use the low ones.
  static size_t shardIndex(size_t hash) { return static_cast<size_t>(hash >> 57) % kShards; }
  // The counter updates are numbered from; null: no mark is open.
  std::atomic<uint64_t>* numbered_;
  std::array<Shard, kShards> shards_;
};

}  // namespace kv::engine
