// The directories of a sparse array: they map a slice number to its slice. The flat directory
// is a list indexed by slice number whose length is a power of two; the super directory keeps
// sorted blocks of `slices_per_block` slots and serves slice numbers of any size. Each reports
// its charged bytes in O(1). Not safe for concurrent use: the owning array serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kv/util/sparsearray/slice.h"

namespace kv::util::sparsearray {

enum class DirectoryType { kFlat = 0, kSuper = 1 };

// Visits (slice number, slice); returns whether to go on.
using DirVisitor = std::function<bool(uint64_t, Slice&)>;

class Directory {
 public:
  virtual ~Directory() = default;
  // Visits every present slice in ascending slice number.
  virtual void Each(const DirVisitor& v) const = 0;
  virtual Slice* Get(uint64_t n) const = 0;
  // Visits the present slices from `first` to `last` (inclusive), descending when `reverse`.
  virtual void Scan(uint64_t first, uint64_t last, bool reverse, const DirVisitor& v) const = 0;
  // Stores a slice (or none) at slice number n.
  virtual void Set(uint64_t n, std::unique_ptr<Slice> s) = 0;
  // Takes the slice out of slot n, leaving it empty as Set(n, nullptr) does.
  virtual std::unique_ptr<Slice> Take(uint64_t n) = 0;
  virtual DirectoryType Type() const = 0;
  virtual int64_t MemSize() const = 0;
};

class FlatDir final : public Directory {
 public:
  void Each(const DirVisitor& v) const override;
  Slice* Get(uint64_t n) const override { return n < slices_.size() ? slices_[n].get() : nullptr; }
  void Scan(uint64_t first, uint64_t last, bool reverse, const DirVisitor& v) const override;
  void Set(uint64_t n, std::unique_ptr<Slice> s) override;
  std::unique_ptr<Slice> Take(uint64_t n) override;
  DirectoryType Type() const override { return DirectoryType::kFlat; }
  int64_t MemSize() const override {
    return kFlatDirRecord + kSliceRef * static_cast<int64_t>(slices_.size());
  }
  uint64_t Length() const { return slices_.size(); }

 private:
  std::vector<std::unique_ptr<Slice>> slices_;
};

class SuperDir final : public Directory {
 public:
  explicit SuperDir(uint64_t slices_per_block) : per_block_(slices_per_block) {}
  void Each(const DirVisitor& v) const override;
  Slice* Get(uint64_t n) const override;
  void Scan(uint64_t first, uint64_t last, bool reverse, const DirVisitor& v) const override;
  void Set(uint64_t n, std::unique_ptr<Slice> s) override;
  std::unique_ptr<Slice> Take(uint64_t n) override;
  DirectoryType Type() const override { return DirectoryType::kSuper; }
  int64_t MemSize() const override { return mem_bytes_; }
  uint64_t BlockCapacity() const { return blocks_.capacity(); }
  uint64_t BlockCount() const { return blocks_.size(); }

 private:
  struct Block {
    uint64_t id;
    int64_t count = 0;
    std::vector<std::unique_ptr<Slice>> slices;
  };
  // The position of the first block whose id is not below `id`.
  size_t LowerBound(uint64_t id) const;
  int64_t BlockCharge() const {
    return kSliceRef * static_cast<int64_t>(per_block_) + kBlockRecord;
  }

  uint64_t per_block_;
  std::vector<std::unique_ptr<Block>> blocks_;
  int64_t mem_bytes_ = kSuperDirRecord;
};

}  // namespace kv::util::sparsearray
