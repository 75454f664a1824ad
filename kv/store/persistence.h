// The two interfaces through which the keyspace talks to the persistence layer: it sends every
// change as update records through PersistentStorage and reads stored keys back through
// PersistenceView. NopPersistence and NopPersistenceView serve a keyspace without persistence.
//
// Implementations must accept calls from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/record/record.h"
#include "kv/shared/record/field.h"

namespace kv::store {

class PersistentStorage {
 public:
  virtual ~PersistentStorage() = default;
  // Sequence of the last update accepted.
  virtual uint64_t EnqueueSequence() = 0;
  // Takes ownership of one update and returns its sequence number; may wait while the queue
  // behind it is full.
  virtual uint64_t Write(shared::record::Field update) = 0;
  // Sequence of the last update that reached the disk.
  virtual uint64_t WriteSequence() = 0;
  // Whether the updates' contents are read. A storage that only numbers them returns false;
  // the keyspace then hands it Count instead of building each record.
  virtual bool ReadsUpdates() const { return true; }
  // Numbers one update without its record, as Write would; returns its sequence number. Called
  // only when ReadsUpdates() is false.
  virtual uint64_t Count() { return EnqueueSequence(); }
};

// A range read of one key's stored fields, names compared as bytes. Forward: from Start to End
// (both inclusive; an empty End reads to the last field). With Reverse the read descends from
// Start (which must not be empty) down to End. MaxCount 0 places no limit on the count;
// reading stops after the field with which the summed name and value lengths reach MaxSize
// (0: 52428800 bytes). NoValues returns the names only.
struct FieldLoadOptions {
  std::string Start;
  std::string End;
  int64_t MaxCount = 0;
  int64_t MaxSize = 0;
  bool Reverse = false;
  bool NoValues = false;
};
struct LoadedFields {
  std::vector<record::RecordField> fields;
  int64_t bytes = 0;  // name and value bytes read
};

class PersistenceView {
 public:
  virtual ~PersistenceView() = default;
  // The whole stored key; nullopt when it is not stored.
  virtual base::Result<std::optional<record::Record>> Load(std::string_view key) = 0;
  virtual base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                             std::string_view field) = 0;
  // Calls the visitor with one stored field value; whether the field was found.
  virtual base::Result<bool> ViewField(
      std::string_view key, std::string_view field,
      const std::function<base::Status(std::string_view value)>& visitor) = 0;
  virtual base::Status ViewFields(
      std::string_view key, const std::vector<std::string>& fields,
      const std::function<base::Status(int index, std::string_view value)>& visitor) = 0;
  // A storage that keeps no fields has none to give.
  virtual base::Result<LoadedFields> LoadFields(std::string_view key,
                                                const FieldLoadOptions& options) {
    (void)key;
    (void)options;
    return LoadedFields{};
  }
};

class NopPersistence final : public PersistentStorage {
 public:
  uint64_t EnqueueSequence() override { return 0; }
  uint64_t Write(shared::record::Field) override { return 0; }
  uint64_t WriteSequence() override { return 0; }
  bool ReadsUpdates() const override { return false; }
  uint64_t Count() override { return 0; }
};

class NopPersistenceView final : public PersistenceView {
 public:
  base::Result<std::optional<record::Record>> Load(std::string_view) override {
    return std::optional<record::Record>();
  }
  base::Result<std::optional<std::string>> LoadField(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  base::Result<bool> ViewField(std::string_view, std::string_view,
                               const std::function<base::Status(std::string_view)>&) override {
    return false;
  }
  base::Status ViewFields(std::string_view, const std::vector<std::string>&,
                          const std::function<base::Status(int, std::string_view)>&) override {
    return base::Ok();
  }
};

}  // namespace kv::store
