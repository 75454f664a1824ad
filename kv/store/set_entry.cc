/*
 * Keeps a running element cost beside the hash set, so that the cost need not be summed again
 * after construction. Replayed records and bulk loads change membership through add and remove,
 * which adjust the cost only when the hash set really changed.
 */
#include "kv/store/set_entry.h"

#include <chrono>
#include <mutex>

namespace kv::store {

SetEntry::SetEntry(SetMembers members) : value_(std::move(members)) {
  // Walks value_, because members has already been moved from.
  for (const std::string& m : value_) cost_ += SetMemberCost(m);
}

std::shared_ptr<Entry> SetEntry::Duplicate() const {
  auto d = std::make_shared<SetEntry>();
  d->attributes() = attributes();
  d->value_ = value_;
  d->cost_ = cost_;
  return d;
}

bool SetEntry::add(std::string_view m) {
  auto [it, added] = value_.emplace(view(m));
  if (added) cost_ += SetMemberCost(m);
  return added;
}

bool SetEntry::remove(std::string_view m) {
  auto it = value_.find(view(m));
  if (it == value_.end()) return false;
  cost_ -= SetMemberCost(m);
  value_.erase(it);
  return true;
}

base::Status SetEntry::ForEachField(const FieldVisitor& visit) const {
  // A snapshot, so the visitor may change the set.
  std::vector<std::string> members(value_.begin(), value_.end());
  for (const std::string& m : members) {
    base::Status st = visit(m, std::chrono::system_clock::time_point{});
    if (!st.ok()) return st;
  }
  return base::Ok();
}

base::Status SetEntry::applyFieldUpdate(const shared::record::Field& update, const Config&) {
  if (!update.field) return base::Error(std::string(kUnexpectedSetField));
  if (!update.value) {
    remove(*update.field);
    return base::Ok();
  }
  // Tested before the value, so a record for a held member passes whatever it carries: with "a"
  // present, ("a", "x") succeeds while ("b", "x") fails.
  if (contains(*update.field)) return base::Ok();
  if (!update.value->empty()) return base::Error(std::string(kUnexpectedSetField));
  add(*update.field);
  return base::Ok();
}

// Takes no snapshot: fn runs while value_ is being walked, so it must not change this set.
void SetEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const std::string& m : value_) fn(m, std::string_view());
}

base::Status SetEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  // An upper bound: repeated or already held names go through add, which charges them nothing.
  value_.reserve(value_.size() + fields.size());
  for (record::RecordField& f : fields) add(f.k);
  return base::Ok();
}

void RegisterSetEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kSet, [] { return std::make_shared<SetEntry>(); });
  });
}

namespace {
const bool kRegistered = (RegisterSetEntryKind(), true);
}  // namespace

}  // namespace kv::store
