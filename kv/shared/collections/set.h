// Set is the unordered set of the key-value server. A Set value is a handle: copies share the
// same elements, Clone() makes an independent copy, and a default-constructed (absent) Set
// reads as empty until its owner creates it with New(). Iteration order is unspecified.
// A Set has no locking: owners that share one between threads never change a published set;
// they Clone, change the copy and publish the copy whole.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"

namespace kv::shared::collections {

template <typename T>
class Set {
 public:
  using Container = absl::flat_hash_set<T>;

  // An absent set.
  Set() = default;
  // A created, empty set.
  static Set New() { return Set(std::make_shared<Container>()); }
  static Set Of(std::initializer_list<T> items) {
    Set s = New();
    for (const auto& i : items) s.m_->insert(i);
    return s;
  }

  bool Created() const { return m_ != nullptr; }

  // REQUIRES (all adds): the set was created.
  void Add(T item) { m_->insert(std::move(item)); }
  void AddAll(const Set& other) {
    if (other.Empty()) return;
    if (other.m_ == m_) return;
    for (const auto& i : *other.m_) m_->insert(i);
  }
  void AddMany(const std::vector<T>& items) {
    for (const auto& i : items) m_->insert(i);
  }
  template <typename K>
  void Remove(const K& item) {
    if (m_) m_->erase(Key(item));
  }
  void RemoveAll(const Set& other) {
    if (!m_ || other.Empty()) return;
    if (other.m_ == m_) {
      m_->clear();
      return;
    }
    for (const auto& i : *other.m_) m_->erase(i);
  }
  template <typename K>
  bool Contains(const K& item) const {
    return m_ && m_->contains(Key(item));
  }
  bool ContainsAll(const Set& other) const {
    if (other.Empty()) return true;
    for (const auto& i : *other.m_) {
      if (!Contains(i)) return false;
    }
    return true;
  }
  std::vector<T> ToArray() const {
    std::vector<T> out;
    if (!m_) return out;
    out.reserve(m_->size());
    for (const auto& i : *m_) out.push_back(i);
    return out;
  }
  size_t Len() const { return m_ ? m_->size() : 0; }
  void Clear() {
    if (m_) m_->clear();
  }
  bool Empty() const { return Len() == 0; }
  Set Clone() const {
    if (!m_) return Set();
    return Set(std::make_shared<Container>(*m_));
  }
  std::string String() const {
    std::ostringstream os;
    os << "set[";
    bool first = true;
    if (m_) {
      for (const auto& i : *m_) {
        if (!first) os << ",";
        first = false;
        Print(os, i);
      }
    }
    os << "]";
    return os.str();
  }

  // Walks the elements; the callback must not change the set.
  template <typename F>
  void ForEach(F&& fn) const {
    if (!m_) return;
    for (const auto& i : *m_) fn(i);
  }

  // Two handles are the same set when they share the elements.
  bool SameAs(const Set& other) const { return m_ == other.m_; }

 private:
  explicit Set(std::shared_ptr<Container> m) : m_(std::move(m)) {}

  // Text lookups take any string-like key without building a std::string.
  template <typename K>
  static decltype(auto) Key(const K& k) {
    if constexpr (std::is_same_v<T, std::string> &&
                  std::is_convertible_v<const K&, std::string_view>) {
      const std::string_view sv(k);
      return absl::string_view(sv.data(), sv.size());
    } else {
      return (k);
    }
  }

  template <typename U>
  static void Print(std::ostream& os, const U& v) {
    if constexpr (requires { os << v; }) {
      os << v;
    } else if constexpr (requires { v.get(); }) {
      os << static_cast<const void*>(v.get());
    } else {
      os << static_cast<const void*>(&v);
    }
  }

  std::shared_ptr<Container> m_;
};

}  // namespace kv::shared::collections
