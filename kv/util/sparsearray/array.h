// Array: strings indexed by an unsigned 64-bit index, most indexes unset. The index space is cut
// into slices of `slice_size` indexes; a directory (flat while every slice number is below
// `super_block_slots`, then the super directory for good) maps slice numbers to slices, and a
// slice holds its entries sparsely up to `sparse_max` entries, densely above that, and goes back
// to the sparse form when a removal leaves it with fewer than `sparse_min`. The array keeps its
// entry count and its charged bytes (MemSize) by deltas, both O(1) to read: the array record
// (64), the directory (flat: 24 + 16 per slot; super: 40, + 16 per slot and 40 per block, + 8
// per slot of block-list capacity), dense slices (40 + 8 per index + 16 per value + value
// bytes) and sparse slices (56 + 4 per offset and 16 per value of list capacity + value bytes).
//
// Not safe for concurrent use: the owner serialises every call (the value store holds the key's
// lock). Visitors must not change the array they walk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv/util/sparsearray/directory.h"
#include "kv/util/sparsearray/slice.h"

namespace kv::util::sparsearray {

struct Stats {
  uint64_t Count = 0;
  uint64_t SliceSize = 0;
  int64_t Slices = 0;
  int64_t DirectorySize = 0;
  int64_t SuperDirEntries = 0;
  int64_t DenseSlices = 0;
  int64_t SparseSlices = 0;
  double AvgDenseSize = 0;
  double AvgDenseFill = 0;
  double AvgSparseSize = 0;
};

// Visits (index, value); returns whether to go on.
using Visitor = std::function<bool(uint64_t, std::string_view)>;

class Array {
 public:
  // REQUIRES: slice_size > 0 and below 2^32, super_block_slots > 0.
  Array(uint64_t slice_size, int sparse_max, int sparse_min, uint64_t super_block_slots);
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  int64_t MemSize() const { return mem_size_; }
  uint64_t Count() const { return count_; }
  uint64_t SliceSize() const { return slice_size_; }
  bool IsFlat() const { return dir_->Type() == DirectoryType::kFlat; }

  std::optional<std::string_view> Get(uint64_t i) const;
  // Returns true when the index was not set before.
  bool Set(uint64_t i, std::string_view value);
  // Returns true when the index was set.
  bool Delete(uint64_t i);
  // Clears every index from a to b (inclusive); returns the number removed.
  uint64_t DelRange(uint64_t a, uint64_t b);
  // Visits the set indexes from a to b (inclusive), descending when `reverse`, until the
  // visitor returns false.
  void Scan(uint64_t a, uint64_t b, bool reverse, const Visitor& v) const;
  void Each(const Visitor& v) const;
  Stats GetStats(bool detailed) const;
  // MemSize recomputed by walking every slice (for consistency checks): equals MemSize().
  int64_t ComputeMemSize() const;

 private:
  std::unique_ptr<Directory> dir_;
  uint64_t count_ = 0;
  int64_t mem_size_;
  uint64_t slice_size_;
  int sparse_max_;
  int sparse_min_;
  uint64_t super_block_slots_;
};

// The array the value store creates for every array key: slices of 4096 indexes, sparse up to
// 10 entries, back to sparse below 5, 2048 slots per super-directory block (so a flat directory
// covers indexes 0 to 8388607).
std::unique_ptr<Array> NewStoreArray();

}  // namespace kv::util::sparsearray
