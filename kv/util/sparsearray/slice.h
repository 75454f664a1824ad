// The slices of a sparse array: a fixed window of `slice_size` indexes held either densely (one
// slot per offset) or sparsely (sorted offsets with their values). Each slice reports the bytes
// it is charged (MemSize) from its current shape in O(1), so the array can track its total by
// deltas. Not safe for concurrent use: the owning array serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::util::sparsearray {

// Bytes charged for the records of the structure (see Array).
inline constexpr int64_t kArrayRecord = 64;
inline constexpr int64_t kFlatDirRecord = 24;
inline constexpr int64_t kSuperDirRecord = 40;
inline constexpr int64_t kBlockRecord = 40;
inline constexpr int64_t kDenseRecord = 40;
inline constexpr int64_t kSparseRecord = 56;
inline constexpr int64_t kSliceRef = 16;
inline constexpr int64_t kValueRef = 8;
inline constexpr int64_t kStringHeader = 16;
inline constexpr int64_t kOffset = 4;

enum class SliceType { kDense = 0, kSparse = 1 };

// Visits (offset, value); returns whether to go on.
using SliceVisitor = std::function<bool(uint64_t, std::string_view)>;

class Slice {
 public:
  virtual ~Slice() = default;
  virtual int64_t Count() const = 0;
  virtual std::optional<std::string_view> Get(uint64_t offset) const = 0;
  virtual bool Remove(uint64_t offset) = 0;
  // Visits the set offsets from `first` to `last` (inclusive), descending when `reverse`;
  // returns false when the visitor stopped the walk.
  virtual bool Scan(uint64_t first, uint64_t last, bool reverse, const SliceVisitor& v) const = 0;
  // Returns whether the offset was not set before.
  virtual bool Set(uint64_t offset, std::string_view value) = 0;
  virtual SliceType Type() const = 0;
  virtual int64_t MemSize() const = 0;
};

class DenseSlice final : public Slice {
 public:
  explicit DenseSlice(uint64_t size) : window_(size) {}
  int64_t Count() const override { return count_; }
  std::optional<std::string_view> Get(uint64_t offset) const override;
  bool Remove(uint64_t offset) override;
  bool Scan(uint64_t first, uint64_t last, bool reverse, const SliceVisitor& v) const override;
  bool Set(uint64_t offset, std::string_view value) override;
  SliceType Type() const override { return SliceType::kDense; }
  int64_t MemSize() const override {
    return kDenseRecord + kValueRef * static_cast<int64_t>(window_.size()) +
           kStringHeader * count_ + val_bytes_;
  }
  uint64_t WindowSize() const { return window_.size(); }

 private:
  std::vector<std::unique_ptr<std::string>> window_;
  int64_t count_ = 0;
  int64_t val_bytes_ = 0;
};

class SparseSlice final : public Slice {
 public:
  int64_t Count() const override { return static_cast<int64_t>(offsets_.size()); }
  std::optional<std::string_view> Get(uint64_t offset) const override;
  bool Remove(uint64_t offset) override;
  bool Scan(uint64_t first, uint64_t last, bool reverse, const SliceVisitor& v) const override;
  bool Set(uint64_t offset, std::string_view value) override;
  SliceType Type() const override { return SliceType::kSparse; }
  int64_t MemSize() const override {
    return kSparseRecord + kOffset * static_cast<int64_t>(offsets_.capacity()) +
           kStringHeader * static_cast<int64_t>(values_.capacity()) + val_bytes_;
  }
  uint64_t OffsetCapacity() const { return offsets_.capacity(); }
  // Appends an entry above every present offset (used when converting from dense).
  void Append(uint64_t offset, std::string_view value);

 private:
  std::vector<uint32_t> offsets_;  // strictly ascending
  std::vector<std::string> values_;
  int64_t val_bytes_ = 0;
};

std::unique_ptr<Slice> ToDense(const Slice& s, uint64_t size);
std::unique_ptr<Slice> ToSparse(const Slice& s, uint64_t size);

}  // namespace kv::util::sparsearray
