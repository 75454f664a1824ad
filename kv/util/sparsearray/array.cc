/*
 * Maps 64-bit indexes to string values by splitting an index into a slice number, looked up in a
 * directory, and an offset inside that slice. Slices exist only while they hold entries, and
 * change between a sparse and a dense form as their count moves. Set, Delete and DelRange keep the
 * entry count and memory total current by adding before-and-after differences, so each size has to
 * be read before the step that changes it.
 */
#include "kv/util/sparsearray/array.h"

#include <vector>

namespace kv::util::sparsearray {

Array::Array(uint64_t slice_size, int sparse_max, int sparse_min, uint64_t super_block_slots)
    : dir_(std::make_unique<FlatDir>()),
      mem_size_(kArrayRecord + kFlatDirRecord),
      slice_size_(slice_size),
      sparse_max_(sparse_max),
      sparse_min_(sparse_min),
      super_block_slots_(super_block_slots) {}

// A slice turns dense on its 11th entry and sparse again only when it falls to 4. Between 5 and 10
// entries it keeps the form it has, so alternating adds and deletes at one boundary don't convert
// it each time.
std::unique_ptr<Array> NewStoreArray() { return std::make_unique<Array>(4096, 10, 5, 2048); }

std::optional<std::string_view> Array::Get(uint64_t i) const {
  const Slice* s = dir_->Get(i / slice_size_);
  if (s == nullptr) return std::nullopt;
  return s->Get(i % slice_size_);
}

bool Array::Set(uint64_t i, std::string_view value) {
  const uint64_t n = i / slice_size_;
  const int64_t dir_before = dir_->MemSize();
  // With the store's sizes, index 8388608 (4096 * 2048) is the first to need slice 2048 and so
  // move the array to a SuperDir. Later deletions don't bring the flat directory back.
  if (IsFlat() && n >= super_block_slots_) {
    auto super = std::make_unique<SuperDir>(super_block_slots_);
    // Slice numbers are gathered first because Take changes the directory that Each is walking.
    std::vector<uint64_t> present;
    dir_->Each([&](uint64_t k, Slice&) {
      present.push_back(k);
      return true;
    });
    for (uint64_t k : present) super->Set(k, dir_->Take(k));
    dir_ = std::move(super);
  }
  Slice* s = dir_->Get(n);
  if (s == nullptr) {
    dir_->Set(n, std::make_unique<SparseSlice>());
    s = dir_->Get(n);
  }
  // Only a slice created just above is empty here. Counting it as 0 adds its whole size to the
  // total below.
  const int64_t slice_before = s->Count() == 0 ? 0 : s->MemSize();
  const bool added = s->Set(i % slice_size_, value);
  if (added) ++count_;
  if (s->Type() == SliceType::kSparse && s->Count() > sparse_max_) {
    dir_->Set(n, ToDense(*s, slice_size_));
    // The directory now holds the converted slice, so the old pointer must not be used again.
    s = dir_->Get(n);
  }
  mem_size_ += (s->MemSize() - slice_before) + (dir_->MemSize() - dir_before);
  return added;
}

bool Array::Delete(uint64_t i) {
  const uint64_t n = i / slice_size_;
  Slice* s = dir_->Get(n);
  if (s == nullptr) return false;
  const int64_t slice_before = s->MemSize();
  const int64_t dir_before = dir_->MemSize();
  if (!s->Remove(i % slice_size_)) return false;
  --count_;
  if (s->Count() > 0) {
    if (s->Type() == SliceType::kDense && s->Count() < sparse_min_) {
      dir_->Set(n, ToSparse(*s, slice_size_));
      s = dir_->Get(n);
    }
    mem_size_ += (s->MemSize() - slice_before) + (dir_->MemSize() - dir_before);
  } else {
    // An emptied slice leaves the directory, and its full earlier size is subtracted. It was
    // measured before the removal because the slice can't be read after this.
    dir_->Set(n, nullptr);
    mem_size_ += (dir_->MemSize() - dir_before) - slice_before;
  }
  return true;
}

// Both ends are inclusive. With slices of 4096, deleting 4000 to 9000 takes offsets 4000-4095 of
// slice 0, all of slice 1 and offsets 0-808 of slice 2.
uint64_t Array::DelRange(uint64_t a, uint64_t b) {
  if (b < a) return 0;
  const uint64_t sa = a / slice_size_, sb = b / slice_size_;
  std::vector<uint64_t> targets;
  dir_->Scan(sa, sb, false, [&](uint64_t k, Slice&) {
    targets.push_back(k);
    return true;
  });
  const int64_t dir_before = dir_->MemSize();
  int64_t slices_delta = 0;
  uint64_t removed = 0;
  for (uint64_t k : targets) {
    Slice* s = dir_->Get(k);
    const uint64_t lo = k == sa ? a % slice_size_ : 0;
    const uint64_t hi = k == sb ? b % slice_size_ : slice_size_ - 1;
    const int64_t before = s->MemSize();
    // A wholly covered slice is dropped by its count alone, without visiting its entries.
    if (lo == 0 && hi == slice_size_ - 1) {
      const auto c = static_cast<uint64_t>(s->Count());
      count_ -= c;
      removed += c;
      dir_->Set(k, nullptr);
      slices_delta -= before;
      continue;
    }
    // Offsets are collected before removal so the slice doesn't change under its own scan.
    std::vector<uint64_t> offsets;
    s->Scan(lo, hi, false, [&](uint64_t o, std::string_view) {
      offsets.push_back(o);
      return true;
    });
    for (uint64_t o : offsets) s->Remove(o);
    count_ -= offsets.size();
    removed += offsets.size();
    if (s->Count() == 0) {
      dir_->Set(k, nullptr);
      slices_delta -= before;
      continue;
    }
    if (s->Type() == SliceType::kDense && s->Count() < sparse_min_) {
      dir_->Set(k, ToSparse(*s, slice_size_));
      s = dir_->Get(k);
    }
    slices_delta += s->MemSize() - before;
  }
  mem_size_ += slices_delta + (dir_->MemSize() - dir_before);
  return removed;
}

void Array::Scan(uint64_t a, uint64_t b, bool reverse, const Visitor& v) const {
  if (b < a) return;
  const uint64_t sa = a / slice_size_, sb = b / slice_size_;
  // The direction goes to both directory and slice, so a reverse scan descends across slice
  // borders too. The visitor's result is returned through both levels.
  dir_->Scan(sa, sb, reverse, [&](uint64_t k, Slice& s) {
    const uint64_t lo = k == sa ? a % slice_size_ : 0;
    const uint64_t hi = k == sb ? b % slice_size_ : slice_size_ - 1;
    const uint64_t base = k * slice_size_;
    return s.Scan(lo, hi, reverse,
                  [&](uint64_t o, std::string_view val) { return v(base + o, val); });
  });
}

void Array::Each(const Visitor& v) const {
  dir_->Each([&](uint64_t k, Slice& s) {
    const uint64_t base = k * slice_size_;
    return s.Scan(0, slice_size_ - 1, false,
                  [&](uint64_t o, std::string_view val) { return v(base + o, val); });
  });
}

// Recounts from scratch the sum that mem_size_ tracks step by step.
int64_t Array::ComputeMemSize() const {
  int64_t total = kArrayRecord + dir_->MemSize();
  dir_->Each([&](uint64_t, Slice& s) {
    total += s.MemSize();
    return true;
  });
  return total;
}

Stats Array::GetStats(bool detailed) const {
  Stats st;
  st.Count = count_;
  st.SliceSize = slice_size_;
  if (const auto* flat = dynamic_cast<const FlatDir*>(dir_.get())) {
    st.DirectorySize = static_cast<int64_t>(flat->Length());
  } else {
    const auto* super = static_cast<const SuperDir*>(dir_.get());
    st.DirectorySize = static_cast<int64_t>(super->BlockCapacity());
    st.SuperDirEntries = static_cast<int64_t>(super->BlockCount());
  }
  double dense_size = 0, dense_fill = 0, sparse_size = 0;
  dir_->Each([&](uint64_t, Slice& s) {
    ++st.Slices;
    if (!detailed) return true;
    if (const auto* d = dynamic_cast<const DenseSlice*>(&s)) {
      ++st.DenseSlices;
      dense_size += static_cast<double>(d->WindowSize());
      // Each slice's fill weighs equally: 10 of 10 and 10 of 100 average 0.55, not 20/110.
      dense_fill += static_cast<double>(d->Count()) / static_cast<double>(d->WindowSize());
    } else {
      ++st.SparseSlices;
      sparse_size += static_cast<double>(static_cast<const SparseSlice&>(s).OffsetCapacity());
    }
    return true;
  });
  // These counts also stay zero when detail wasn't requested, which skips the divisions.
  if (st.DenseSlices > 0) {
    st.AvgDenseSize = dense_size / static_cast<double>(st.DenseSlices);
    st.AvgDenseFill = dense_fill / static_cast<double>(st.DenseSlices);
  }
  if (st.SparseSlices > 0) st.AvgSparseSize = sparse_size / static_cast<double>(st.SparseSlices);
  return st;
}

}  // namespace kv::util::sparsearray
