// DirtyKeys holds the mark of every key whose last queued update may not have reached the disk:
// the update's sequence and whether it deletes the key. A key written again keeps its one slot
// and only has its mark overwritten, so a hot key costs no allocation per write; marks whose
// update is written are dropped when met or by Purge.
//
// The marks live in shards of open-addressing tables, each behind its own short spin lock, so
// writers of different keys rarely meet. A key's hash is computed once per call and serves both the
// shard and the map inside it. Keys of up to MarkKey::kInline bytes (most keys) are kept inside the
// map's slots: marking a new key allocates nothing, comparing keys reads no other memory, and
// the purge on the persistence loop frees nothing that a writer's thread allocated.
//
// A key marked twice in a row in its shard (a hot key) keeps its mark beside the shard's lock,
// in the lock's own cache line, until another key takes that place or the mark is read out by a
// drop or a purge: each further write of it touches that one line, where the map would have
// handed the writers its header, control bytes and slot as well, all under the key's lock.
//
// A key marked twice in a row of all marks (one key every writer is writing) keeps its mark in
// the front line instead, beside the last sequence numbered (Sequence): the writer has just
// numbered its step there, so marking the key touches no other line at all. A key's mark in the
// front line is its newest; its shard keeps an older one meanwhile (so the count stays exact),
// and readers take the newer of the two. A write of the front key that goes to its shard all
// the same (it saw the front line change hands) is still found, by that rule.
//
// Every method may be called from any thread.
#pragma once

#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/prefetch.h"
#include "kv/shared/sync/spin_mutex.h"

namespace kv::engine {

// Whether two keys are equal. Keys of 8 to 32 bytes (nearly all) are compared a word at a time
// in line, the last word first, where keys of one family (a prefix and a number) differ: the
// marks and the queue compare keys on every write, and a call of memcmp for each cost more than
// the comparison.
inline bool SameKeyBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 32) return a == b;
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof(w));
    return w;
  };
  // The words at both ends, and past 16 bytes the ones between them, cover every byte (they
  // overlap where the size is not a multiple of 8).
  if (word(a.data() + n - 8) != word(b.data() + n - 8) || word(a.data()) != word(b.data())) {
    return false;
  }
  if (n > 16 && word(a.data() + 8) != word(b.data() + 8)) return false;
  if (n > 24 && word(a.data() + 16) != word(b.data() + 16)) return false;
  return true;
}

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

  explicit MarkKey(std::string_view k) { store(k); }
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
  MarkKey(const MarkKey&) = delete;
  MarkKey& operator=(const MarkKey&) = delete;
  ~MarkKey() { release(); }

  // Holds `k` from now on (in place: no key is made and moved in).
  void assign(std::string_view k) {
    release();
    store(k);
  }

  std::string_view view() const { return {size_ <= kInline ? bytes_ : outside(), size_}; }

 private:
  const char* outside() const {
    char* out;
    std::memcpy(&out, bytes_, sizeof(out));
    return out;
  }
  // Takes `k` into a key that holds nothing.
  void store(std::string_view k) {
    size_ = static_cast<uint32_t>(k.size());
    if (size_ <= kInline) {
      if (size_ != 0) std::memcpy(bytes_, k.data(), size_);
    } else {
      char* out = std::allocator<char>().allocate(size_);
      std::memcpy(out, k.data(), size_);
      std::memcpy(bytes_, &out, sizeof(out));
    }
  }
  void release() {
    if (size_ > kInline) std::allocator<char>().deallocate(const_cast<char*>(outside()), size_);
    size_ = 0;
  }
  alignas(8) char bytes_[kInline] = {};
  uint32_t size_;
};
static_assert(sizeof(MarkKey) == 32);

// The marks of one shard: an open-addressing table probed linearly, each slot holding the key's
// hash (with its lowest bit set, so that 0 says empty), its mark and the key. A removal shifts
// the slots after it back (no tombstones), so a lookup never walks past what removals left. A
// slot found by its stored hash needs one key comparison; growing moves keys without hashing them.
class MarkTable {
 public:
  struct Slot {
    size_t hash = 0;
    uint64_t mark = 0;
    MarkKey key{std::string_view()};
  };

  MarkTable() = default;
  MarkTable(const MarkTable&) = delete;
  MarkTable& operator=(const MarkTable&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return mask_ == 0 ? 0 : mask_ + 1; }

  Slot* find(std::string_view key, size_t hash) {
    if (size_ == 0) return nullptr;
    const size_t h = stored(hash);
    for (size_t i = home(h);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.hash == 0) return nullptr;
      if (s.hash == h && SameKeyBytes(s.key.view(), key)) return &s;
    }
  }
  const Slot* find(std::string_view key, size_t hash) const {
    return const_cast<MarkTable*>(this)->find(key, hash);
  }

  // The key's slot, made with `mark` when the key had none (second: whether it was made).
  // Inlined into its callers: a mark of a new key spends much of its time in the call.
  [[gnu::always_inline]] std::pair<Slot*, bool> findOrInsert(std::string_view key, size_t hash,
                                                             uint64_t mark) {
    if ((size_ + 1) * 8 > capacity() * 5) grow();
    const size_t h = stored(hash);
    size_t i = home(h);
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.hash == 0) break;
      if (s.hash == h && SameKeyBytes(s.key.view(), key)) return {&s, false};
    }
    Slot& s = slots_[i];
    s.hash = h;
    s.mark = mark;
    s.key.assign(key);
    ++size_;
    return {&s, true};
  }

  void erase(Slot* s) { eraseAt(static_cast<size_t>(s - slots_.get())); }

  // Removes every slot `drop` says so of, in one pass.
  template <typename Pred>
  void eraseIf(Pred drop) {
    if (size_ == 0) return;
    // The pass starts after an empty slot (the load bound leaves some): no run of slots crosses
    // it, so a slot shifted back by a removal lands where the pass has yet to look.
    size_t start = 0;
    while (slots_[start].hash != 0) ++start;
    for (size_t n = 1; n <= mask_ + 1; ++n) {
      const size_t i = (start + n) & mask_;
      while (slots_[i].hash != 0 && drop(slots_[i].mark)) eraseAt(i);
    }
  }

  // Gives back room the marks no longer need: all of it when there are none.
  void shrink() {
    if (size_ == 0) {
      slots_.reset();
      mask_ = 0;
      publishPlace();
      return;
    }
    size_t cap = kMinCapacity;
    while (size_ * 8 > cap * 5) cap *= 2;
    if (cap < capacity()) rehashTo(cap);
  }

  void clear() {
    slots_.reset();
    mask_ = 0;
    size_ = 0;
    publishPlace();
  }

  // Starts loading the slot a lookup of the hash begins at. Needs no lock: it reads the
  // table's place from copies kept for it, which may be stale while another thread grows or
  // shrinks the table (a prefetch of a stale address is harmless: it never faults).
  void prefetch(size_t hash) const {
    // The header, which the mark reads (and a new key's writes) under the shard's lock.
    base::PrefetchForWrite(&slots_);
    const size_t mask = hint_mask_.load(std::memory_order_relaxed);
    if (mask == 0) return;
    const Slot* slot = hint_slots_.load(std::memory_order_relaxed) + ((stored(hash) >> 1) & mask);
    // A slot (48 bytes) crosses into a second line two times in three, and the probe reads the
    // key's size and bytes at its end: both lines.
    const char* at = reinterpret_cast<const char*>(slot);
    base::PrefetchForWrite(at);
    base::PrefetchForWrite(at + sizeof(Slot) - 1);
  }

 private:
  static constexpr size_t kMinCapacity = 16;
  static size_t stored(size_t hash) { return hash | 1; }
  // The low bits past the one forced set pick the slot (the shard is picked by the top ones).
  size_t home(size_t h) const { return (h >> 1) & mask_; }

  void grow() { rehashTo(capacity() == 0 ? kMinCapacity : capacity() * 2); }

  void rehashTo(size_t cap) {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const size_t old_cap = capacity();
    slots_ = std::make_unique<Slot[]>(cap);
    mask_ = cap - 1;
    publishPlace();
    for (size_t j = 0; j < old_cap; ++j) {
      Slot& o = old[j];
      if (o.hash == 0) continue;
      size_t i = home(o.hash);
      while (slots_[i].hash != 0) i = (i + 1) & mask_;
      slots_[i].hash = o.hash;
      slots_[i].mark = o.mark;
      slots_[i].key = std::move(o.key);
    }
  }

  // Empties slot `at` and shifts back the slots after it that may move closer to their home.
  void eraseAt(size_t at) {
    size_t hole = at;
    for (size_t j = (at + 1) & mask_; slots_[j].hash != 0; j = (j + 1) & mask_) {
      // A slot whose home lies after the hole (up to it) stays.
      if (((j - home(slots_[j].hash)) & mask_) < ((j - hole) & mask_)) continue;
      slots_[hole].hash = slots_[j].hash;
      slots_[hole].mark = slots_[j].mark;
      slots_[hole].key = std::move(slots_[j].key);
      hole = j;
    }
    slots_[hole].hash = 0;
    slots_[hole].mark = 0;
    slots_[hole].key = MarkKey(std::string_view());
    --size_;
  }

  // The copies prefetch reads without the owner's lock, set (under it) as the table moves.
  void publishPlace() {
    hint_slots_.store(slots_.get(), std::memory_order_relaxed);
    hint_mask_.store(mask_, std::memory_order_relaxed);
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  // On a line of their own: writers of other keys read them without the lock before every
  // mark (prefetch), and size_ changes with nearly every mark of a new key, so beside it they
  // would cost each of those readers a miss. They change only as the table moves.
  alignas(64) std::atomic<const Slot*> hint_slots_{nullptr};
  std::atomic<size_t> hint_mask_{0};

 public:
  // The line prefetch reads, for callers that fetch it ahead.
  const void* placeLine() const { return &hint_slots_; }
};

class DirtyKeys {
 public:
  DirtyKeys() = default;
  DirtyKeys(const DirtyKeys&) = delete;
  DirtyKeys& operator=(const DirtyKeys&) = delete;

  // Sets the key's mark unless it holds a newer one (writers of one key may race: eviction and
  // purges beside a command), so that the newest mark wins whichever stores last.
  void Mark(std::string_view key, uint64_t seq, bool deleted) {
    MarkHashed(key, HashOf(key), seq, deleted);
  }
  // Mark of a key whose HashOf the caller has already.
  void MarkHashed(std::string_view key, size_t hash, uint64_t seq, bool deleted) {
    const Probe p{key, hash};
    const uint64_t mark = packed(seq, deleted);
    // Read without the front's lock, in the line the caller has just numbered in: only a key
    // that is (or is becoming) the front key goes on to take it.
    const uint32_t tag = tagOf(p.hash);
    if (front_.hot_tag.load(std::memory_order_acquire) == tag ||
        front_.last_tag.load(std::memory_order_relaxed) == tag) {
      if (markFront(p, seq, mark)) return;
    } else {
      front_.last_tag.store(tag, std::memory_order_relaxed);
    }
    markShard(p, seq, mark);
  }

  // MarkHashed of a key that is not the last one a step marks (an MSET's keys before its last):
  // its shard takes the mark without a look at the front line, which the step's numbering has
  // just taken and every other writer's numbering takes next (under contention each look and
  // store there was another transfer of that line). Should the key be the front key, the
  // shard's mark is the newer one of its two, which readers take (Find), drops leave be
  // (DropIf) and the front line's write-back never overwrites (markShard).
  void MarkHashedInShard(std::string_view key, size_t hash, uint64_t seq, bool deleted) {
    markShard(Probe{key, hash}, seq, packed(seq, deleted));
  }

  // The hash marks are placed by (the disk key filter's too), for callers
  // that hash a key once for several uses (MarkHashed, PrefetchHashed).
  static size_t HashOf(std::string_view key) { return absl::Hash<std::string_view>{}(key); }

  // The last sequence numbered: the persistence queue's counter, kept in the front line.
  std::atomic<uint64_t>& Sequence() { return front_.seq; }

 private:
  // The key's mark in its shard (the map, or the shard's hot place).
  void markShard(const auto& p, uint64_t seq, uint64_t mark) {
    const std::string_view key = p.key;
    Shard& s = shards_[shardIndex(p.hash)];
    shared::sync::SpinMutexLock l(s.mu);
    if (s.hot && SameKeyBytes(s.hot_key.view(), key)) {
      if (s.hot_mark >> 1 <= seq) s.hot_mark = mark;
      return;
    }
    const bool again = s.last_hash == p.hash;
    s.last_hash = p.hash;
    // One probe of the table: a new key is placed where the lookup ended.
    auto [slot, fresh] = s.marks.findOrInsert(key, p.hash, mark);
    if (fresh) {
      s.size.store(s.marks.size(), std::memory_order_relaxed);
      return;
    }
    if (slot->mark >> 1 <= seq) slot->mark = mark;
    // The second mark in a row of a short key makes it the shard's hot key: its mark moves
    // beside the lock, and the one there before goes back into its slot.
    if (again && key.size() <= MarkKey::kInline) {
      const uint64_t current = slot->mark;
      writeBack(s);
      s.hot_key.assign(key);
      s.hot_mark = current;
      s.hot = true;
    }
  }

  // Marks the front key, or makes the key the front key when it was marked last too (the one
  // there before goes back to its shard). False: the key is neither, and goes to its shard.
  template <typename P>
  bool markFront(const P& p, uint64_t seq, uint64_t mark) {
    Front& f = front_;
    const uint32_t tag = tagOf(p.hash);
    shared::sync::SpinMutexLock l(f.mu);
    if (f.hot && SameKeyBytes(f.hot_key.view(), p.key)) {
      if (f.hot_mark >> 1 <= seq) f.hot_mark = mark;
      return true;
    }
    if (f.last_tag.load(std::memory_order_relaxed) != tag || p.key.size() > MarkKey::kInline) {
      f.last_tag.store(tag, std::memory_order_relaxed);
      return false;
    }
    // The second mark in a row: the shard gets this one too, so that it holds one of the key's
    // marks while the front line holds its newest.
    writeBackFront();
    markShard(p, seq, mark);
    f.hot_key.assign(p.key);
    f.hot_mark = mark;
    f.hot = true;
    f.hot_tag.store(tag, std::memory_order_release);
    return true;
  }

  // Puts the front key's mark into its shard (which holds an older one of it meanwhile), so
  // that the shards alone hold every mark. Called with the front's lock held.
  void writeBackFront() {
    Front& f = front_;
    if (!f.hot) return;
    // The shard gets the mark before the tag is cleared: a reader that finds the tag gone
    // (acquire, against this release) finds the mark in the shard.
    const Probe p{f.hot_key.view(), HashOf(f.hot_key.view())};
    markShard(p, f.hot_mark >> 1, f.hot_mark);
    f.hot = false;
    f.hot_tag.store(0, std::memory_order_release);
  }

 public:
  // Starts loading what a Mark of the key will touch (its shard's lock and the map's slots for
  // it), for a writer about to take the key's lock: over many keys these lines are rarely
  // cached, and the misses would otherwise be taken under that lock. Only a hint: nothing is
  // changed, and no lock is waited for.
  void Prefetch(std::string_view key) const { PrefetchHashed(HashOf(key)); }
  void PrefetchHashed(size_t hash) const {
    const Shard& s = shards_[shardIndex(hash)];
    // No lock is taken (an atomic step on the shard's line would wait for the line and hand it
    // away from the shard's writers): the lock's line is fetched for writing, the slot from the
    // table's published place.
    base::PrefetchForWrite(&s);
    s.marks.prefetch(hash);
  }

  // Prefetch of several keys in two passes: their shards' lines first (where the tables'
  // places are read), then their slots, so that the keys' misses overlap instead of each slot
  // waiting for its own shard's line in turn.
  void PrefetchAll(std::span<const std::string> keys) const {
    PrefetchEach(keys.size(), [&](size_t i) -> std::string_view { return keys[i]; });
  }
  // PrefetchAll of the keys key_of(0) .. key_of(n - 1).
  template <typename KeyOf>
  void PrefetchEach(size_t count, const KeyOf& key_of) const {
    size_t hashes[kPrefetchAhead];
    for (size_t at = 0; at < count; at += kPrefetchAhead) {
      const size_t n = std::min(kPrefetchAhead, count - at);
      for (size_t i = 0; i < n; ++i) hashes[i] = HashOf(key_of(at + i));
      PrefetchHashes(hashes, n);
    }
  }
  // PrefetchAll of the keys whose HashOf the caller has already.
  void PrefetchHashes(const size_t* hashes, size_t count) const {
    for (size_t at = 0; at < count; at += kPrefetchAhead) {
      const size_t n = std::min(kPrefetchAhead, count - at);
      for (size_t i = at; i < at + n; ++i) {
        const Shard& s = shards_[shardIndex(hashes[i])];
        base::PrefetchForWrite(&s);
        __builtin_prefetch(s.marks.placeLine());
      }
      for (size_t i = at; i < at + n; ++i) {
        shards_[shardIndex(hashes[i])].marks.prefetch(hashes[i]);
      }
    }
  }

  std::optional<Dirty> Find(std::string_view key) const {
    const Probe p{key, HashOf(key)};
    // The front line first: its key's mark moves into the shard only under the front's lock,
    // so a mark that leaves the front line before the shard is read is found there.
    uint64_t front = 0;
    if (front_.hot_tag.load(std::memory_order_acquire) == tagOf(p.hash)) {
      shared::sync::SpinMutexLock l(front_.mu);
      if (front_.hot && SameKeyBytes(front_.hot_key.view(), key)) front = front_.hot_mark;
    }
    const Shard& s = shards_[shardIndex(p.hash)];
    uint64_t mark = 0;
    // Most reads find no marks at all (a keyspace at rest).
    if (s.size.load(std::memory_order_relaxed) != 0) {
      shared::sync::SpinMutexLock l(s.mu);
      if (s.hot && SameKeyBytes(s.hot_key.view(), key)) {
        mark = s.hot_mark;
      } else if (const MarkTable::Slot* slot = s.marks.find(key, p.hash)) {
        mark = slot->mark;
      } else if (front == 0) {
        return std::nullopt;
      }
    } else if (front == 0) {
      return std::nullopt;
    }
    if (front >> 1 > mark >> 1) mark = front;
    return Dirty{mark >> 1, (mark & 1) != 0};
  }

  // Drops the key's mark if it is still the one of `seq`.
  void DropIf(std::string_view key, uint64_t seq) {
    const Probe p{key, HashOf(key)};
    if (front_.hot_tag.load(std::memory_order_acquire) == tagOf(p.hash)) {
      shared::sync::SpinMutexLock l(front_.mu);
      if (front_.hot && SameKeyBytes(front_.hot_key.view(), key)) {
        if (front_.hot_mark >> 1 > seq) return;
        // The front line's mark is this one, or older than the shard's (MarkHashedInShard):
        // the shard keeps the newer of the two.
        writeBackFront();
      }
    }
    Shard& s = shards_[shardIndex(p.hash)];
    shared::sync::SpinMutexLock l(s.mu);
    if (s.hot && SameKeyBytes(s.hot_key.view(), key)) {
      if (s.hot_mark >> 1 != seq) return;
      writeBack(s);
    }
    MarkTable::Slot* slot = s.marks.find(key, p.hash);
    if (slot == nullptr || slot->mark >> 1 != seq) return;
    s.marks.erase(slot);
    s.size.store(s.marks.size(), std::memory_order_relaxed);
  }

  // Drops every mark of a sequence up to `written`, and gives the memory of a map that emptied
  // back.
  void Purge(uint64_t written) {
    {
      shared::sync::SpinMutexLock l(front_.mu);
      writeBackFront();
    }
    for (Shard& s : shards_) {
      if (s.size.load(std::memory_order_relaxed) == 0) continue;
      shared::sync::SpinMutexLock l(s.mu);
      writeBack(s);
      s.marks.eraseIf([written](uint64_t mark) { return mark >> 1 <= written; });
      if (s.marks.size() * 4 < s.marks.capacity()) s.marks.shrink();
      s.size.store(s.marks.size(), std::memory_order_relaxed);
    }
  }

  // Purge for the next `count` shards in turn, keeping their maps' room: called as updates are
  // written, so that the maps hold about the marks of what is still queued rather than those
  // of every key written since the last whole purge. Calls on several threads at once are fine.
  void PurgeSome(uint64_t written, size_t count) {
    const size_t from = cursor_.fetch_add(count, std::memory_order_relaxed) % kShards;
    if (front_.hot_tag.load(std::memory_order_acquire) != 0) {
      shared::sync::SpinMutexLock l(front_.mu);
      if (front_.hot) {
        // The front key's shard is about to lose its older mark: the front one goes there first.
        const size_t at = shardIndex(HashOf(front_.hot_key.view()));
        if ((at + kShards - from) % kShards < count) writeBackFront();
      }
    }
    for (size_t i = 0; i < count; ++i) {
      Shard& s = shards_[(from + i) % kShards];
      if (s.size.load(std::memory_order_relaxed) == 0) continue;
      shared::sync::SpinMutexLock l(s.mu);
      writeBack(s);
      s.marks.eraseIf([written](uint64_t mark) { return mark >> 1 <= written; });
      s.size.store(s.marks.size(), std::memory_order_relaxed);
    }
  }
  // Every key of every write takes its shard's lock, each an atomic step on a line some other
  // writer took last: with 128 shards an MSET's ten marks (fetched before its keys' locks) found
  // most of those lines gone again by the time it held the locks, and the step's numbering
  // waited for each in turn. A shard's line is written about eight times less often now.
  static constexpr size_t kShardCount = 1024;
  // How many keys' shard lines a prefetch of several starts before it reads their tables'
  // places.
  static constexpr size_t kPrefetchAhead = 16;

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) n += s.size.load(std::memory_order_relaxed);
    return n;
  }

  void Clear() {
    {
      shared::sync::SpinMutexLock l(front_.mu);
      front_.hot = false;
      front_.hot_tag.store(0, std::memory_order_release);
      front_.last_tag.store(0, std::memory_order_relaxed);
    }
    for (Shard& s : shards_) {
      shared::sync::SpinMutexLock l(s.mu);
      s.marks.clear();
      s.hot = false;
      s.last_hash = 0;
      s.size.store(0, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr size_t kShards = kShardCount;
  // A key looked up with its hash, computed once for the shard and the map.
  struct Probe {
    std::string_view key;
    size_t hash;
  };
  // The sequence shifted up one bit, the delete flag in the lowest.
  static uint64_t packed(uint64_t seq, bool deleted) {
    return (seq << 1) | static_cast<uint64_t>(deleted);
  }
  // The first cache line holds all a hot key's write touches: the lock, the hot mark and its
  // key. The map's header starts the next line, and the map's place (read without the lock)
  // fills the third.
  struct alignas(64) Shard {
    mutable shared::sync::SpinMutex mu;
    // Whether hot_key holds the shard's hot key; its slot in the map then holds an older mark.
    bool hot = false;
    std::atomic<size_t> size{0};
    // The hash of the key marked last through the map.
    size_t last_hash = 0;
    uint64_t hot_mark = 0;
    MarkKey hot_key{std::string_view()};
    alignas(64) MarkTable marks;
  };
  // The first line's fields fit in it: the map's header and its place take a line each.
  static_assert(sizeof(Shard) == 192);
  // Puts the hot key's mark back into its slot (where an older one of it stays meanwhile), so
  // that the map alone holds every mark. Called with the shard's lock held.
  static void writeBack(Shard& s) {
    if (!s.hot) return;
    s.hot = false;
    const Probe p{s.hot_key.view(), HashOf(s.hot_key.view())};
    auto [slot, fresh] = s.marks.findOrInsert(p.key, p.hash, s.hot_mark);
    if (!fresh && slot->mark >> 1 <= s.hot_mark >> 1) slot->mark = s.hot_mark;
    s.size.store(s.marks.size(), std::memory_order_relaxed);
  }
  // The top bits of the hash pick the shard: the maps inside use the low ones.
  static size_t shardIndex(size_t hash) { return static_cast<size_t>(hash >> 54) % kShards; }
  // What the front line knows a key by without its lock; never 0 (0: no front key).
  static uint32_t tagOf(size_t hash) { return static_cast<uint32_t>(hash) | 1u; }
  // One cache line: the sequence counter every writer adds to under its keys' locks, and the
  // front key's mark, its lock and the tags writers look at without that lock.
  struct alignas(64) Front {
    std::atomic<uint64_t> seq{0};
    mutable shared::sync::SpinMutex mu;
    // The front key's tag while there is one, else 0.
    std::atomic<uint32_t> hot_tag{0};
    // The tag of the key marked last.
    std::atomic<uint32_t> last_tag{0};
    bool hot = false;
    uint64_t hot_mark = 0;
    MarkKey hot_key{std::string_view()};
  };
  static_assert(sizeof(Front) == 64);
  Front front_;
  // Where the next PurgeSome starts.
  std::atomic<size_t> cursor_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace kv::engine
