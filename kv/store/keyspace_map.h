// The keyspace's concurrent maps. KeyspaceMap maps key text to entry for the resident keyspace;
// ConcurrentMap (kv::shared::collections) serves the smaller maps under the store's names. Every
// operation may be called from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/prefetch.h"
#include "concmap/hash.h"
#include "concmap/map.h"
#include "kv/shared/collections/concurrent_map.h"
#include "kv/shared/hashing/hashing.h"

namespace kv::store {

using shared::collections::ComputeOp;
using shared::collections::ConcurrentMap;

class Entry;

}  // namespace kv::store

// A keyspace entry replaced or deleted in the map is retired with a weight for the memory its
// value holds, a unit per KiB: the map's entry may be the value's last owner, and one of a large
// collection (1 MiB or more) then goes to the background reclaimer at once. With the weight of 1
// every small entry has, the thread that dropped it kept it until its next few hundred
// retirements: a sorted set of 3 MB, read back and evicted again by each command, kept every
// copy (over 1 GB of RSS for the one key under a 1 MB memory limit).
template <>
struct concmap::RetireWeight<std::shared_ptr<kv::store::Entry>> {
  static size_t Of(const std::shared_ptr<kv::store::Entry>& e);
};

namespace kv::store {

// The hash of a key's bytes under the process's seed, which a KeyText on the heap keeps (see
// KeyText): the map's own seeded hash of a key is this one mixed with the map's seed.
inline uint64_t KeyBytesHash(std::string_view s) {
  static const uint64_t seed = shared::hashing::ProcessSeed();
  return concmap::HashBytes(s.data(), s.size(), seed);
}

// KeyText is the text of a key as the keyspace map stores it: up to 47 bytes inline, longer
// keys in one exact allocation. With the 16-byte entry pointer beside it a map item fills the
// map's 64-byte block, so the keys most programs use cost no allocation of their own.
//
// A key on the heap also keeps the hash of its bytes (KeyBytesHash), taken when the text is
// made: when the map grows it hashes every key again, which would otherwise read each long
// key's bytes from memory that has long left the cache.
class KeyText {
 public:
  static constexpr size_t kInline = 47;

  KeyText() noexcept { bytes_[kInline] = 0; }
  KeyText(std::string_view s) { Init(s); }                  // NOLINT(google-explicit-constructor)
  KeyText(const char* s) : KeyText(std::string_view(s)) {}  // NOLINT
  KeyText(const KeyText& o) { Init(o.view(), o.onHeap() ? o.heapHash() : 0); }
  KeyText(KeyText&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.bytes_[kInline] = 0;
  }
  KeyText& operator=(const KeyText& o) {
    if (this != &o) {
      KeyText copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  KeyText& operator=(KeyText&& o) noexcept {
    if (this != &o) {
      Release();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.bytes_[kInline] = 0;
    }
    return *this;
  }
  ~KeyText() { Release(); }

  std::string_view view() const {
    if (onHeap()) {
      const char* p;
      size_t n;
      std::memcpy(&p, bytes_, sizeof p);
      std::memcpy(&n, bytes_ + sizeof p, sizeof n);
      return {p, n};
    }
    return {bytes_, static_cast<size_t>(static_cast<uint8_t>(bytes_[kInline]))};
  }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  bool inlined() const { return !onHeap(); }
  // KeyBytesHash of the text, without reading a heap key's bytes.
  uint64_t BytesHash() const { return onHeap() ? heapHash() : KeyBytesHash(view()); }

 private:
  static constexpr uint8_t kHeapTag = 0xFF;
  static constexpr size_t kHashAt = 2 * sizeof(void*);
  bool onHeap() const { return static_cast<uint8_t>(bytes_[kInline]) == kHeapTag; }
  uint64_t heapHash() const {
    uint64_t h;
    std::memcpy(&h, bytes_ + kHashAt, sizeof h);
    return h;
  }
  // `hash`: the text's KeyBytesHash when the caller has it (a copy), else 0.
  void Init(std::string_view s, uint64_t hash = 0) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      bytes_[kInline] = static_cast<char>(s.size());
      return;
    }
    char* p = static_cast<char*>(::operator new(s.size()));
    std::memcpy(p, s.data(), s.size());
    const size_t n = s.size();
    if (hash == 0) hash = KeyBytesHash(s);
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, sizeof n);
    std::memcpy(bytes_ + kHashAt, &hash, sizeof hash);
    bytes_[kInline] = static_cast<char>(kHeapTag);
  }
  void Release() noexcept {
    if (!onHeap()) return;
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    ::operator delete(p);
    bytes_[kInline] = 0;
  }

  alignas(8) char bytes_[kInline + 1];
};

static_assert(sizeof(KeyText) == 48, "a key and an entry pointer fill one map block");

// Hashes key text by its bytes, whatever form the probe has: the bytes' KeyBytesHash, mixed with
// the map's seed. A stored KeyText gives the hash it keeps.
struct KeyTextHash {
  using is_transparent = void;
  uint64_t operator()(std::string_view s, uint64_t seed) const {
    return concmap::HashUint64(KeyBytesHash(s), seed);
  }
  uint64_t operator()(const KeyText& k, uint64_t seed) const {
    return concmap::HashUint64(k.BytesHash(), seed);
  }
};

// The resident keyspace: key text to entry. Walk visitors receive the key as a string_view that
// stays valid for the visit.
class KeyspaceMap {
 public:
  using EntryPtr = std::shared_ptr<Entry>;

  KeyspaceMap() = default;
  KeyspaceMap(const KeyspaceMap&) = delete;
  KeyspaceMap& operator=(const KeyspaceMap&) = delete;

  // A lock-free read; copies the value into *out when present.
  bool Load(std::string_view key, EntryPtr* out) const {
    auto [v, ok] = m_.Load(key);
    if (ok && out) *out = std::move(v);
    return ok;
  }
  // Starts loading what lookups of the keys (up to 16 of them) will read: their map blocks and
  // their entries, with the misses of all keys overlapping. Only a hint; a command over several
  // keys calls it before it takes their locks, so that its lookups under them are cache hits.
  //
  // The entry is fetched from the reference count before it (where a shared entry made in one
  // allocation keeps it, which every lookup's copy of the pointer writes) to its 64th byte: the
  // two lines of a string entry's block. `for_write` fetches them in a state that allows
  // writing, for a write that changes the entries: a line another core wrote last would
  // otherwise be fetched shared, and fetched again by the first write (the reference count's).
  void Prefetch(std::span<const std::string> keys, bool for_write = false) const {
    auto key_of = [&](size_t i) -> std::string_view { return keys[i]; };
    if (for_write) {
      m_.Prefetch(keys.size(), key_of, [](const EntryPtr& v) {
        const char* p = reinterpret_cast<const char*>(v.get());
        base::PrefetchForWrite(p - 16);
        base::PrefetchForWrite(p + 63);
      });
      return;
    }
    m_.Prefetch(keys.size(), key_of, [](const EntryPtr& v) {
      const char* p = reinterpret_cast<const char*>(v.get());
      __builtin_prefetch(p - 16);
      __builtin_prefetch(p + 63);
    });
  }
  void Store(std::string_view key, EntryPtr value) { m_.Store(KeyText(key), std::move(value)); }
  bool LoadAndDelete(std::string_view key, EntryPtr* out) {
    auto [v, ok] = m_.LoadAndDelete(key);
    if (ok && out) *out = std::move(v);
    return ok;
  }
  // Visits every entry from a random bucket: fn(std::string_view key, const EntryPtr&) -> bool
  // (false stops).
  template <typename F>
  void Range(F&& fn) const {
    m_.Range([&fn](const KeyText& k, const EntryPtr& v) { return fn(k.view(), v); });
  }
  // fn(std::string_view, const EntryPtr&) -> std::pair<bool delete, bool stop>, under each
  // chain's lock; returns the number deleted.
  template <typename F>
  size_t DeleteMatching(F&& fn) {
    return static_cast<size_t>(
        m_.DeleteMatching([&fn](const KeyText& k, const EntryPtr& v) { return fn(k.view(), v); }));
  }
  size_t Size() const { return static_cast<size_t>(m_.Size()); }
  void Clear() { m_.Clear(); }

 private:
  concmap::Map<KeyText, EntryPtr, KeyTextHash> m_;
};

}  // namespace kv::store
