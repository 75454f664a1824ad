// The page of a cursor walk over a collection's names in byte order (HSCAN, SSCAN).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

}  // namespace kv::engine
