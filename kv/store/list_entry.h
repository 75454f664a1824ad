// ListEntry is the in-memory value of a list key: the shared attributes, a power-of-two deque of
// items (head first) and the summed byte length of the items. Every item carries a signed 64-bit
// ordering score that strictly increases from head to tail; the score is the item's persisted
// identity: each item is stored as a field record of its own named by the score's 8 big-endian
// bytes, so a change writes only the records of the items it touches. The main value is the
// 12-byte header alone.
//
// Thread safety: as every entry, changed only under its key's write lock and read under the
// read or write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/shared/collections/deque.h"
#include "kv/store/entry.h"

namespace kv::store {

// One item of a list.
struct ListItem {
  std::string Value;
  int64_t Score = 0;
};

// Score spacing: consecutive pushes are one step apart; an end without a neighbour counts as
// the end gap away; a renumbered list puts a new item half a step from its neighbours.
inline constexpr int64_t kListScoreStep = 0x100000;
inline constexpr int64_t kListScoreEndGap = 0x200000;
inline constexpr int64_t kListScoreHalfStep = 0x80000;
// The base capacity of a list rebuilt from records or duplicated.
inline constexpr size_t kListBaseCapacity = 16;

// The internal error of malformed list field records.
inline constexpr std::string_view kUnexpectedListField = "unexpected field value for list entry";

// The 8-byte big-endian two's-complement field name of a score, and back. REQUIRES (decode):
// at least 8 bytes.
std::string ListScoreName(int64_t score);
int64_t ListScoreOf(std::string_view name);

class ListEntry final : public Entry {
 public:
  using Items = shared::collections::Deque<ListItem>;
  static constexpr EntryKind kKind = EntryKind::kList;

  ListEntry() = default;

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "list"; }
  std::shared_ptr<Entry> Duplicate() const override;
  // The entry record, one item slot per slot of the deque's ring (its capacity, not its length)
  // and the item bytes.
  int64_t MemoryCost() const override;
  // Once per item, head to tail: the item's bytes as the name, no expiry.
  base::Status ForEachField(const FieldVisitor& visit) const override;
  // Applies one replayed item record: a value sets (or inserts) the item of that score, no
  // value removes it.
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  // Once per item, head to tail: the 8-byte score name and the item's bytes.
  void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>& fn) const override;
  // Installs the items of records loaded from disk, ordered by score.
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  const Items& Value() const { return value_; }
  Items& MutableValue() { return value_; }
  // The summed byte length of the items.
  int64_t cost() const { return cost_; }
  void addCost(int64_t delta) { cost_ += delta; }

  // Appends items head to tail (scores must already increase) and sets the base capacity.
  void setItems(std::vector<ListItem> items);

 private:
  Items value_;
  int64_t cost_ = 0;
};

// The fixed parts of a list's cost: the entry record and one ring slot.
inline constexpr int64_t kListEntryRecordSize = static_cast<int64_t>(sizeof(ListEntry));
inline constexpr int64_t kListItemSlotSize = static_cast<int64_t>(sizeof(ListItem));

// Makes CreateEntry build ListEntry values for type bytes 8 and 3. Runs once at start-up (also
// done by a static initialiser of list_entry.cc); later calls do nothing.
void RegisterListEntryKind();

}  // namespace kv::store
