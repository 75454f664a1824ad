// The conversion of a stream value to and from the stream records of a serialised (RDB)
// payload, for DUMP and RESTORE: ToRDBStream turns a stream's metadata and groups into the
// payload's stream record (DUMP adds the entries it reads), ToPendingEntry turns one pending
// entry of a restored payload back into the store's pending entry.
//
// A pending entry whose stream entry was deleted while it was pending keeps no fields; it
// travels with an empty field list, and an empty list restores as such an entry again, so a
// stream with such entries makes the round trip whole.
//
// Pure functions; they touch neither the keyspace nor storage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/store/stream_entry.h"

namespace kv::store {

// The payload's stream records, field for field as the serialised form carries them.
namespace rdbrec {
struct StreamID {
  uint64_t Millis = 0;
  uint64_t Seq = 0;
};
struct StreamEntry {
  StreamID ID;
  std::vector<std::string> Value;  // field, value, field, value ...
};
struct StreamPendingEntry {
  StreamEntry Entry;
  int64_t DeliveryTime = 0;  // Unix milliseconds
  uint64_t DeliveryCount = 0;
};
struct StreamConsumer {
  std::string Name;
  int64_t SeenTime = 0;
  int64_t ActiveTime = 0;
  std::vector<StreamPendingEntry> PendingEntries;
};
struct StreamConsumerGroup {
  std::string Name;
  StreamID LastID;
  int64_t EntriesRead = 0;
  std::vector<StreamConsumer> Consumers;
};
struct Stream {
  StreamID LastID;
  std::vector<StreamEntry> Entries;
  uint64_t Length = 0;
  std::vector<StreamConsumerGroup> Groups;
};
}  // namespace rdbrec

// The stream's top id, length and groups; Entries is left for the caller to fill.
base::Result<rdbrec::Stream> ToRDBStream(const Stream& stream);
PendingEntry ToPendingEntry(const rdbrec::StreamPendingEntry& p);

}  // namespace kv::store
