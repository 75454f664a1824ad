// StreamCache keeps the most recent entries of one stream in memory: a ring of bounded length
// and bounded accounted size that always holds a contiguous tail of the stream (entries enter
// in id order and leave from the oldest end, or as holes where they were deleted). A read whose
// start is at or above the oldest cached id is therefore answered completely from the ring;
// any other read must go to the stored entries.
//
// No lock of its own: it belongs to its stream value and is used under the key's lock (reads
// under the read lock, changes under the write lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/prefetch.h"
#include "kv/store/stream_id.h"

namespace kv::store {

// An entry's field list (field, value, field, value ...), immutable once made and shared by the
// cache, pending entries and copies of a stream.
using StreamFields = std::shared_ptr<const std::vector<std::string>>;

// One entry as replies carry it: the reply-form id and the field list, null when the entry's
// fields are no longer held.
struct StreamReadEntry {
  std::string Id;
  StreamFields Value;
};

// The bytes a field list is accounted with: 24 + the sum of 16 + length + 4 per string.
int64_t StreamFieldsCost(const std::vector<std::string>* fields);

class StreamCache {
 public:
  static constexpr int64_t kDefaultSizeLimit = 52428800;
  static constexpr int64_t kFirstSlots = 8;

  StreamCache() = default;
  // A copy of a stream starts with an empty cache.
  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;

  // Appends an entry (its id above every cached one) within a capacity (slots) and a byte
  // budget; a capacity of 0 or less, or an item larger than the budget, empties the cache.
  // `released`, when given, takes the entry a full ring evicts for this one, so that the caller
  // can free it later (after letting go of the key's lock).
  void Add(std::string_view id, StreamFields fields, int64_t capacity, int64_t budget,
           StreamFields* released = nullptr);
  // Starts fetching the slot the next Add writes (in a full ring also the one it evicts: the
  // same slot), for writing. The ring's slots are touched once per lap, so an add to a stream
  // last written long ago, or to a ring longer than the caches hold, would otherwise take that
  // slot's misses one after another under the key's lock. Only a hint; changes nothing.
  void PrefetchNextAdd() const {
    if (cap_ == 0) return;
    const char* p = reinterpret_cast<const char*>(&items_[static_cast<size_t>(tail_)]);
    base::PrefetchForWrite(p);
    base::PrefetchForWrite(p + sizeof(Item) - 1);
  }
  // Turns the slot of a cached entry into a hole.
  void Delete(std::string_view id);
  // Drops the oldest entries until `amount` bytes have gone.
  void ReclaimMemory(int64_t amount);
  void reset();

  // The cached ids from start up to end (empty: no end), at most count (0: no limit); complete
  // is false when the cache cannot tell (start below the oldest cached id, or empty).
  std::vector<std::string> GetIds(std::string_view start, std::string_view end, int64_t count,
                                  bool* complete) const;
  std::vector<StreamReadEntry> GetEntries(std::string_view start, std::string_view end,
                                          int64_t count, int64_t size_limit, bool* complete) const;
  // Descending from end down to start; end must be a real id.
  std::vector<StreamReadEntry> GetEntriesRev(std::string_view start, std::string_view end,
                                             int64_t count, int64_t size_limit,
                                             bool* complete) const;

  int64_t size() const { return size_; }
  int64_t cap() const { return cap_; }
  int64_t cost() const { return cost_; }
  // The oldest slot's id (a hole keeps its id); empty when nothing is cached.
  std::string_view OldestId() const;

 private:
  // The cost an item was accounted with, kept beside it: a full ring evicts one item per add,
  // under the stream's lock, and reading the evicted entry's strings again to price it would
  // take their cache misses there. kUnknownCost (a cost too large to keep) is computed again.
  static constexpr uint32_t kUnknownCost = UINT32_MAX;
  struct Item {
    StreamIdText id;
    StreamFields val;  // null: a hole, or an unused slot
    bool used = false;
    uint32_t cost = kUnknownCost;  // in the padding after `used`
  };
  static_assert(sizeof(Item) <= sizeof(StreamIdText) + sizeof(StreamFields) + 8);
  static int64_t itemCost(std::string_view id, const StreamFields& v);
  static int64_t costOf(const Item& it) {
    return it.cost != kUnknownCost ? static_cast<int64_t>(it.cost) : itemCost(it.id, it.val);
  }
  int64_t usedSlots() const;
  int64_t slot(int64_t pos) const { return (head_ + pos) % cap_; }
  // Binary searches over the used positions; -1 when none.
  int64_t findGreaterOrEqual(std::string_view id) const;
  int64_t findLessOrEqual(std::string_view id) const;
  int64_t findExact(std::string_view id) const;
  void evictOldest(StreamFields* released = nullptr);
  bool maintainMaxMemoryCost(int64_t c, int64_t budget);
  void makeRoom(int64_t capacity, StreamFields* released = nullptr);
  void grow(int64_t n);
  void shrink(int64_t n);

  std::vector<Item> items_;
  int64_t size_ = 0;
  int64_t cap_ = 0;
  int64_t head_ = 0;
  int64_t tail_ = 0;
  int64_t cost_ = 0;
};

}  // namespace kv::store
