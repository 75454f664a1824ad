/*
 * Implements the sparse slice as two parallel lists, where values_[i] belongs to offsets_[i], and
 * the conversion into that form. Every lookup is a binary search over the offsets, so each change
 * must keep them ascending and touch both lists at the same position.
 */
#include <algorithm>

#include "kv/util/sparsearray/slice.h"

namespace kv::util::sparsearray {

std::optional<std::string_view> SparseSlice::Get(uint64_t offset) const {
  auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
  if (it == offsets_.end() || *it != offset) return std::nullopt;
  return std::string_view(values_[static_cast<size_t>(it - offsets_.begin())]);
}

bool SparseSlice::Remove(uint64_t offset) {
  auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
  if (it == offsets_.end() || *it != offset) return false;
  const size_t i = static_cast<size_t>(it - offsets_.begin());
  // The size must be read before the erase. Erasing keeps the capacity of both lists, so the
  // charge falls only by the value's bytes.
  val_bytes_ -= static_cast<int64_t>(values_[i].size());
  offsets_.erase(it);
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

bool SparseSlice::Scan(uint64_t first, uint64_t last, bool reverse, const SliceVisitor& v) const {
  if (first > last) return true;
  if (!reverse) {
    for (auto it = std::lower_bound(offsets_.begin(), offsets_.end(), first);
         it != offsets_.end() && *it <= last; ++it) {
      if (!v(*it, values_[static_cast<size_t>(it - offsets_.begin())])) return false;
    }
  } else {
    // Start at the last offset not above `last`.
    auto it = std::upper_bound(offsets_.begin(), offsets_.end(), last);
    // With offsets 5, 10, 15 and a range of 6 to 12, the search lands on 15, the loop steps back
    // to 10 and visits it, then stops at 5.
    while (it != offsets_.begin()) {
      --it;
      if (*it < first) break;
      if (!v(*it, values_[static_cast<size_t>(it - offsets_.begin())])) return false;
    }
  }
  return true;
}

bool SparseSlice::Set(uint64_t offset, std::string_view value) {
  auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
  // Taken as a number now, because inserting into offsets_ may invalidate the iterator before
  // values_ is updated.
  const size_t i = static_cast<size_t>(it - offsets_.begin());
  if (it != offsets_.end() && *it == offset) {
    val_bytes_ += static_cast<int64_t>(value.size()) - static_cast<int64_t>(values_[i].size());
    values_[i].assign(value);
    return false;
  }
  offsets_.insert(it, static_cast<uint32_t>(offset));
  values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(i), std::string(value));
  val_bytes_ += static_cast<int64_t>(value.size());
  return true;
}

void SparseSlice::Append(uint64_t offset, std::string_view value) {
  offsets_.push_back(static_cast<uint32_t>(offset));
  values_.emplace_back(value);
  val_bytes_ += static_cast<int64_t>(value.size());
}

std::unique_ptr<Slice> ToSparse(const Slice& s, uint64_t size) {
  auto sp = std::make_unique<SparseSlice>();
  // The ascending scan is what meets Append's precondition, as Append itself does no search or
  // check.
  s.Scan(0, size - 1, false, [&](uint64_t o, std::string_view v) {
    sp->Append(o, v);
    return true;
  });
  return sp;
}

}  // namespace kv::util::sparsearray
