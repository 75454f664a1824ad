// SyncMap is a typed map that any number of tasks may use at once, on a ConcurrentMap: reads
// do not block each other, writers of different keys rarely meet. Every operation is atomic on
// its own (a sequence of them is not); walks (ForEach, Keys, Values, ToMap, Len, Clear,
// RemoveValue) are not snapshots, tolerate concurrent changes, and their functions may call any
// operation of the same map. Shared by reference, never copied.
//
// Absent keys read as V{} with a false flag. RemoveValue compares deeply: pointers (raw, shared,
// unique) count as equal when they point to equal values.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/util/collections/concurrent_map.h"

namespace zolvex::util::collections {

namespace internal {

template <typename T>
struct IsPointerLike : std::is_pointer<T> {};
template <typename T>
struct IsPointerLike<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsPointerLike<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (IsPointerLike<T>::value) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a == b) return true;
    using Pointee = std::remove_cv_t<std::remove_reference_t<decltype(*a)>>;
    return DeepEqual<Pointee>(*a, *b);
  } else {
    return a == b;
  }
}

}  // namespace internal

template <typename K, typename V>
class SyncMap {
 public:
  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  void Put(const K& key, V value) { m_.Store(key, std::move(value)); }
  std::pair<V, bool> Get(const K& key) const {
    auto v = m_.Load(key);
    if (!v.has_value()) return {V{}, false};
    return {std::move(*v), true};
  }
  bool Contains(const K& key) const { return m_.Contains(key); }
  void Remove(const K& key) { m_.Delete(key); }
  std::pair<V, bool> GetAndRemove(const K& key) {
    auto v = m_.LoadAndDelete(key);
    if (!v.has_value()) return {V{}, false};
    return {std::move(*v), true};
  }
  // (the value now stored, true when the key was present).
  std::pair<V, bool> GetOrPut(const K& key, V value) {
    return m_.LoadOrStore(key, std::move(value));
  }
  std::pair<V, bool> Swap(const K& key, V value) { return m_.Swap(key, std::move(value)); }
  bool CompareAndSwap(const K& key, const V& old, V value) {
    return m_.CompareAndSwap(key, old, std::move(value));
  }
  bool CompareAndRemove(const K& key, const V& old) { return m_.CompareAndDelete(key, old); }
  // Deletes the first entry met whose value deeply equals `value`.
  void RemoveValue(const V& value) {
    m_.Range([&](const K& key, const V& v) {
      if (!internal::DeepEqual(v, value)) return true;
      return !m_.CompareAndDelete(key, v,
                                  [](const V& a, const V& b) { return internal::DeepEqual(a, b); });
    });
  }
  // Per-key atomic update; see ConcurrentMap::Compute.
  template <typename F>
  auto Compute(const K& key, F&& f) {
    return m_.Compute(key, std::forward<F>(f));
  }
  // f(key, value) -> bool; false stops the walk.
  template <typename F>
  void ForEach(F&& f) const {
    m_.Range(std::forward<F>(f));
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
  size_t Len() const { return m_.Size(); }
  void Clear() {
    ForEach([&](const K& k, const V&) {
      m_.Delete(k);
      return true;
    });
  }

 private:
  ConcurrentMap<K, V> m_;
};

}  // namespace zolvex::util::collections
