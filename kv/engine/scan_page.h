// The page of a cursor walk over a collection's names in byte order (HSCAN, SSCAN).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv::engine {

// Puts the names that rank begin..end-1 in byte order at those places, in order, and leaves the
// rest unordered around them: a page costs a pass over the names, not a sort of all of them.
// REQUIRES: begin <= end <= names.size(); the names are distinct.
inline void SortPage(std::vector<std::string>& names, size_t begin, size_t end) {
  if (begin > 0 && begin < names.size()) {
    std::nth_element(names.begin(), names.begin() + begin, names.end());
  }
  if (end < names.size()) std::nth_element(names.begin() + begin, names.begin() + end, names.end());
  std::sort(names.begin() + begin, names.begin() + end);
}

// The page of a walk: names [begin, end) after PageOfNames, and the cursor it answers.
struct NamePage {
  size_t begin = 0;
  size_t end = 0;
  int64_t next = 0;
  bool empty() const { return begin == end; }
};

// Orders the page of a walk asked with `cursor` into place. Collections of more than ten names
// page `count` names at a time in byte order; smaller ones come whole, as stored. With `after`
// (the last name of the walk's page before) the page starts at the first name after it, so
// names deleted or added before it since move nothing; without, at the position `cursor`.
// REQUIRES: the names are distinct.
inline NamePage PageOfNames(std::vector<std::string>& names, int64_t cursor, int64_t count,
                            const std::string* after) {
  const int64_t n = static_cast<int64_t>(names.size());
  int64_t start = cursor;
  if (after != nullptr) {
    start = std::count_if(names.begin(), names.end(),
                          [&](const std::string& name) { return name <= *after; });
  }
  if (start >= n) return {names.size(), names.size(), 0};
  const int64_t end = std::min(start + (n > 10 ? count : 10), n);
  if (n > 10 || after != nullptr) {
    SortPage(names, static_cast<size_t>(start), static_cast<size_t>(end));
  }
  return {static_cast<size_t>(start), static_cast<size_t>(end), end % n};
}

// The position in `names` (in byte order) of the first name after `last`: where a walk that
// answered `last` goes on.
inline size_t NamesAfter(const std::vector<std::string>& names, const std::string& last) {
  return static_cast<size_t>(std::upper_bound(names.begin(), names.end(), last) - names.begin());
}

// The page of a walk read from its snapshot (`names`, in byte order) at position `at`: the next
// `count` names that `present` still finds in the collection, in order, into `page`. `present`
// answers a run of names with whether each is in the collection now, or false on an error.
// Returns the position after the page's last name (names.size() when the snapshot is done), or
// nothing on an error. Each name is looked up once, however many were deleted meanwhile.
template <typename Present>
std::optional<size_t> PageOfSnapshot(const std::vector<std::string>& names, size_t at,
                                     int64_t count, Present&& present,
                                     std::vector<std::string>* page) {
  const size_t want = static_cast<size_t>(count);
  std::vector<bool> found;
  while (page->size() < want && at < names.size()) {
    const size_t n = std::min(want - page->size(), names.size() - at);
    found.clear();
    if (!present(std::span<const std::string>(names.data() + at, n), &found)) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      if (found[i]) page->push_back(names[at + i]);
    }
    at += n;
  }
  return at;
}

}  // namespace kv::engine
