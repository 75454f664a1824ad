// HashEntry is the in-memory value of a hash key: the shared attributes, a map from field name
// to field (value and the field's own expiry in Unix nanoseconds), the summed element cost of
// every held field, and the number of expiry-marked field records the key has in storage.
//
// Persisted form: a 17-byte main value (type byte 10, the 12-byte header, then
// `fieldsWithExpiration` as 4 big-endian bytes) and one field record per field. A field without
// expiry is stored under its own name with its value; a field with expiry under a marked name
// (0x80 'E' 'X' 'P' 0xFF, the name's length as 4 big-endian bytes, the name) with the expiry's
// 8 big-endian bytes in front of its value.
//
// Expired fields stay held until a purge takes them out; every read treats them as absent.
// Their records stay counted until storage loses them, so the count follows storage, not
// memory.
//
// Thread safety: as every entry, changed only under its key's write lock and read under the
// read or write lock.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kv/store/entry.h"

namespace kv::store {

// An expiry meaning "none"; a stored expiry of 0 means the same.
inline constexpr int64_t kHashNoExpiry = std::numeric_limits<int64_t>::max();

// The internal error of malformed hash field records.
inline constexpr std::string_view kUnexpectedHashField = "unexpected field value for hash entry";

// The 5-byte marker of an expiry-marked stored field name.
inline constexpr std::string_view kHashFieldExpirationPrefix{"\x80\x45\x58\x50\xFF", 5};

struct HashField {
  int64_t expireTime = kHashNoExpiry;
  std::string value;

  bool hasExpiry() const { return expireTime != 0 && expireTime != kHashNoExpiry; }
  // Expired at t: has an expiry that lies before t (the nanosecond itself is still live).
  bool isExpired(int64_t t) const { return hasExpiry() && expireTime < t; }
  // Nanoseconds left until the expiry (negative once past), the largest for none.
  int64_t remainingTTL(int64_t now) const { return hasExpiry() ? expireTime - now : kHashNoExpiry; }
};

using HashValue = absl::flat_hash_map<std::string, HashField>;

// Element cost of one field: the name, the value, two string references and the expiry.
inline int64_t HashFieldCost(std::string_view name, std::string_view value) {
  return static_cast<int64_t>(name.size() + value.size()) + 40;
}

// The stored name of a field with expiry.
std::string HashFieldMarkedName(std::string_view name);
// The stored value of a field with expiry.
std::string HashFieldMarkedValue(int64_t expire_time, std::string_view value);
// A stored name's field name and whether it is expiry-marked (marker, and a length equal to
// the rest of the name); any other name is a plain field name as a whole.
std::pair<std::string_view, bool> parseHashFieldKey(std::string_view stored);
// Whether a field without expiry must still be stored in the marked form, with no expiry (a
// stored 0): its own name reads as an expiry-marked one (field names are binary, and a user's
// can), which would read back as another field with an expiry.
inline bool HashFieldNameNeedsMark(std::string_view name) { return parseHashFieldKey(name).second; }
// The stored name of a field without expiry: its own, or the marked form when it needs one.
std::string HashFieldPlainStoredName(std::string_view name);
// A stored field's expiry: kHashNoExpiry for a plain name, a value shorter than 8 bytes or a
// stored 0.
int64_t ReadHashFieldExpirationTime(std::string_view stored_name, std::string_view stored_value);

class HashEntry final : public Entry {
 public:
  static constexpr EntryKind kKind = EntryKind::kHash;
  static constexpr int64_t kRecordSize = 40;
  static constexpr int64_t kMapBase = 48;

  HashEntry() = default;

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "hash"; }
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override { return chargeable() + kMapBase; }
  // The live fields (name and expiry; no expiry shows as the largest time, a stored 0 as the
  // epoch).
  base::Status ForEachField(const FieldVisitor& visit) const override;
  // Applies one replayed field record (its name plain or marked); the count is not touched,
  // the main value record that travels with every change carries it.
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  // Every held field, expired ones included, in its stored form.
  void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>& fn) const override;
  // Loads the stored records: fields already expired stay out of memory but are counted.
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  // The part of the cost that store operations charge by difference: record, map and fields.
  int64_t chargeable() const {
    const double n = static_cast<double>(value_.size());
    return kRecordSize + 8 * static_cast<int64_t>(std::ceil(n * 1.65 * 0.125)) + cost_;
  }

  const HashValue& Value() const { return value_; }
  HashValue& MutableValue() { return value_; }
  int64_t cost() const { return cost_; }
  void addCost(int64_t d) { cost_ += d; }
  int64_t fieldsWithExpiration() const { return fields_with_expiration_; }
  void addFieldsWithExpiration(int64_t d) { fields_with_expiration_ += d; }
  bool IsFieldExpirationEnabled() const { return fields_with_expiration_ > 0; }
  bool IsEmpty() const { return value_.empty(); }

  // The field if held, and whether it is live at t.
  const HashField* find(std::string_view name) const {
    auto it = value_.find(absl::string_view(name.data(), name.size()));
    return it == value_.end() ? nullptr : &it->second;
  }
  HashField* find(std::string_view name) {
    auto it = value_.find(absl::string_view(name.data(), name.size()));
    return it == value_.end() ? nullptr : &it->second;
  }
  bool isLive(std::string_view name, int64_t t) const {
    const HashField* f = find(name);
    return f && !f->isExpired(t);
  }
  // No field is live at t (also when none is held: the last one expired, or every stored one
  // had expired when the key was loaded). Without expiry-marked records no held field has an
  // expiry, so any held field is live; else the walk stops at the first live field.
  bool holdsNothingLive(int64_t t) const override {
    if (fields_with_expiration_ == 0) return value_.empty();
    for (const auto& [name, f] : value_) {
      if (!f.isExpired(t)) return false;
    }
    return true;
  }

 protected:
  size_t payloadLen() const override { return 4; }
  void writePayload(char* out) const override;
  base::Status readPayload(std::string_view payload) override;

 private:
  HashValue value_;
  int64_t cost_ = 0;
  int64_t fields_with_expiration_ = 0;
};

// A header-only hash rebuilt from a stored main value (no field map) and whether its count of
// expiry-marked records is above 0; none and false for a value of another kind.
std::pair<std::shared_ptr<HashEntry>, bool> ReadHashEntryMainValue(int64_t load_time_seconds,
                                                                   std::string_view main_value);
// Whether a stored main value is a hash's whose count of expiry-marked records is above 0, the
// answer of ReadHashEntryMainValue without building the entry: a keyspace walk asks it of
// every key it meets.
bool StoredHashHasExpiringFields(std::string_view main_value);

// Makes CreateEntry build HashEntry values for type bytes 10 and 5. Runs once at start-up (also
// done by a static initialiser of hash_entry.cc); later calls do nothing.
void RegisterHashEntryKind();

}  // namespace kv::store
