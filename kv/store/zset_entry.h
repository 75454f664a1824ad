// SortedSetEntry is the in-memory value of a sorted-set key: the shared attributes, the skip
// list with its member map, and the summed cost of the members (member length + 72 each).
// Each member is persisted as a field record of its own named by the member's bytes, holding
// the score's IEEE-754 bit pattern in 8 big-endian bytes; the main value is the header alone.
// A sorted set held in the keyspace has at least one member and never a NaN score.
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
#include "kv/util/sortedset/sorted_set.h"

namespace kv::store {

using util::sortedset::SortedSet;
using util::sortedset::SortedSetNode;

// The internal error of malformed member records.
inline constexpr std::string_view kUnexpectedSortedSetField =
    "unexpected field value for sorted-set entry";

// What one member costs besides its bytes, and the fixed parts of a set's cost.
inline constexpr int64_t kSortedSetMemberOverhead = 72;
inline constexpr int64_t kSortedSetBaseOverhead = 72;
inline constexpr int64_t kSortedSetEntryOverhead = 48;

// The 8-byte big-endian bit pattern of a score, and back (REQUIRES: 8 bytes).
std::string sortedSetScoreToBytes(double score);
double bytesToSortedSetScore(std::string_view bytes);

// The cost of one member.
inline int64_t SortedSetMemberCost(std::string_view member) {
  return static_cast<int64_t>(member.size()) + kSortedSetMemberOverhead;
}

class SortedSetEntry final : public Entry {
 public:
  static constexpr EntryKind kKind = EntryKind::kSortedSet;

  SortedSetEntry() : value_(std::make_unique<SortedSet>()) {}
  // Wraps a built set (zeroed attributes), its cost summed over the members.
  explicit SortedSetEntry(std::unique_ptr<SortedSet> set);

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "zset"; }
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override;
  // Once per member in member-map order, with no expiry.
  base::Status ForEachField(const FieldVisitor& visit) const override;
  // A name without value removes that member; a name with an 8-byte score sets it.
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  // Once per member: its bytes and the 8-byte score.
  void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>& fn) const override;
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  const SortedSet& Value() const { return *value_; }
  SortedSet& MutableValue() { return *value_; }
  int64_t cost() const { return cost_; }
  void addCost(int64_t delta) { cost_ += delta; }

 private:
  // Adds or re-scores one loaded member, keeping NaN out.
  base::Status setMember(std::string_view member, std::string_view score_bytes);

  std::unique_ptr<SortedSet> value_;
  int64_t cost_ = 0;
};

// Makes CreateEntry build SortedSetEntry values for type bytes 9 and 4. Runs once (also done by
// a static initialiser of zset_entry.cc); later calls do nothing.
void RegisterSortedSetEntryKind();

}  // namespace kv::store
