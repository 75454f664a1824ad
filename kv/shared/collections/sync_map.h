// SyncMap<K, V>: a typed concurrent map. Every single-key operation is atomic on its own; walks
// (ForEach, Keys, Values, ToMap, Len, Clear, RemoveValue) run beside writers and may or may not see
// entries changed while they run. The map is split into shards, each under its own
// reader-writer lock, so readers of different keys never contend and readers of one shard share.
// Safe for concurrent use; a default-constructed map is empty and ready.
#pragma once

#include <array>
#include <functional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace kv::shared::collections {

template <typename K, typename V, typename Hash = absl::Hash<K>>
class SyncMap {
 public:
  void Put(const K& k, V v) {
    auto& s = ShardOf(k);
    std::unique_lock g(s.mu);
    s.m.insert_or_assign(k, std::move(v));
  }
  std::pair<V, bool> Get(const K& k) const {
    auto& s = ShardOf(k);
    std::shared_lock g(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return {V{}, false};
    return {it->second, true};
  }
  bool Contains(const K& k) const {
    auto& s = ShardOf(k);
    std::shared_lock g(s.mu);
    return s.m.contains(k);
  }
  void Remove(const K& k) {
    auto& s = ShardOf(k);
    std::unique_lock g(s.mu);
    s.m.erase(k);
  }
  // Deletes the first entry met whose value equals v.
  void RemoveValue(const V& v) {
    for (auto& s : shards_) {
      std::unique_lock g(s.mu);
      for (auto it = s.m.begin(); it != s.m.end(); ++it) {
        if (it->second == v) {
          s.m.erase(it);
          return;
        }
      }
    }
  }
  // Present: (its value, true), nothing stored. Absent: stores v, returns (v, false).
  std::pair<V, bool> GetOrPut(const K& k, V v) {
    auto& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto [it, inserted] = s.m.try_emplace(k, std::move(v));
    return {it->second, !inserted};
  }
  std::pair<V, bool> GetAndRemove(const K& k) {
    auto& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return {V{}, false};
    V v = std::move(it->second);
    s.m.erase(it);
    return {std::move(v), true};
  }
  bool CompareAndRemove(const K& k, const V& old) {
    auto& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end() || !(it->second == old)) return false;
    s.m.erase(it);
    return true;
  }
  std::pair<V, bool> Swap(const K& k, V v) {
    auto& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) {
      s.m.emplace(k, std::move(v));
      return {V{}, false};
    }
    V old = std::exchange(it->second, std::move(v));
    return {std::move(old), true};
  }
  bool CompareAndSwap(const K& k, const V& old, V desired) {
    auto& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end() || !(it->second == old)) return false;
    it->second = std::move(desired);
    return true;
  }
  // Calls fn(k, v) for each entry until it returns false. fn runs on a copy of the shard's
  // entries, outside its lock, so it may use the map.
  void ForEach(const std::function<bool(const K&, const V&)>& fn) const {
    for (auto& s : shards_) {
      std::vector<std::pair<K, V>> copy;
      {
        std::shared_lock g(s.mu);
        copy.assign(s.m.begin(), s.m.end());
      }
      for (auto& [k, v] : copy) {
        if (!fn(k, v)) return;
      }
    }
  }
  std::vector<K> Keys() const {
    std::vector<K> out;
    ForEach([&](const K& k, const V&) {
      out.push_back(k);
      return true;
    });
    return out;
  }
  std::vector<V> Values() const {
    std::vector<V> out;
    ForEach([&](const K&, const V& v) {
      out.push_back(v);
      return true;
    });
    return out;
  }
  absl::flat_hash_map<K, V> ToMap() const {
    absl::flat_hash_map<K, V> out;
    ForEach([&](const K& k, const V& v) {
      out.emplace(k, v);
      return true;
    });
    return out;
  }
  size_t Len() const {
    size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock g(s.mu);
      n += s.m.size();
    }
    return n;
  }
  void Clear() {
    for (auto& s : shards_) {
      std::unique_lock g(s.mu);
      s.m.clear();
    }
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_map<K, V, Hash> m;
  };
  Shard& ShardOf(const K& k) const { return shards_[(Hash{}(k) >> 7) % kShards]; }
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace kv::shared::collections
