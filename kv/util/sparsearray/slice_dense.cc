/*
 * Implements the dense slice, where each offset has its own slot and a null pointer means unset,
 * and the conversion into that form. Set and Remove keep count_ and val_bytes_ in step with the
 * slots, since MemSize is computed from them.
 */
#include "kv/util/sparsearray/slice.h"

namespace kv::util::sparsearray {

std::optional<std::string_view> DenseSlice::Get(uint64_t offset) const {
  if (offset >= window_.size() || !window_[offset]) return std::nullopt;
  return std::string_view(*window_[offset]);
}

bool DenseSlice::Remove(uint64_t offset) {
  if (offset >= window_.size() || !window_[offset]) return false;
  val_bytes_ -= static_cast<int64_t>(window_[offset]->size());
  window_[offset].reset();
  --count_;
  return true;
}

bool DenseSlice::Scan(uint64_t first, uint64_t last, bool reverse, const SliceVisitor& v) const {
  if (window_.empty()) return true;
  if (last >= window_.size()) last = window_.size() - 1;
  if (first > last) return true;
  if (!reverse) {
    for (uint64_t o = first; o <= last; ++o) {
      if (window_[o] && !v(o, *window_[o])) return false;
    }
  } else {
    for (uint64_t o = last + 1; o-- > first;) {
      if (window_[o] && !v(o, *window_[o])) return false;
    }
  }
  return true;
}

bool DenseSlice::Set(uint64_t offset, std::string_view value) {
  if (offset >= window_.size()) return false;
  auto& slot = window_[offset];
  const bool added = !slot;
  if (added) {
    ++count_;
  } else {
    val_bytes_ -= static_cast<int64_t>(slot->size());
  }
  // The new string is built before the old one is destroyed, so `value` may be a view of the text
  // being replaced.
  slot = std::make_unique<std::string>(value);
  val_bytes_ += static_cast<int64_t>(value.size());
  return added;
}

std::unique_ptr<Slice> ToDense(const Slice& s, uint64_t size) {
  auto d = std::make_unique<DenseSlice>(size);
  // Copying through Set, rather than into the slots directly, also builds up the new slice's count
  // and byte total.
  s.Scan(0, size - 1, false, [&](uint64_t o, std::string_view v) {
    d->Set(o, v);
    return true;
  });
  return d;
}

}  // namespace kv::util::sparsearray
