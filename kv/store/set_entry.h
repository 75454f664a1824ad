// SetEntry is the in-memory value of a set key: the shared attributes, a hash set of distinct
// byte-string members (no order; every walk goes in the hash set's iteration order) and the
// summed element cost (member length + 16 per member). The main value is the 12-byte header
// alone; each member is stored as a field record of its own named by the member's bytes with
// an empty value, so a change writes only the records of the members it touches.
//
// Thread safety: as every entry, changed only under its key's write lock and read under the
// read or write lock.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "kv/store/entry.h"

namespace kv::store {

using SetMembers = absl::flat_hash_set<std::string>;

// The internal error of malformed set field records.
inline constexpr std::string_view kUnexpectedSetField = "unexpected field value for set entry";

// Per-member cost: the bytes plus one string reference.
inline constexpr int64_t kSetMemberOverhead = 16;
inline int64_t SetMemberCost(std::string_view m) {
  return static_cast<int64_t>(m.size()) + kSetMemberOverhead;
}

// The estimate of a hash map's own memory for n entries.
inline int64_t SetMapOverhead(size_t n) {
  return 48 + 8 * static_cast<int64_t>(std::ceil(1.65 * static_cast<double>(n) / 8));
}

class SetEntry final : public Entry {
 public:
  static constexpr EntryKind kKind = EntryKind::kSet;
  static constexpr int64_t kRecordSize = 32;

  SetEntry() = default;
  // Takes the members over and sums their cost.
  explicit SetEntry(SetMembers members);

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "set"; }
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override {
    return kRecordSize + SetMapOverhead(value_.size()) + cost_;
  }
  // Each member (over a snapshot) with the zero time as expiry.
  base::Status ForEachField(const FieldVisitor& visit) const override;
  // No value removes the member; an empty value adds it; a present member stays as it is.
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  // Once per member: the member's bytes and the empty value.
  void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>& fn) const override;
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  const SetMembers& Value() const { return value_; }
  bool contains(std::string_view m) const { return value_.contains(view(m)); }
  int64_t cost() const { return cost_; }

  // Adds a member; whether it was absent.
  bool add(std::string_view m);
  // Removes a member; whether it was present.
  bool remove(std::string_view m);

 private:
  // absl's own string view, which the set's lookups take (it is not std::string_view here).
  static absl::string_view view(std::string_view s) {
    return absl::string_view(s.data(), s.size());
  }

  SetMembers value_;
  int64_t cost_ = 0;
};

// Makes CreateEntry build SetEntry values for type bytes 7 and 2. Runs once at start-up (also
// done by a static initialiser of set_entry.cc); later calls do nothing.
void RegisterSetEntryKind();

}  // namespace kv::store
