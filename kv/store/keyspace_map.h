// KeyspaceMap is the concurrent map from key text to value that the keyspace and its caches
// use: lock-free reads, per-bucket locked writes, an atomic compute step per key and relaxed
// walks that start at a random place. Every operation may be called from any thread.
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

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"

namespace kv::store {

enum class ComputeOp { kKeep = 0, kStore = 1, kDelete = 2 };

template <typename K, typename V>
class ConcurrentMap {
 public:
  ConcurrentMap() : shards_(kShards) {}
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  template <typename Q>
  bool Load(const Q& key, V* out) const {
    const Shard& s = ShardFor(key);
    std::shared_lock<std::shared_mutex> lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    if (out) *out = it->second;
    return true;
  }

  void Store(const K& key, V value) {
    Shard& s = ShardFor(key);
    std::unique_lock<std::shared_mutex> lock(s.mu);
    auto [it, inserted] = s.map.insert_or_assign(key, std::move(value));
    if (inserted) size_.fetch_add(1, std::memory_order_relaxed);
  }

  template <typename Q>
  bool LoadAndDelete(const Q& key, V* out) {
    Shard& s = ShardFor(key);
    std::unique_lock<std::shared_mutex> lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    if (out) *out = std::move(it->second);
    s.map.erase(it);
    size_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // fn(V& value, bool present) -> ComputeOp; for kStore, fn leaves the new value in `value`.
  template <typename F>
  bool Compute(const K& key, F&& fn) {
    Shard& s = ShardFor(key);
    std::unique_lock<std::shared_mutex> lock(s.mu);
    auto it = s.map.find(key);
    bool present = it != s.map.end();
    V v = present ? it->second : V{};
    ComputeOp op = fn(v, present);
    if (op == ComputeOp::kStore) {
      if (present) {
        it->second = std::move(v);
      } else {
        s.map.emplace(key, std::move(v));
        size_.fetch_add(1, std::memory_order_relaxed);
      }
      return true;
    }
    if (op == ComputeOp::kDelete && present) {
      s.map.erase(it);
      size_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return present;
  }

  // Visits every entry, shard by shard from a random shard; each shard is copied under its lock
  // and visited outside it. fn(const K&, const V&) -> bool (false stops).
  template <typename F>
  void Range(F&& fn) const {
    size_t start = RandomStart();
    std::vector<std::pair<K, V>> copy;
    for (size_t i = 0; i < kShards; ++i) {
      const Shard& s = shards_[(start + i) % kShards];
      copy.clear();
      {
        std::shared_lock<std::shared_mutex> lock(s.mu);
        copy.assign(s.map.begin(), s.map.end());
      }
      for (const auto& [k, v] : copy) {
        if (!fn(k, v)) return;
      }
    }
  }

  // fn(const K&, const V&) -> std::pair<bool delete, bool stop>; returns the number deleted.
  template <typename F>
  size_t DeleteMatching(F&& fn) {
    size_t start = RandomStart(), deleted = 0;
    for (size_t i = 0; i < kShards; ++i) {
      Shard& s = shards_[(start + i) % kShards];
      std::unique_lock<std::shared_mutex> lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        auto [del, stop] = fn(it->first, it->second);
        if (del) {
          s.map.erase(it++);
          ++deleted;
          size_.fetch_sub(1, std::memory_order_relaxed);
        } else {
          ++it;
        }
        if (stop) return deleted;
      }
    }
    return deleted;
  }

  size_t Size() const { return size_.load(std::memory_order_relaxed); }

  void Clear() {
    for (Shard& s : shards_) {
      std::unique_lock<std::shared_mutex> lock(s.mu);
      size_.fetch_sub(s.map.size(), std::memory_order_relaxed);
      absl::flat_hash_map<K, V, Hash, Eq>().swap(s.map);
    }
  }

 private:
  static constexpr size_t kShards = 64;
  struct Hash {
    using is_transparent = void;
    template <typename Q>
    size_t operator()(const Q& k) const {
      if constexpr (std::is_convertible_v<const Q&, std::string_view>) {
        return absl::Hash<std::string_view>{}(std::string_view(k));
      } else {
        return absl::Hash<Q>{}(k);
      }
    }
  };
  struct Eq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      if constexpr (std::is_convertible_v<const A&, std::string_view>) {
        return std::string_view(a) == std::string_view(b);
      } else {
        return a == b;
      }
    }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_map<K, V, Hash, Eq> map;
  };
  template <typename Q>
  Shard& ShardFor(const Q& key) {
    return shards_[(Hash{}(key) >> 7) % kShards];
  }
  template <typename Q>
  const Shard& ShardFor(const Q& key) const {
    return shards_[(Hash{}(key) >> 7) % kShards];
  }
  static size_t RandomStart() {
    thread_local std::minstd_rand rng(std::random_device{}());
    return rng() % kShards;
  }

  std::vector<Shard> shards_;
  std::atomic<size_t> size_{0};
};

}  // namespace kv::store
