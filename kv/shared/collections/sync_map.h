// SyncMap<K, V>: a typed concurrent map for the server's small, read-mostly registries (users,
// login counters, the address blacklist, telemetry counters, histogram pools). It is a thin
// typed layer over concmap::Map: lookups take no lock and allocate nothing, and every
// single-key operation (Put, Get, Contains, Remove, GetOrPut, GetAndRemove, CompareAndRemove,
// Swap, CompareAndSwap) is one atomic operation of that map. Walks (ForEach, Keys, Values, ToMap,
// RemoveValue) visit each key at most once while writers run, and may or may not see entries
// changed during the walk.
//
// Safe for concurrent use by any number of threads; a default-constructed map is empty and
// ready. Not copyable. Absent keys yield V{} and false.
//
// CompareAndSwap and CompareAndRemove compare values with ==, so two handles are equal only when
// they are the same object; RemoveValue compares deeply: shared_ptr values are equal when they
// are the same object or both point to equal objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "concmap/hash.h"
#include "concmap/map.h"

namespace kv::shared::collections {

namespace internal {

// The seeded hash SyncMap hands to concmap: the map's own for keys it knows (text, integers,
// keys with HashWithSeed or std::hash), abseil's hash re-mixed with the seed otherwise.
template <typename K>
struct SyncMapHash {
  uint64_t operator()(const K& k, uint64_t seed) const {
    if constexpr (concmap::HasHashWithSeed<K> || std::is_integral_v<K> || std::is_enum_v<K> ||
                  std::is_pointer_v<K> || requires { std::hash<K>{}(k); }) {
      return concmap::DefaultHash<K>{}(k, seed);
    } else {
      return concmap::HashUint64(static_cast<uint64_t>(absl::Hash<K>{}(k)), seed);
    }
  }
};

template <>
struct SyncMapHash<std::string> : concmap::DefaultHash<std::string> {};

template <typename V>
bool DeepEqual(const V& a, const V& b) {
  return a == b;
}

template <typename T>
bool DeepEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if constexpr (requires { *a == *b; }) {
    return *a == *b;
  } else {
    return false;
  }
}

}  // namespace internal

template <typename K, typename V>
class SyncMap {
 public:
  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  void Put(const K& k, V v) { m_.Store(k, std::move(v)); }

  std::pair<V, bool> Get(const K& k) const { return m_.Load(k); }

  bool Contains(const K& k) const { return m_.Load(k).second; }

  void Remove(const K& k) { m_.LoadAndDelete(k); }

  // Deletes the first entry met whose value deeply equals v; other equal entries stay.
  void RemoveValue(const V& v) {
    m_.Range([&](const K& k, const V& cur) {
      if (!internal::DeepEqual(cur, v)) return true;
      bool deleted = false;
      m_.Compute(k, [&](const V& now, bool loaded) {
        if (loaded && internal::DeepEqual(now, v)) {
          deleted = true;
          return std::pair<V, concmap::ComputeOp>(V{}, concmap::ComputeDelete);
        }
        return std::pair<V, concmap::ComputeOp>(V{}, concmap::ComputeCancel);
      });
      return !deleted;
    });
  }

  // Present: (its value, true), nothing stored. Absent: stores v, returns (v, false).
  std::pair<V, bool> GetOrPut(const K& k, V v) { return m_.LoadOrStore(k, std::move(v)); }

  std::pair<V, bool> GetAndRemove(const K& k) { return m_.LoadAndDelete(k); }

  // Deletes the key only while its value == old.
  bool CompareAndRemove(const K& k, const V& old) {
    bool done = false;
    m_.Compute(k, [&](const V& cur, bool loaded) {
      if (loaded && cur == old) {
        done = true;
        return std::pair<V, concmap::ComputeOp>(V{}, concmap::ComputeDelete);
      }
      return std::pair<V, concmap::ComputeOp>(V{}, concmap::ComputeCancel);
    });
    return done;
  }

  // Stores v; returns the former value and true, or V{} and false when the key was new.
  std::pair<V, bool> Swap(const K& k, V v) {
    auto [prev, loaded] = m_.LoadAndStore(k, std::move(v));
    if (!loaded) return {V{}, false};
    return {std::move(prev), true};
  }

  // Replaces the value only while it == old; never inserts an absent key.
  bool CompareAndSwap(const K& k, const V& old, V desired) {
    bool done = false;
    m_.Compute(k, [&](const V& cur, bool loaded) {
      if (loaded && cur == old) {
        done = true;
        return std::pair<V, concmap::ComputeOp>(std::move(desired), concmap::ComputeUpdate);
      }
      return std::pair<V, concmap::ComputeOp>(V{}, concmap::ComputeCancel);
    });
    return done;
  }

  // Calls fn(k, v) for each entry until it returns false. fn runs without any lock held and may
  // use the map.
  void ForEach(const std::function<bool(const K&, const V&)>& fn) const {
    m_.Range([&](const K& k, const V& v) { return fn(k, v); });
  }

  std::vector<K> Keys() const {
    std::vector<K> out;
    m_.Range([&](const K& k, const V&) {
      out.push_back(k);
      return true;
    });
    return out;
  }

  std::vector<V> Values() const {
    std::vector<V> out;
    m_.Range([&](const K&, const V& v) {
      out.push_back(v);
      return true;
    });
    return out;
  }

  absl::flat_hash_map<K, V> ToMap() const {
    absl::flat_hash_map<K, V> out;
    m_.Range([&](const K& k, const V& v) {
      out.emplace(k, v);
      return true;
    });
    return out;
  }

  size_t Len() const {
    size_t n = 0;
    m_.Range([&](const K&, const V&) {
      ++n;
      return true;
    });
    return n;
  }

  // Deletes every key present when it starts; entries stored meanwhile may survive.
  void Clear() { m_.Clear(); }

 private:
  concmap::Map<K, V, internal::SyncMapHash<K>> m_;
};

}  // namespace kv::shared::collections
