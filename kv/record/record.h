// Record is one key as it comes back from disk: its serialised main value and its stored
// collection fields. UpdateHandler is the hook through which an embedder watches the stream of
// numbered updates that the persistence queue accepts.
//
// Records are plain values owned by one thread at a time. UpdateHandler implementations are
// called from whichever thread queues an update and must be safe for concurrent calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kv/shared/record/field.h"

namespace kv::record {

using kv::shared::record::Field;

// One stored field of a key.
struct RecordField {
  std::string k;
  std::string v;
  size_t ByteSize() const { return k.size() + v.size(); }
};

struct Record {
  uint64_t seq = 0;
  std::string key;
  std::string value;
  std::vector<RecordField> fields;

  size_t ByteSize() const;

  // The updates that would rebuild this key: first the main value, then one field update per
  // stored field, in order. An empty field name becomes a present, empty field. The rvalue form
  // moves the byte strings into the updates instead of copying them.
  std::vector<Field> ToUpdates() const&;
  std::vector<Field> ToUpdates() &&;
};

class UpdateHandler {
 public:
  virtual ~UpdateHandler() = default;
  // Called once for every update the persistence queue accepts, with the time it was queued;
  // the update's sequence number is already assigned.
  virtual void OnUpdate(std::chrono::system_clock::time_point time, const Field& update) = 0;
};

// The handler used when the embedder supplies none.
class NopUpdateHandler final : public UpdateHandler {
 public:
  void OnUpdate(std::chrono::system_clock::time_point, const Field&) override {}
};

}  // namespace kv::record
