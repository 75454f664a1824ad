// The stream records that a stream payload carries: entries, consumer groups, consumers and
// their pending entries. Plain values; share them between threads only as you would a vector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::rdb {

struct StreamID {
  uint64_t Millis = 0;
  uint64_t Seq = 0;
};

struct StreamEntry {
  StreamID ID;
  std::vector<std::string> Value;  // field, value, field, value, ...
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

}  // namespace kv::rdb
