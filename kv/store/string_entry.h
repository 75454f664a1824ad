// StringEntry is the in-memory value of a string key: the shared attributes and one
// binary-safe byte string. Its persisted main value is the 12-byte header followed by the
// value's bytes; a string key has no field records.
//
// Thread safety: as every entry, changed only under its key's write lock and read under the
// read or write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/store/entry.h"

namespace kv::store {

class StringEntry final : public Entry {
 public:
  static constexpr EntryKind kKind = EntryKind::kString;
  // The fixed part of the cost: the entry record itself.
  static constexpr int64_t kRecordSize = static_cast<int64_t>(sizeof(Entry) + sizeof(std::string));

  StringEntry() = default;
  explicit StringEntry(std::string value) : value_(std::move(value)) {}

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "string"; }
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override { return kRecordSize + static_cast<int64_t>(value_.size()); }
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  const std::string& Value() const { return value_; }
  std::string& MutableValue() { return value_; }
  void SetValue(std::string v) { value_ = std::move(v); }

 protected:
  size_t payloadLen() const override { return value_.size(); }
  void writePayload(char* out) const override { value_.copy(out, value_.size()); }
  base::Status readPayload(std::string_view payload) override {
    value_.assign(payload.data(), payload.size());
    return base::Ok();
  }

 private:
  std::string value_;
};

// The internal error of field updates and field loads on a string.
inline constexpr std::string_view kStringHasNoFields = "not supported for string entry";

// Makes CreateEntry build StringEntry values for type bytes 6 and 1. Runs once at start-up
// (also done by a static initialiser of string_entry.cc); later calls do nothing.
void RegisterStringEntryKind();

}  // namespace kv::store
