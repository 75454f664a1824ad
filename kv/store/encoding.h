// The common value encoding: every key is a serialised main value (type byte, modification
// time, expiry units, the kind's payload) plus, for collections, one stored field per element.
// These functions turn entries into update records and whole-key records back into entries.
// They are stateless; writers run under the key's write lock in the changing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "kv/record/record.h"
#include "kv/store/entry.h"
#include "kv/store/persistence.h"

namespace kv::store {

// The 18-byte marker of a compacted field name ("MAGICHASH" in UTF-16BE).
std::string_view largeFieldMarker();

uint8_t serializationType(const Entry& entry);
// The entry's main value record (its kind byte, then its main value) in `out`, replacing what
// it held (its room is kept).
void fillMainValue(std::string& out, const Entry& entry);
std::string serializeMainValue(const Entry& entry);
void writeMainValue(const std::string& key, const Entry& entry, PersistentStorage& storage);
void WriteEntry(const std::string& key, const Entry& entry, PersistentStorage& storage);
// WriteEntry's field records alone: one per field, in the kind's own form.
void writeFields(const std::string& key, const Entry& entry, PersistentStorage& storage);
void writeCollectionValue(const std::string& key, std::string field, std::string value,
                          PersistentStorage& storage);
void deleteCollectionValue(const std::string& key, std::string field, PersistentStorage& storage);
// writeCollectionValue from a field name and value the caller keeps: they are copied straight
// into the recycled update's strings, with no string of their own on the way.
void writeCollectionField(const std::string& key, std::string_view field, std::string_view value,
                          PersistentStorage& storage);
// Names longer than 32,768 bytes become a 2,086-byte surrogate and the full name moves into
// the value (4-byte length, name, value).
std::pair<std::string, std::optional<std::string>> compactLargeField(
    std::string field, std::optional<std::string> value);
bool IsCompactedName(std::string_view name);
// Restores the full name and value of a compacted stored field.
base::Status restoreCompactedField(record::RecordField& field);

base::Result<EntryPtr> CreateEntry(record::Record* record);
// Guesses the kind of a value whose type byte was lost; (none, 0) when it cannot.
std::pair<EntryPtr, uint8_t> predictEntryFromCorruptedValue(record::Record& record);
bool IsCollectionMetadata(std::string_view value);
int64_t ReadExpirationTime(std::string_view value);

}  // namespace kv::store
