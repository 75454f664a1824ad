/*
 * Turns a hash between its held map and its stored records, and keeps two running figures right on
 * the way: the cost of the held fields and the count of expiry-marked records. Loading and replay
 * decode a stored name and value into field, expiry and value before touching the map; saving goes
 * the other way and hands out one stored pair per field. A change to the map takes its cost change
 * with it, whereas the count is set from storage, by a full load or by the main value's payload.
 */
#include "kv/store/hash_entry.h"

#include <chrono>
#include <mutex>

#include "kv/store/attributes.h"

namespace kv::store {

namespace {

// A stored record read back: field name, expiry as stored (0 kept) and value.
struct StoredField {
  std::string_view name;
  int64_t expire;
  std::string_view value;
};

StoredField readStored(std::string_view name, std::string_view value) {
  auto [field, marked] = parseHashFieldKey(name);
  // A marked name whose value is shorter than the 8 expiry bytes still yields the inner field
  // name, with the value whole and no expiry.
  if (marked && value.size() >= 8) {
    return {field, static_cast<int64_t>(GetU64(value.data())), value.substr(8)};
  }
  return {field, kHashNoExpiry, value};
}

int64_t normalised(int64_t expire) { return expire == 0 ? kHashNoExpiry : expire; }

}  // namespace

std::string HashFieldMarkedName(std::string_view name) {
  std::string out;
  out.reserve(9 + name.size());
  out.append(kHashFieldExpirationPrefix);
  // The length makes the mark checkable: the name "ab" is stored in 5 + 4 + 2 = 11 bytes with
  // length 2, and parseHashFieldKey accepts it because 11 - 9 = 2.
  char len[4];
  PutU32(len, static_cast<uint32_t>(name.size()));
  out.append(len, 4);
  out.append(name);
  return out;
}

std::string HashFieldPlainStoredName(std::string_view name) {
  return HashFieldNameNeedsMark(name) ? HashFieldMarkedName(name) : std::string(name);
}

std::string HashFieldMarkedValue(int64_t expire_time, std::string_view value) {
  std::string out(8, '\0');
  PutU64(out.data(), static_cast<uint64_t>(expire_time));
  out.append(value);
  return out;
}

std::pair<std::string_view, bool> parseHashFieldKey(std::string_view stored) {
  if (stored.size() >= 9 && stored.substr(0, 5) == kHashFieldExpirationPrefix &&
      GetU32(stored.data() + 5) == stored.size() - 9) {
    // The returned name, here and below, is a view into `stored`, which must outlive it.
    return {stored.substr(9), true};
  }
  return {stored, false};
}

int64_t ReadHashFieldExpirationTime(std::string_view stored_name, std::string_view stored_value) {
  if (!parseHashFieldKey(stored_name).second || stored_value.size() < 8) return kHashNoExpiry;
  return normalised(static_cast<int64_t>(GetU64(stored_value.data())));
}

std::shared_ptr<Entry> HashEntry::Duplicate() const {
  auto d = std::make_shared<HashEntry>();
  d->attributes() = attributes();
  d->value_ = value_;
  d->cost_ = cost_;
  d->fields_with_expiration_ = fields_with_expiration_;
  return d;
}

base::Status HashEntry::ForEachField(const FieldVisitor& visit) const {
  const int64_t now = NowNanos();
  for (const auto& [name, f] : value_) {
    if (f.isExpired(now)) continue;
    auto at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(f.expireTime)));
    base::Status st = visit(name, at);
    if (!st.ok()) return st;
  }
  return base::Ok();
}

void HashEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  // The marked name and value are temporaries here, so a callback that keeps them past its return
  // has to copy them.
  for (const auto& [name, f] : value_) {
    if (f.hasExpiry() || HashFieldNameNeedsMark(name)) {
      fn(HashFieldMarkedName(name),
         HashFieldMarkedValue(f.hasExpiry() ? f.expireTime : 0, f.value));
    } else {
      fn(name, f.value);
    }
  }
}

base::Status HashEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  const int64_t now = NowNanos();
  int64_t marked = 0;
  value_.reserve(value_.size() + fields.size());
  for (record::RecordField& rf : fields) {
    StoredField s = readStored(rf.k, rf.v);
    const int64_t exp = normalised(s.expire);
    // Counted before the expiry test below, so a passed expiry still counts: of three records, two
    // with expiry and one of those past, two fields are held and the count is 2.
    if (exp != kHashNoExpiry) ++marked;
    if (!(now < exp)) continue;
    auto [it, added] = value_.try_emplace(std::string(s.name));
    // A record for a field already held replaces it, so the old cost comes off before the value it
    // was computed from is overwritten.
    if (!added) cost_ -= HashFieldCost(it->first, it->second.value);
    it->second.expireTime = s.expire;
    it->second.value.assign(s.value);
    cost_ += HashFieldCost(it->first, it->second.value);
  }
  fields_with_expiration_ = marked;
  return base::Ok();
}

base::Status HashEntry::applyFieldUpdate(const shared::record::Field& update, const Config&) {
  if (!update.field) return base::Error(std::string(kUnexpectedHashField));
  // An update without a value is a deletion, handled further down; deleting a field that is not
  // held is no error.
  if (update.value) {
    StoredField s = readStored(*update.field, *update.value);
    auto [it, added] = value_.try_emplace(std::string(s.name));
    if (added) {
      cost_ += HashFieldCost(it->first, s.value);
    } else {
      cost_ += static_cast<int64_t>(s.value.size()) - static_cast<int64_t>(it->second.value.size());
    }
    it->second.expireTime = s.expire;
    it->second.value.assign(s.value);
    return base::Ok();
  }
  auto [name, marked] = parseHashFieldKey(*update.field);
  auto it = value_.find(absl::string_view(name.data(), name.size()));
  if (it != value_.end()) {
    cost_ -= HashFieldCost(it->first, it->second.value);
    value_.erase(it);
  }
  return base::Ok();
}

void HashEntry::writePayload(char* out) const {
  PutU32(out, static_cast<uint32_t>(fields_with_expiration_));
}

base::Status HashEntry::readPayload(std::string_view payload) {
  // A payload of another length leaves the count as it was and still reads as success.
  if (payload.size() == 4) fields_with_expiration_ = GetU32(payload.data());
  return base::Ok();
}

std::pair<std::shared_ptr<HashEntry>, bool> ReadHashEntryMainValue(int64_t load_time_seconds,
                                                                   std::string_view main_value) {
  if (main_value.empty() || static_cast<uint8_t>(main_value[0]) != 10) return {nullptr, false};
  if (main_value.size() < 1 + kHeaderLen) return {nullptr, false};
  // Its map stays empty and its cost 0, which is how HashStore::ExpireFields recognises an entry
  // that holds no fields.
  auto e = std::make_shared<HashEntry>();
  if (!e->readMainValue(load_time_seconds, main_value.substr(1)).ok()) return {nullptr, false};
  // Read before the return, whose std::move(e) empties the pointer.
  const bool has = e->IsFieldExpirationEnabled();
  return {std::move(e), has};
}

bool StoredHashHasExpiringFields(std::string_view main_value) {
  return main_value.size() == 1 + kHeaderLen + 4 && static_cast<uint8_t>(main_value[0]) == 10 &&
         GetU32(main_value.data() + 1 + kHeaderLen) > 0;
}

void RegisterHashEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kHash, [] { return std::make_shared<HashEntry>(); });
  });
}

namespace {
const bool kRegistered = (RegisterHashEntryKind(), true);
}  // namespace

}  // namespace kv::store
