// Field is one update of one key: the unit the keyspace hands to persistence for every change
// it makes. The two presence flags of `field` and `value` give four kinds of update:
//
//   field absent,  value absent   delete the key with all its fields
//   field absent,  value present  the key's new serialised main value
//   field present, value present  set one collection field (either may be empty)
//   field present, value absent   delete one collection field
//
// Absent and empty are different states: an empty field name is a field name like any other.
// A Field is a plain value; whoever builds one gives it away and does not change it afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kv::shared::record {

struct Field {
  // Sequence number; 0 while the keyspace builds the update, assigned by the persistence queue.
  uint64_t seq = 0;
  std::string key;
  std::optional<std::string> field;
  std::optional<std::string> value;
  // Set on a main value by a writer that knows the key's main value is stored when the update
  // is applied (in queue order), so that the store need not look; false means not known. Not
  // part of the stored or replicated form.
  bool known_stored = false;
  // Set by the persistence queue on the updates of a step that carries a key for the first time
  // since the disk database was empty: the key's main value is not stored when the first of them
  // is applied, so the store need not look either. Not part of the stored or replicated form.
  bool known_absent = false;
  // Set by the persistence queue on every update of a multi-update step but the last, so that a
  // batch of the disk store never ends inside the step. Not part of the stored or replicated
  // form.
  bool grouped_with_next = false;
  // Set by the persistence queue on the first update of a group it queues in several steps (one
  // larger than a step) and on the group's last update: every update queued between them, other
  // writers' included, is kept in one batch of the disk store. Not part of the stored or
  // replicated form.
  bool opens_group = false;
  bool closes_group = false;
  // Set by the persistence queue on the updates of a key whose resident entry a writer named
  // (PersistentStorage::StampKey): the place in the entry where the queue stores the sequence
  // of the key's updates as it numbers them, in place of a mark of the key (cleared then).
  // Valid only while the writer holds the key's lock. Not part of the stored or replicated
  // form.
  std::atomic<uint32_t>* queued_at = nullptr;

  // Length of key + field + value; absent parts count 0.
  size_t ByteSize() const {
    return key.size() + (field ? field->size() : 0) + (value ? value->size() : 0);
  }

  bool IsKeyDelete() const { return !field && !value; }
  bool IsMainValue() const { return !field && value; }
  bool IsFieldSet() const { return field && value; }
  bool IsFieldDelete() const { return field && !value; }

  static Field KeyDelete(std::string key) { return Field{0, std::move(key), {}, {}}; }
  static Field MainValue(std::string key, std::string value) {
    return Field{0, std::move(key), std::nullopt, std::move(value)};
  }
  static Field FieldSet(std::string key, std::string field, std::string value) {
    return Field{0, std::move(key), std::move(field), std::move(value)};
  }
  static Field FieldDelete(std::string key, std::string field) {
    return Field{0, std::move(key), std::move(field), std::nullopt};
  }
};

}  // namespace kv::shared::record
