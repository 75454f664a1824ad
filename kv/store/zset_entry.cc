/*
 * Keeps a sorted set's running member cost in step with its contents and moves scores between
 * doubles and the 8-byte values stored per member. Loaded records and single-field updates both
 * pass through setMember, which rejects a wrong length or NaN before the set is touched. The cost
 * is summed when a built set is wrapped, then adjusted as members come and go, so MemoryCost needs
 * no walk.
 */
#include "kv/store/zset_entry.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <mutex>

#include "kv/store/attributes.h"

namespace kv::store {

std::string sortedSetScoreToBytes(double score) {
  std::string out(8, '\0');
  PutU64(out.data(), std::bit_cast<uint64_t>(score));
  return out;
}

// Reads eight bytes without checking the length, so callers must check first, as setMember does.
double bytesToSortedSetScore(std::string_view bytes) {
  return std::bit_cast<double>(GetU64(bytes.data()));
}

SortedSetEntry::SortedSetEntry(std::unique_ptr<SortedSet> set) : value_(std::move(set)) {
  value_->ForEach([this](const SortedSetNode& n) {
    cost_ += SortedSetMemberCost(n.Key());
    return true;
  });
}

// Builds a second set and copies the attributes explicitly, because the wrapping constructor
// recomputes only the cost.
std::shared_ptr<Entry> SortedSetEntry::Duplicate() const {
  auto set = std::make_unique<SortedSet>(value_->GetCount());
  value_->ForEach([&](const SortedSetNode& n) {
    set->AddOrUpdate(n.Key(), n.Score());
    return true;
  });
  auto d = std::make_shared<SortedSetEntry>(std::move(set));
  d->attributes() = attributes();
  return d;
}

// Ten members of 5 bytes: cost_ is 10 * 77 = 770, the slots round up from 2.0625 to 3, and the
// total is 72 + 24 + 770 + 48 = 914.
int64_t SortedSetEntry::MemoryCost() const {
  // The member map's estimate: 8 bytes per 1.65 slots per member, rounded up.
  const double slots = std::ceil(static_cast<double>(value_->GetCount()) * 1.65 * 0.125);
  return kSortedSetBaseOverhead + 8 * static_cast<int64_t>(slots) + cost_ + kSortedSetEntryOverhead;
}

base::Status SortedSetEntry::ForEachField(const FieldVisitor& visit) const {
  const auto no_expiry = std::chrono::system_clock::time_point::max();
  base::Status st = base::Ok();
  value_->ForEach([&](const SortedSetNode& n) {
    st = visit(n.Key(), no_expiry);
    return st.ok();
  });
  return st;
}

void SortedSetEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  // The score string is a temporary, so fn must not keep the view it is given.
  value_->ForEach([&](const SortedSetNode& n) {
    fn(n.Key(), sortedSetScoreToBytes(n.Score()));
    return true;
  });
}

base::Status SortedSetEntry::setMember(std::string_view member, std::string_view score_bytes) {
  if (score_bytes.size() != 8) return base::Error(std::string(kUnexpectedSortedSetField));
  const double score = bytesToSortedSetScore(score_bytes);
  if (std::isnan(score)) return base::Error(std::string(kUnexpectedSortedSetField));
  // Re-scoring leaves the cost alone, since it depends only on the member's length.
  if (value_->AddOrUpdate(member, score)) cost_ += SortedSetMemberCost(member);
  return base::Ok();
}

// Stops at the first bad record; members set before it stay in the set.
base::Status SortedSetEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  for (const record::RecordField& f : fields) {
    base::Status st = setMember(f.k, f.v);
    if (!st.ok()) return st;
  }
  return base::Ok();
}

base::Status SortedSetEntry::applyFieldUpdate(const shared::record::Field& update, const Config&) {
  if (!update.field) return base::Error(std::string(kUnexpectedSortedSetField));
  if (!update.value) {
    if (value_->Remove(*update.field)) cost_ -= SortedSetMemberCost(*update.field);
    return base::Ok();
  }
  return setMember(*update.field, *update.value);
}

void RegisterSortedSetEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kSortedSet, [] { return std::make_shared<SortedSetEntry>(); });
  });
}

namespace {
const bool kRegistered = (RegisterSortedSetEntryKind(), true);
}  // namespace

}  // namespace kv::store
