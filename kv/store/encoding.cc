/*
 * Translates between entries in memory and the records of the persistent storage, in both
 * directions. On the way out, a main value is a type byte followed by what the entry writes, and
 * collection fields are separate records whose oversized names are replaced by a fixed-length
 * surrogate. On the way in, CreateEntry rebuilds an entry from a whole record, converting old
 * headers and restoring long names, while ApplyUpdate changes an entry already resident. A storage
 * that does not read updates is only told to count them.
 */
#include "kv/store/encoding.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_format.h"
#include "kv/store/attributes.h"
#include "kv/store/redis_db.h"

namespace kv::store {

using shared::record::Field;

namespace {
// The length is given because the marker contains zero bytes. The literal is split before A and C
// since both are hex digits and would be taken into the preceding escape.
const std::string kLargeFieldMarker(
    "\x00M\x00"
    "A\x00G\x00I\x00"
    "C\x00H\x00"
    "A\x00S\x00H",
    18);
// Marker, name length, SHA-512 digest, then the first and last 1000 bytes of the name: 2086 bytes
// in all.
constexpr size_t kSurrogateLen = 18 + 4 + 64 + 1000 + 1000;
}  // namespace

std::string_view largeFieldMarker() { return kLargeFieldMarker; }

uint8_t serializationType(const Entry& entry) { return static_cast<uint8_t>(entry.Kind()); }

void fillMainValue(std::string& out, const Entry& entry) {
  // The payload is written straight into the buffer after the type byte, so mainValueLen must
  // cover what the entry's writeMainValue puts there.
  out.resize(entry.mainValueLen() + 1);
  out[0] = static_cast<char>(serializationType(entry));
  entry.writeMainValue(out.data() + 1);
}

std::string serializeMainValue(const Entry& entry) {
  std::string out;
  fillMainValue(out, entry);
  return out;
}

void writeMainValue(const std::string& key, const Entry& entry, PersistentStorage& storage) {
  if (!storage.ReadsUpdates()) {
    storage.Count();
    return;
  }
  // Written into a recycled update's strings: under the key's lock, nothing is allocated.
  auto fill = [&](Field& f) {
    f.key.assign(key);
    // An update without a field name stands for the main value; a recycled one may still carry a
    // name.
    f.field.reset();
    if (!f.value) f.value.emplace();
    fillMainValue(*f.value, entry);
    f.known_stored = entry.stored();
  };
  WriteFilled(storage, fill);
  // Marked only after the write, since the fill step copies the earlier stored() state into the
  // update.
  entry.set_stored_as_is();
  entry.set_header_behind(false);
}

void WriteEntry(const std::string& key, const Entry& entry, PersistentStorage& storage) {
  writeMainValue(key, entry, storage);
  writeFields(key, entry, storage);
}

void writeFields(const std::string& key, const Entry& entry, PersistentStorage& storage) {
  if (!storage.ReadsUpdates()) {
    entry.forEachFieldValue([&](std::string_view, std::string_view) { storage.Count(); });
    return;
  }
  entry.forEachFieldValue([&](std::string_view f, std::string_view v) {
    // The views are copied into strings because compactLargeField takes ownership and may build
    // new ones.
    auto [name, value] = compactLargeField(std::string(f), std::string(v));
    storage.Write(Field{0, key, std::move(name), std::move(value)});
  });
}

namespace {
// A recycled update (PersistentStorage::Recycled) of the key's field: its strings keep their
// room, so that short names and values need no allocation.
void writeFieldRecord(const std::string& key, std::string field, std::optional<std::string> value,
                      PersistentStorage& storage) {
  if (!storage.ReadsUpdates()) {
    storage.Count();
    return;
  }
  auto [name, v] = compactLargeField(std::move(field), std::move(value));
  // Short strings are copied into the room the recycled ones keep; long ones move in.
  constexpr size_t kCopied = 64;
  Field f = storage.Recycled();
  f.key.assign(key);
  if (f.field && name.size() <= kCopied) {
    f.field->assign(name);
  } else {
    f.field = std::move(name);
  }
  // No value makes the record a delete of the field. It must be cleared explicitly, as the
  // recycled update can hold an old value.
  if (!v) {
    f.value.reset();
  } else if (f.value && v->size() <= kCopied) {
    f.value->assign(*v);
  } else {
    f.value = std::move(v);
  }
  f.known_stored = false;
  storage.WriteFrom(f);
}
}  // namespace

void writeCollectionValue(const std::string& key, std::string field, std::string value,
                          PersistentStorage& storage) {
  writeFieldRecord(key, std::move(field), std::move(value), storage);
}

void writeCollectionField(const std::string& key, std::string_view field, std::string_view value,
                          PersistentStorage& storage) {
  if (!storage.ReadsUpdates()) {
    storage.Count();
    return;
  }
  // Only names over the limit need a surrogate; the usual short ones skip the temporary strings
  // and are assigned directly into the update.
  if (field.size() > kLargeFieldLimit) {
    writeFieldRecord(key, std::string(field), std::string(value), storage);
    return;
  }
  auto fill = [&](Field& f) {
    f.key.assign(key);
    if (f.field) {
      f.field->assign(field);
    } else {
      f.field.emplace(field);
    }
    if (f.value) {
      f.value->assign(value);
    } else {
      f.value.emplace(value);
    }
    f.known_stored = false;
  };
  WriteFilled(storage, fill);
}

void deleteCollectionValue(const std::string& key, std::string field, PersistentStorage& storage) {
  // The surrogate depends on the name alone, so a delete of a long field addresses the same record
  // as its write did.
  writeFieldRecord(key, std::move(field), std::nullopt, storage);
}

// Names up to the limit pass through unchanged. A longer one becomes the surrogate, and its full
// text moves into the value as a 4-byte length, the name and then the original value, from which
// restoreCompactedField recovers both.
std::pair<std::string, std::optional<std::string>> compactLargeField(
    std::string field, std::optional<std::string> value) {
  if (field.size() <= kLargeFieldLimit) return {std::move(field), std::move(value)};
  std::string name(kSurrogateLen, '\0');
  std::copy(kLargeFieldMarker.begin(), kLargeFieldMarker.end(), name.begin());
  PutU32(name.data() + 18, static_cast<uint32_t>(field.size()));
  SHA512(reinterpret_cast<const unsigned char*>(field.data()), field.size(),
         reinterpret_cast<unsigned char*>(name.data() + 22));
  // Both copies read 1000 bytes, so the limit must never let a shorter name get here.
  std::copy_n(field.begin(), 1000, name.begin() + 86);
  std::copy_n(field.end() - 1000, 1000, name.begin() + 1086);
  if (!value) return {std::move(name), std::nullopt};
  std::string stored(4 + field.size() + value->size(), '\0');
  PutU32(stored.data(), static_cast<uint32_t>(field.size()));
  std::copy(field.begin(), field.end(), stored.begin() + 4);
  std::copy(value->begin(), value->end(), stored.begin() + 4 + field.size());
  return {std::move(name), std::move(stored)};
}

bool IsCompactedName(std::string_view name) {
  return name.size() >= kLargeFieldMarker.size() &&
         name.substr(0, kLargeFieldMarker.size()) == kLargeFieldMarker;
}

base::Status restoreCompactedField(record::RecordField& f) {
  // A short or inconsistent stored value cannot be restored: the field is reported damaged
  // rather than installed under its surrogate name.
  if (f.v.size() < 4) return base::Error("damaged compacted field: value too short");
  uint32_t len = GetU32(f.v.data());
  // The length is widened before 4 is added, so a huge stored length cannot wrap around and pass
  // the test.
  if (f.v.size() < 4 + static_cast<size_t>(len)) {
    return base::Error("damaged compacted field: name length exceeds value");
  }
  // Copied out before the erase, which shifts the bytes. A value of length 3, "abc" and "xy" ends
  // as name "abc" and value "xy".
  std::string name = f.v.substr(4, len);
  f.v.erase(0, 4 + static_cast<size_t>(len));
  f.k = std::move(name);
  return base::Ok();
}

// Guesses the old type, 1 to 5, of a record whose first byte is no known type, from the shape of
// its fields. The tests run in order and the first match wins: names and values all of 8 bytes
// give 3, not 4. On success the guessed byte is put in front of the value, so the caller finds the
// normal layout; on failure the record is left as it was.
std::pair<EntryPtr, uint8_t> predictEntryFromCorruptedValue(record::Record& r) {
  uint8_t b = 0;
  if (r.fields.empty()) {
    // Without fields there must be at least one byte of content beyond the 12-byte header.
    if (r.value.size() <= kHeaderLen) return {nullptr, 0};
    b = 1;
  } else {
    if (r.value.size() != kHeaderLen) return {nullptr, 0};
    auto all = [&](auto pred) { return std::all_of(r.fields.begin(), r.fields.end(), pred); };
    if (all([](const record::RecordField& f) { return f.v.empty(); })) {
      b = 2;
    } else if (all([](const record::RecordField& f) { return f.k.size() == 8; })) {
      b = 3;
    } else if (all([](const record::RecordField& f) { return f.v.size() == 8; })) {
      b = 4;
    } else {
      b = 5;
    }
  }
  EntryPtr e = NewEmptyEntry(static_cast<EntryKind>(b + 5));
  if (!e) return {nullptr, 0};
  r.value.insert(r.value.begin(), static_cast<char>(b));
  return {e, b};
}

// Builds an entry from a stored record and uses the record as working space: header, value and
// fields may be rewritten even when an error is returned. An expired entry is reported as an error
// too, before its fields are restored.
base::Result<EntryPtr> CreateEntry(record::Record* r) {
  if (r == nullptr) return base::Error("nil record");
  if (r->value.empty()) return base::Error("invalid record: empty value");
  uint8_t b = static_cast<uint8_t>(r->value[0]);
  EntryPtr e;
  bool legacy = false;
  if (b >= 1 && b <= 17) {
    legacy = b <= 5;
    // Old type bytes 1 to 5 map to kinds 6 to 10, so an old 5 becomes 10.
    EntryKind kind = static_cast<EntryKind>(legacy ? b + 5 : b);
    e = NewEmptyEntry(kind);
    if (!e) return base::Error(absl::StrFormat("unknown entry type id: %d", b));
  } else {
    auto [guess, byte] = predictEntryFromCorruptedValue(*r);
    if (!guess) return base::Error(absl::StrFormat("unknown entry type id: %d", b));
    e = std::move(guess);
    b = byte;
    legacy = true;
  }
  size_t meta = r->value.size() - 1;
  if (meta < kHeaderLen) return base::Error(absl::StrFormat("unexpected metadata len: %d", meta));
  if (legacy) {
    // Must come before readMainValue, which expects the current header; the offset skips the type
    // byte.
    ZV_RETURN_IF_ERROR(LegacyAttributes::convertToNewMetadata(r->value.data() + 1));
    e->set_legacy(true);
  }
  int64_t now = NowNanos();
  ZV_RETURN_IF_ERROR(e->readMainValue(now / 1'000'000'000, std::string_view(r->value).substr(1)));
  if (e->isExpired(now)) return base::Error("entry expired");
  if (!r->fields.empty()) {
    bool replaced = false;
    for (record::RecordField& f : r->fields) {
      if (IsCompactedName(f.k)) {
        ZV_RETURN_IF_ERROR(restoreCompactedField(f));
        replaced = true;
      }
    }
    // Putting full names in place of surrogates can break an order by name, so JSON fields are
    // sorted again; other kinds receive them in the record's order.
    if (replaced && b == static_cast<uint8_t>(EntryKind::kJson)) {
      std::sort(
          r->fields.begin(), r->fields.end(),
          [](const record::RecordField& a, const record::RecordField& c) { return a.k < c.k; });
    }
    ZV_RETURN_IF_ERROR(e->setFieldValues(r->fields));
  }
  return e;
}

bool IsCollectionMetadata(std::string_view v) {
  // 13 bytes are the type byte and the 12-byte header. Types 1 and 6, the old and current number
  // of one kind, are not collections.
  if (v.size() < 13) return false;
  uint8_t b = static_cast<uint8_t>(v[0]);
  return (b >= 2 && b <= 5) || (b >= 7 && b <= 17);
}

int64_t ReadExpirationTime(std::string_view v) {
  if (v.empty()) return kNoExpiry;
  uint8_t b = static_cast<uint8_t>(v[0]);
  if (b > 5) {
    if (v.size() < 13) return kNoExpiry;
    // The modification time fills bytes 1 to 8 and the units bytes 9 to 12. With 200 units the
    // expiry is 10 seconds after the modification.
    uint32_t units = GetU32(v.data() + 9);
    if (units == 0) return kNoExpiry;
    return static_cast<int64_t>(GetU64(v.data() + 1)) +
           static_cast<int64_t>(units) * kExpiryUnitNanos;
  }
  if (v.size() < 9) return kNoExpiry;
  uint64_t e = GetU64(v.data() + 1);
  if (e >> 63) return kNoExpiry;
  return static_cast<int64_t>(e);
}

// Brings a resident entry in line with an update: a key delete removes it, an update with a field
// name changes that field, and one without replaces the main value.
base::Status RedisDB::ApplyUpdate(const std::string& key, const Field& update,
                                  const Config& config) {
  EntryPtr e;
  if (!data_.Load(key, &e)) {
    // The index catalogue is never in the map: its updates go to the catalogue itself. Any other
    // key that is not resident is read from the disk database when it is next used.
    if (key == CatalogueKey()) return indexStore().ApplyOutsideUpdate(update, config);
    return base::Ok();
  }
  if (update.IsKeyDelete()) {
    deleteEntryTransient(key, e);
    return base::Ok();
  }
  // Taken before the change, because only the difference, negative when the entry shrinks, is
  // added to the total below. The eviction is given the entry's whole new cost instead.
  int64_t before = e->MemoryCost();
  if (update.field) {
    // A surrogate holds just a digest and the two ends of the name. The full name travels in the
    // value, which a delete lacks, so the field cannot be identified.
    if (!update.value && IsCompactedName(*update.field)) {
      return base::Error("can not handle update of the large collection field");
    }
    base::Status st;
    if (update.value && IsCompactedName(*update.field)) {
      record::RecordField f{*update.field, *update.value};
      ZV_RETURN_IF_ERROR(restoreCompactedField(f));
      st = e->applyFieldUpdate(Field{update.seq, update.key, std::move(f.k), std::move(f.v)},
                               config);
    } else {
      st = e->applyFieldUpdate(update, config);
    }
    if (!st.ok()) {
      return st.error().Wrap(absl::StrFormat("error on entry.applyFieldUpdate. Entry type: %s",
                                             std::string(e->Type())));
    }
  } else {
    const std::string& v = *update.value;
    if (v.size() < 13) {
      return base::Error(absl::StrFormat("unexpected metadata len: %d, key: %s. Entry type %s",
                                         v.size(), key, std::string(e->Type())));
    }
    uint8_t got = static_cast<uint8_t>(v[0]);
    // The resident entry keeps its kind, so a main value of another type is refused rather than
    // read into it.
    if (got != serializationType(*e)) {
      return base::Error(
          absl::StrFormat("entry type mismatch for key: %s. expected: %d(%s), received: %d", key,
                          serializationType(*e), std::string(e->Type()), got));
    }
    ZV_RETURN_IF_ERROR(e->readMainValue(NowSeconds(), std::string_view(v).substr(1)));
  }
  e->touch();
  addMemoryCost(e->MemoryCost() - before);
  if (eviction_) {
    eviction_->UpdateCost(key, static_cast<uint64_t>(entryTotalMemoryCost(key, *e)));
  }
  return base::Ok();
}

}  // namespace kv::store
