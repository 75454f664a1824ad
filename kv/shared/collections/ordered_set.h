// OrderedSet<T>: a set that keeps insertion order (Add appends, AddFirst prepends; an element
// already present keeps its place). Every operation but the walks costs constant time.
// No locking: the owner serialises access.
#pragma once

#include <list>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace kv::shared::collections {

template <typename T>
class OrderedSet {
 public:
  bool Add(const T& x) {
    if (keys_.contains(x)) return false;
    list_.push_back(x);
    keys_.emplace(x, std::prev(list_.end()));
    return true;
  }
  bool AddFirst(const T& x) {
    if (keys_.contains(x)) return false;
    list_.push_front(x);
    keys_.emplace(x, list_.begin());
    return true;
  }
  size_t Len() const { return list_.size(); }
  bool Contains(const T& x) const { return keys_.contains(x); }
  std::pair<T, bool> First() const {
    if (list_.empty()) return {T{}, false};
    return {list_.front(), true};
  }
  std::pair<T, bool> Last() const {
    if (list_.empty()) return {T{}, false};
    return {list_.back(), true};
  }
  // Hands each element, front to back, to fn until it returns false.
  template <typename F>
  void Iterate(F&& fn) const {
    for (const auto& x : list_) {
      if (!fn(x)) return;
    }
  }
  template <typename F>
  void ReverseIterate(F&& fn) const {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      if (!fn(*it)) return;
    }
  }
  bool Delete(const T& x) {
    auto it = keys_.find(x);
    if (it == keys_.end()) return false;
    list_.erase(it->second);
    keys_.erase(it);
    return true;
  }
  std::pair<T, bool> DeleteFirst() {
    if (list_.empty()) return {T{}, false};
    T x = list_.front();
    Delete(x);
    return {x, true};
  }
  std::pair<T, bool> DeleteLast() {
    if (list_.empty()) return {T{}, false};
    T x = list_.back();
    Delete(x);
    return {x, true};
  }

 private:
  absl::flat_hash_map<T, typename std::list<T>::iterator> keys_;
  std::list<T> list_;
};

}  // namespace kv::shared::collections
