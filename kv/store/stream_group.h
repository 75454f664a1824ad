// A consumer group of a stream and its consumers' pending entries: the group's position (the
// last id delivered with ">"), its entries-read counter with the lag rules, the per-consumer
// pending-entry lists (sorted by id, searched by bisection), the reports XINFO and XPENDING
// give, and the stored forms of a pending entry (the current form written and read, an older
// blank-separated form only read).
//
// No lock of its own: groups live inside their stream value and share the key's lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/store/stream_cache.h"

namespace kv::store {

inline constexpr uint64_t kMaxStreamStringLen = 4294967295ULL;

// Little-endian fixed-width numbers of the stored stream forms.
inline void PutLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline void PutLE64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t GetLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
inline uint64_t GetLE64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// One entry delivered to a consumer and not yet acknowledged.
struct PendingEntry {
  std::string id;  // disk stream id
  int64_t deliveries = 0;
  int64_t lastDelivery = 0;  // Unix milliseconds
  StreamFields value;        // null once the entry was deleted while pending
  bool held() const { return value && !value->empty(); }
};
using PendingList = std::vector<PendingEntry>;

// Accounted bytes of a pending entry: 56 + its field list.
inline int64_t PendingEntryCost(const PendingEntry& p) {
  return 56 + StreamFieldsCost(p.held() ? p.value.get() : nullptr);
}
// A consumer: 16 + its name; a group: 16 + its name + 32.
inline int64_t ConsumerCost(std::string_view name) {
  return 16 + static_cast<int64_t>(name.size());
}
inline int64_t GroupCost(std::string_view name) {
  return 16 + static_cast<int64_t>(name.size()) + 32;
}

struct ConsumerInfo {
  std::string Name;
  int64_t PelCount = 0;
  int64_t IdleMs = 0;
  int64_t SeenTime = 0;
  int64_t ActiveTime = 0;
};

struct GroupInfo {
  std::string Name;
  int64_t ConsumersCount = 0;
  int64_t PelCount = 0;
  std::string LastDeliveredId;
  int64_t EntriesRead = 0;
  int64_t Lag = 0;
  std::vector<ConsumerInfo> Consumers;
};

int64_t NowMillis();

class StreamGroup {
 public:
  // The group created at `last_delivered` of a stream whose top id is `top` with `added`
  // entries ever added: it has read everything when it starts at the top, nothing when it
  // starts at 0-0, and an unknown count otherwise.
  static StreamGroup New(std::string last_delivered, std::string_view top, int64_t added);

  // After a delivery with ">" of `delivered` (reply ids, in order; not empty).
  base::Status onDeliver(const std::vector<StreamReadEntry>& delivered, std::string_view top,
                         int64_t added);
  // After entries were deleted: true when one lay beyond the group's position (the counter
  // becomes unknown).
  bool onDelete(const std::vector<std::string>& deleted_ids);
  ConsumerInfo consumerInfo(const std::string& name, int64_t now_ms) const;
  base::Status Info(const std::string& name, int64_t added, GroupInfo* out) const;
  int64_t PelCount() const;

  std::string lastDeliveredId;
  int64_t entriesRead = 0;
  std::map<std::string, PendingList> consumers;
};

// Pending-list helpers (the list stays sorted by id).
// The position of the first entry whose id is not below `id`.
size_t lowerBoundPEL(const PendingList& list, std::string_view id);
bool removeFromPEL(PendingList& list, std::string_view id, PendingEntry* removed);
void insertSortedIntoPEL(PendingList& list, PendingEntry entry);
PendingEntry* findInPEL(PendingList& list, std::string_view id);

// ---- stored forms ----
// Current form: "AR", 4, then group, consumer and id each with a 4-byte little-endian length.
base::Result<std::string> toStreamGroupPELKeyV2(std::string_view group, std::string_view consumer,
                                                std::string_view id);
// deliveries (low 32 bits, LE), last delivery (8 bytes LE), the field list as an entry value.
base::Result<std::string> toStreamGroupPELValueV2(int64_t deliveries, int64_t last_delivery,
                                                  const std::vector<std::string>* fields);
struct PELKey {
  std::string group, consumer, id;
};
struct PELValue {
  int64_t deliveries = 0;
  int64_t lastDelivery = 0;
  std::vector<std::string> fields;
};
// Given the stored name without its leading "A".
base::Result<PELKey> fromStreamGroupPELKeyV2(std::string_view name);
base::Result<PELKey> fromStreamGroupPELKeyV1(std::string_view name);
base::Result<PELValue> fromStreamGroupPELValueV2(std::string_view value);
PELValue fromStreamGroupPELValueV1(std::string_view value);
// The older form's field name: "AP" group " " consumer " " id.
std::string toStreamGroupPELKeyV1(std::string_view group, std::string_view consumer,
                                  std::string_view id);

}  // namespace kv::store
