// SyncSet is a set that any number of tasks may use at once, on a ConcurrentMap. Every
// operation is atomic on its own; walks (ForEach, Len, Clear, ToSet, ToArray, String) are not
// snapshots and tolerate concurrent changes. String() gives "syncSet[a,b]" ("syncSet[]" when
// empty). Shared by reference, never copied.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "service/util/collections/concurrent_map.h"
#include "service/util/collections/set.h"

namespace zolvex::util::collections {

template <typename T>
class SyncSet {
 public:
  SyncSet() = default;
  explicit SyncSet(const std::vector<T>& items) { AddMany(items); }
  SyncSet(const SyncSet&) = delete;
  SyncSet& operator=(const SyncSet&) = delete;

  // True when the item was not there before.
  bool Add(const T& item) { return !m_.LoadOrStore(item, Unit{}).second; }
  void AddMany(const std::vector<T>& items) {
    for (const T& item : items) Add(item);
  }
  void AddAll(const Set<T>& items) {
    for (const T& item : items) Add(item);
  }
  // True when the item was there.
  bool Remove(const T& item) { return m_.Delete(item); }
  void RemoveAll(const Set<T>& items) {
    for (const T& item : items) Remove(item);
  }
  bool Contains(const T& item) const { return m_.Contains(item); }
  bool ContainsAll(const Set<T>& items) const {
    for (const T& item : items) {
      if (!Contains(item)) return false;
    }
    return true;
  }
  // f(item) -> bool; false stops the walk.
  template <typename F>
  void ForEach(F&& f) const {
    m_.Range([&](const T& item, const Unit&) { return f(item); });
  }
  size_t Len() const {
    size_t n = 0;
    ForEach([&](const T&) {
      ++n;
      return true;
    });
    return n;
  }
  void Clear() {
    ForEach([&](const T& item) {
      m_.Delete(item);
      return true;
    });
  }
  Set<T> ToSet() const {
    Set<T> out;
    ForEach([&](const T& item) {
      out.Add(item);
      return true;
    });
    return out;
  }
  std::vector<T> ToArray() const {
    std::vector<T> out;
    ForEach([&](const T& item) {
      out.push_back(item);
      return true;
    });
    return out;
  }
  std::string String() const {
    std::string out = "syncSet[";
    bool first = true;
    ForEach([&](const T& item) {
      if (!first) out += ',';
      first = false;
      fmt::format_to(std::back_inserter(out), "{}", item);
      return true;
    });
    out += ']';
    return out;
  }

 private:
  struct Unit {};
  ConcurrentMap<T, Unit> m_;
};

}  // namespace zolvex::util::collections
