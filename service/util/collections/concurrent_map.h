// ConcurrentMap is the concurrent hash map under the service's shared collections and its
// in-memory cache: 64 shards, each an absl::flat_hash_map behind a reader-writer lock, so that
// readers never wait for each other, writers of keys in different shards never wait for each
// other, and a lookup costs one shared lock of one shard.
//
// Every operation is atomic on its own. Compute runs a function on a key's slot while the
// key's shard is held exclusively (per-key atomic read-modify-write); that function must not
// use the same map. Range walks the map shard by shard over a copy of each shard, so it never
// blocks other operations, visits each key at most once, may or may not see changes made
// while it runs, and its function may call any operation of the same map.
//
// Internally synchronised; any number of threads may use one map. Not copyable.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace zolvex::util::collections {

template <typename K, typename V, typename Hash = absl::Hash<K>, typename Eq = std::equal_to<K>>
class ConcurrentMap {
 public:
  static constexpr size_t kShards = 64;

  ConcurrentMap() : shards_(std::make_unique<std::array<Shard, kShards>>()) {}
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  std::optional<V> Load(const K& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(const K& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    return s.m.contains(key);
  }

  void Store(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.m.insert_or_assign(key, std::move(value));
  }

  // (the value now stored, true when it was already there).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.m.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // (the previous value or V{}, true when there was one).
  std::pair<V, bool> Swap(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) {
      s.m.emplace(key, std::move(value));
      return {V{}, false};
    }
    V old = std::exchange(it->second, std::move(value));
    return {std::move(old), true};
  }

  std::optional<V> LoadAndDelete(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.m.erase(it);
    return out;
  }

  bool Delete(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    return s.m.erase(key) > 0;
  }

  // Replaces the value only when the key holds a value for which eq(value, old).
  template <typename VEq = std::equal_to<V>>
  bool CompareAndSwap(const K& key, const V& old, V value, VEq eq = VEq()) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end() || !eq(it->second, old)) return false;
    it->second = std::move(value);
    return true;
  }

  template <typename VEq = std::equal_to<V>>
  bool CompareAndDelete(const K& key, const V& old, VEq eq = VEq()) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end() || !eq(it->second, old)) return false;
    s.m.erase(it);
    return true;
  }

  // Calls f(std::optional<V>& slot) with the key's shard held: the slot holds the current value
  // (or nothing); whatever it holds afterwards is stored (nothing: the key is deleted). Returns
  // what f returns.
  template <typename F>
  auto Compute(const K& key, F&& f) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(key);
    std::optional<V> slot;
    if (it != s.m.end()) slot.emplace(std::move(it->second));
    struct Writeback {
      ~Writeback() {
        if (slot.has_value()) {
          if (it != m.end()) {
            it->second = std::move(*slot);
          } else {
            m.emplace(key, std::move(*slot));
          }
        } else if (it != m.end()) {
          m.erase(it);
        }
      }
      std::optional<V>& slot;
      typename Map::iterator it;
      Map& m;
      const K& key;
    } writeback{slot, it, s.m, key};
    return std::forward<F>(f)(slot);
  }

  // Calls f(key, value) -> bool for the entries, shard by shard; false stops the walk.
  template <typename F>
  void Range(F&& f) const {
    std::vector<std::pair<K, V>> batch;
    for (const Shard& s : *shards_) {
      batch.clear();
      {
        std::shared_lock lock(s.mu);
        batch.reserve(s.m.size());
        for (const auto& e : s.m) batch.emplace_back(e.first, e.second);
      }
      for (const auto& e : batch) {
        if (!f(e.first, e.second)) return;
      }
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : *shards_) {
      std::shared_lock lock(s.mu);
      n += s.m.size();
    }
    return n;
  }

  void Clear() {
    for (Shard& s : *shards_) {
      Map drop;
      {
        std::unique_lock lock(s.mu);
        drop.swap(s.m);
      }
    }
  }

 private:
  using Map = absl::flat_hash_map<K, V, Hash, Eq>;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map m;
  };

  static size_t ShardIndex(const K& key) {
    size_t h = Hash()(key);
    // The high bits: the low ones also pick the slot inside the shard's table.
    return (h >> 32 ^ h >> 58) % kShards;
  }
  Shard& ShardOf(const K& key) { return (*shards_)[ShardIndex(key)]; }
  const Shard& ShardOf(const K& key) const { return (*shards_)[ShardIndex(key)]; }

  std::unique_ptr<std::array<Shard, kShards>> shards_;
};

}  // namespace zolvex::util::collections
