// ConcurrentMap is the concurrent map from key text to value that the keyspace and the byte
// caches use: lock-free reads, per-bucket locked writes, an atomic compute step per key and
// relaxed walks that start at a random place. Every operation may be called from any thread.
// It lives below the store so that the caches the store links do not include the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "concmap/map.h"

namespace kv::shared::collections {

enum class ComputeOp { kKeep = 0, kStore = 1, kDelete = 2 };

template <typename K, typename V>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // A lock-free read; copies the value into *out when present.
  template <typename Q>
  bool Load(const Q& key, V* out) const {
    auto [v, ok] = m_.Load(key);
    if (ok && out) *out = std::move(v);
    return ok;
  }

  void Store(const K& key, V value) { m_.Store(key, std::move(value)); }

  template <typename Q>
  bool LoadAndDelete(const Q& key, V* out) {
    auto [v, ok] = m_.LoadAndDelete(key);
    if (ok && out) *out = std::move(v);
    return ok;
  }

  // fn(V& value, bool present) -> ComputeOp runs under the key's bucket lock; for kStore it
  // leaves the new value in `value`. Returns whether a value is stored afterwards.
  template <typename F>
  bool Compute(const K& key, F&& fn) {
    auto [v, stored] = m_.Compute(key, [&fn](const V& old, bool present) {
      V value = present ? old : V{};
      ComputeOp op = fn(value, present);
      return std::pair<V, concmap::ComputeOp>(std::move(value),
                                              static_cast<concmap::ComputeOp>(op));
    });
    return stored;
  }

  // Visits every entry from a random bucket; each chain is copied under its lock and visited
  // outside it. fn(const K&, const V&) -> bool (false stops).
  template <typename F>
  void Range(F&& fn) const {
    m_.Range(fn);
  }

  // fn(const K&, const V&) -> std::pair<bool delete, bool stop>, under each chain's lock;
  // returns the number deleted.
  template <typename F>
  size_t DeleteMatching(F&& fn) {
    return static_cast<size_t>(m_.DeleteMatching(fn));
  }

  size_t Size() const { return static_cast<size_t>(m_.Size()); }
  void Clear() { m_.Clear(); }

 private:
  concmap::Map<K, V> m_;
};

}  // namespace kv::shared::collections
