// The page of a cursor walk over a collection's names in byte order (HSCAN, SSCAN).
#pragma once

#include <algorithm>
#include <cstddef>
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

}  // namespace kv::engine
