/*
 * Converts a list between its in-memory deque and the per-item records that persist it, and keeps
 * the byte total used for memory accounting. Loading decodes each record name into a score, sorts
 * the items and hands them to setItems, which copying also uses. Replay then applies single
 * records by searching on the score, so both paths must leave the scores ascending. Whatever adds,
 * replaces or removes an item here adjusts cost_ in the same step.
 */
#include "kv/store/list_entry.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "kv/store/attributes.h"

namespace kv::store {

std::string ListScoreName(int64_t score) {
  std::string name(8, '\0');
  PutU64(name.data(), static_cast<uint64_t>(score));
  return name;
}

int64_t ListScoreOf(std::string_view name) { return static_cast<int64_t>(GetU64(name.data())); }

std::shared_ptr<Entry> ListEntry::Duplicate() const {
  auto d = std::make_shared<ListEntry>();
  d->attributes() = attributes();
  std::vector<ListItem> items;
  items.reserve(value_.Len());
  value_.ForEach([&](const ListItem& it) { items.push_back(it); });
  // The copy's cost_ starts at zero and setItems sums it again, so it must not be copied
  // separately.
  d->setItems(std::move(items));
  return d;
}

int64_t ListEntry::MemoryCost() const {
  return kListEntryRecordSize + kListItemSlotSize * static_cast<int64_t>(value_.Cap()) + cost_;
}

base::Status ListEntry::ForEachField(const FieldVisitor& visit) const {
  const auto no_expiry = std::chrono::system_clock::time_point::max();
  for (size_t i = 0; i < value_.Len(); ++i) {
    base::Status st = visit(value_.At(i).Value, no_expiry);
    if (!st.ok()) return st;
  }
  return base::Ok();
}

void ListEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (size_t i = 0; i < value_.Len(); ++i) {
    const ListItem& it = value_.At(i);
    fn(ListScoreName(it.Score), it.Value);
  }
}

void ListEntry::setItems(std::vector<ListItem> items) {
  // Pushing one by one doubles the ring from 16 until the items fit, which is the capacity a
  // single grow to the final count would give.
  for (ListItem& it : items) {
    // The size is read before the move below empties the string. The sum adds to cost_ without
    // resetting it, matching the append.
    cost_ += static_cast<int64_t>(it.Value.size());
    value_.PushBack(std::move(it));
  }
  value_.SetBaseCap(kListBaseCapacity);
}

base::Status ListEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  std::vector<ListItem> items;
  items.reserve(fields.size());
  for (record::RecordField& f : fields) {
    // ListScoreOf reads eight bytes without checking the length. Failing here leaves value_ and
    // cost_ unchanged, though values of earlier fields have already been moved out.
    if (f.k.size() < 8) return base::Error(std::string(kUnexpectedListField));
    items.push_back(ListItem{std::move(f.v), ListScoreOf(f.k)});
  }
  // Records arrive in byte order of their names, which puts negative scores after positive
  // ones: order them numerically.
  std::stable_sort(items.begin(), items.end(),
                   [](const ListItem& a, const ListItem& b) { return a.Score < b.Score; });
  setItems(std::move(items));
  return base::Ok();
}

base::Status ListEntry::applyFieldUpdate(const shared::record::Field& update, const Config&) {
  if (!update.field || update.field->size() != 8) {
    return base::Error(std::string(kUnexpectedListField));
  }
  const int64_t score = ListScoreOf(*update.field);
  if (update.value) {
    // The first item whose score is not below the record's.
    size_t lo = 0, hi = value_.Len();
    // With scores 0, 10, 20 and a record for 10, mid 1 sets hi to 1, then mid 0 sets lo to 1, the
    // matching item. A record for 25 ends with lo equal to the length, so the insert appends.
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (value_.At(mid).Score < score) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < value_.Len() && value_.At(lo).Score == score) {
      ListItem& it = value_.At(lo);
      // The difference must be taken while the old value is still in place.
      cost_ += static_cast<int64_t>(update.value->size()) - static_cast<int64_t>(it.Value.size());
      it.Value = *update.value;
    } else {
      cost_ += static_cast<int64_t>(update.value->size());
      value_.Insert(lo, ListItem{*update.value, score});
    }
    return base::Ok();
  }
  int64_t at = value_.Find([score](const ListItem& it) -> int64_t {
    if (score == it.Score) return 0;
    return score < it.Score ? -1 : 1;
  });
  // A negative position means no item has this score; replaying such a removal succeeds and
  // changes nothing.
  if (at >= 0) {
    ListItem it = value_.Remove(static_cast<size_t>(at));
    cost_ -= static_cast<int64_t>(it.Value.size());
  }
  return base::Ok();
}

void RegisterListEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kList, [] { return std::make_shared<ListEntry>(); });
  });
}

namespace {
const bool kRegistered = (RegisterListEntryKind(), true);
}  // namespace

}  // namespace kv::store
