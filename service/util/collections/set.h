// Set is a plain hash set of items, for use by one task at a time (not synchronised).
// String() gives "set[a,b]" with the items in iteration order ("set[]" when empty).
#pragma once

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zolvex::util::collections {

template <typename T>
class Set {
 public:
  Set() = default;
  Set(std::initializer_list<T> items) : items_(items) {}

  void Add(const T& item) { items_.insert(item); }
  void AddMany(const std::vector<T>& items) { items_.insert(items.begin(), items.end()); }
  void AddAll(const Set& other) { items_.insert(other.items_.begin(), other.items_.end()); }
  void Remove(const T& item) { items_.erase(item); }
  void RemoveAll(const Set& other) {
    for (const T& item : other.items_) items_.erase(item);
  }
  bool Contains(const T& item) const { return items_.contains(item); }
  // True when every item of `other` is here (so true for an empty `other`).
  bool ContainsAll(const Set& other) const {
    for (const T& item : other.items_) {
      if (!items_.contains(item)) return false;
    }
    return true;
  }
  size_t Len() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  void Clear() { items_.clear(); }
  Set Clone() const {
    Set out;
    out.items_.reserve(items_.size());
    out.items_.insert(items_.begin(), items_.end());
    return out;
  }
  std::vector<T> ToArray() const { return std::vector<T>(items_.begin(), items_.end()); }
  std::string String() const {
    std::string out = "set[";
    for (const T& item : items_) {
      fmt::format_to(std::back_inserter(out), "{},", item);
    }
    if (out.back() == ',') out.pop_back();
    out += ']';
    return out;
  }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  absl::flat_hash_set<T> items_;
};

template <typename T>
Set<T> NewSet() {
  return Set<T>();
}

}  // namespace zolvex::util::collections
