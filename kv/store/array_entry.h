// ArrayEntry is the in-memory value of an array key: the shared attributes, a sparse array of
// strings indexed by unsigned 64-bit indexes (slices of 4096, sparse up to 10 entries), the
// insert cursor (the last index written by an insert, a ring write or a seek; all ones when
// unset) and the ring size last used (0 when none). Each set index is a field record named by
// the index's 8 big-endian bytes; the cursor and the ring size are the one-byte fields "P" and
// "S" (8 big-endian bytes each). The main value is the 12-byte header alone.
//
// The cursor and ring arithmetic the array commands share lives here too, so that the typed
// store only adds the keyspace around it.
//
// Thread safety: as every entry, changed only under its key's write lock and read under the
// read or write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kv/store/entry.h"
#include "kv/util/sparsearray/array.h"

namespace kv::store {

inline constexpr std::string_view kUnexpectedArrayField = "unexpected field value for array entry";
inline constexpr std::string_view kErrInsertIndexOverflow = "ERR insert index overflow";
inline constexpr std::string_view kArrayCursorField = "P";
inline constexpr std::string_view kArraySizeField = "S";
inline constexpr uint64_t kArrayCursorUnset = ~uint64_t{0};
// The bytes of the entry record that MemoryCost adds to the array's own size.
inline constexpr int64_t kArrayEntryRecord = 40;

// The 8-byte big-endian field name of an index, and back. REQUIRES (decode): 8 bytes or more.
std::string ArrayIndexName(uint64_t index);
uint64_t ArrayIndexOf(std::string_view name);

class ArrayEntry final : public Entry {
 public:
  static constexpr EntryKind kKind = EntryKind::kArray;

  ArrayEntry();

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "array"; }
  // A copy with the same attributes, cursor and ring size.
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override { return kArrayEntryRecord + value_->MemSize(); }
  // The set indexes ascending: the 8-byte name, no expiry.
  base::Status ForEachField(const FieldVisitor& visit) const override;
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  // "P", "S", then every set index ascending.
  void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>& fn) const override;
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  util::sparsearray::Array& Value() { return *value_; }
  const util::sparsearray::Array& Value() const { return *value_; }
  uint64_t cursor() const { return cursor_; }
  void setCursor(uint64_t c) { cursor_ = c; }
  bool cursorSet() const { return cursor_ != kArrayCursorUnset; }
  uint64_t ringSize() const { return size_; }
  void setRingSize(uint64_t s) { size_ = s; }

  // One past the highest set index (0 when empty; saturates at 2^64 - 1).
  uint64_t MaxIndex() const;
  // The highest set index, or none when empty.
  std::optional<uint64_t> HighestIndex() const;
  // The index the next insert writes: cursor + 1, or 0 when unset or at 2^64 - 2 and above.
  uint64_t NextInsertIndex() const;
  // The first and last indexes an insert of `count` values writes, or "ERR insert index
  // overflow" when they would pass 2^64 - 2 (an empty insert always fails).
  base::Result<std::pair<uint64_t, uint64_t>> InsertRange(uint64_t count) const;
  // The index a ring of `size` writes next: cursor + 1 (0 when unset), modulo the size.
  // REQUIRES: size > 0.
  uint64_t NextRingIndex(uint64_t size) const;

  // Whether a ring write with `size` must first compact the array, and with which modulus and
  // item limit.
  struct Rework {
    uint64_t modulus;
    uint64_t keep;
  };
  std::optional<Rework> RingNeedsRework(uint64_t size) const;
  // The compacted array as a new entry: the newest run of consecutive set indexes that ends at
  // the cursor (at most `keep` items, indexes taken modulo `modulus`), laid out from index 0
  // oldest first, with the cursor on the last item copied (unset when none) and ring size 0.
  // The new entry keeps every attribute of this one, the expiry included.
  std::shared_ptr<ArrayEntry> RingRework(uint64_t modulus, uint64_t keep) const;

  // The values of the last `n` indexes walking back from the cursor (from the highest set
  // index when the cursor is unset), at most Count of them, wrapping below 0 to the highest
  // index; none for an unset index. Newest first when `newest_first`, else oldest first.
  std::vector<std::optional<std::string>> LastItems(uint64_t n, bool newest_first) const;

 private:
  std::unique_ptr<util::sparsearray::Array> value_;
  uint64_t cursor_ = kArrayCursorUnset;
  uint64_t size_ = 0;
};

// Makes CreateEntry build ArrayEntry values for type byte 16. Runs once at start-up (also done
// by a static initialiser of array_entry.cc); later calls do nothing.
void RegisterArrayEntryKind();

}  // namespace kv::store
