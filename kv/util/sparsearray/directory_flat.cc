/*
 * Implements the flat directory as a vector indexed by slice number, where a null pointer marks an
 * absent slice. Set can lengthen the list; nothing here shortens it, so its charge never falls.
 */
#include <bit>

#include "kv/util/sparsearray/directory.h"

namespace kv::util::sparsearray {

void FlatDir::Each(const DirVisitor& v) const {
  for (uint64_t n = 0; n < slices_.size(); ++n) {
    if (slices_[n] && !v(n, *slices_[n])) return;
  }
}

void FlatDir::Scan(uint64_t first, uint64_t last, bool reverse, const DirVisitor& v) const {
  if (slices_.empty() || first >= slices_.size()) return;
  if (last >= slices_.size()) last = slices_.size() - 1;
  if (first > last) return;
  if (!reverse) {
    for (uint64_t n = first; n <= last; ++n) {
      if (slices_[n] && !v(n, *slices_[n])) return;
    }
  } else {
    // Testing before decrementing lets the unsigned counter reach slot 0: with first 0 and last 3
    // it visits 3, 2, 1, 0 and ends.
    for (uint64_t n = last + 1; n-- > first;) {
      if (slices_[n] && !v(n, *slices_[n])) return;
    }
  }
}

void FlatDir::Set(uint64_t n, std::unique_ptr<Slice> s) {
  if (n >= slices_.size()) {
    if (!s) return;
    slices_.resize(std::bit_ceil(n + 1));  // 1 for slice 0, 2 for slice 1, 8 for slice 5
  }
  slices_[n] = std::move(s);
}

std::unique_ptr<Slice> FlatDir::Take(uint64_t n) {
  if (n >= slices_.size()) return nullptr;
  return std::move(slices_[n]);
}

}  // namespace kv::util::sparsearray
