// StreamEntry is the keyspace value of a stream key. It keeps in memory what every stream
// command needs at once: the top id, the counters, the consumer groups with their pending
// entries and a bounded cache of recent entries. The entries themselves are written once, when
// appended, as fields of the stream's entries key (the companion-key prefix followed by the
// stream key) and read back by range. A keyspace whose storage cannot give fields back keeps
// every entry in the value's resident log instead, so no entry is ever lost; so does a stream
// created over a storage that lets values stay behind (PersistentStorage::KeepsValuesBehind),
// which queues its entries only as it leaves memory (StreamStore::QueueResidentLog).
//
// Stored form of the stream key: the 12-byte main value (type 12), "AH" (meta head: last
// trimmed id, top id, length, maximum deleted id), "AI" (entries added), "AG"+group (last
// delivered id), "AF"+group (entries read) and one current-form record per pending entry.
//
// Thread safety: as every entry, read under its key's read lock and changed under its write
// lock; the groups, the cache and the resident log share that lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/btree_map.h"
#include "kv/store/entry.h"
#include "kv/store/stream_cache.h"
#include "kv/store/stream_group.h"
#include "kv/store/stream_id.h"

namespace kv::store {

inline constexpr int64_t kStreamRecordSize = 160;
inline constexpr int64_t kNewStreamCost = 116;

inline constexpr std::string_view kStreamFieldTooLong =
    "size of the fields or values can not be greater than %d, requested %d";
inline constexpr std::string_view kStreamUnexpectedSize = "Unexpected size";
inline constexpr std::string_view kStreamMetaHeadError =
    "error while reading stream meta head value";
inline constexpr std::string_view kStreamDataOnLoad =
    "WARNING Actual data should not be loaded on stream setFieldValues: ";

// The stored field names of the stream key.
inline constexpr std::string_view kStreamMetaHead = "AH";
inline constexpr std::string_view kStreamEntriesAdded = "AI";
inline constexpr std::string_view kStreamGroupId = "AG";
inline constexpr std::string_view kStreamGroupRead = "AF";

// Entry value: tag 4, then each string with a 4-byte little-endian length (tag 2 values with
// 2-byte lengths are read too).
base::Status FieldsToStreamValue(std::string& buf, const std::vector<std::string>& fields);
// The stored form of an entry's fields written into `out` from `at` on, `out` sized to end
// there (a string of that size already is overwritten without a resize). The fields' lengths
// are the caller's to check (FieldsToStreamValue does).
void PutStreamValue(std::string& out, size_t at, const std::vector<std::string>& fields);
base::Result<std::vector<std::string>> StreamValueToFields(std::string_view value);
base::Error StreamFieldTooLong(uint64_t len);

std::string toStreamMetaHeadValue(std::string_view last_trimmed, std::string_view top, int64_t len,
                                  std::string_view max_deleted);
// toStreamMetaHeadValue's text appended to `out` (into room it may have already).
void appendStreamMetaHeadValue(std::string& out, std::string_view last_trimmed,
                               std::string_view top, int64_t len, std::string_view max_deleted);
// toStreamMetaHeadValue's text assigned to `out`, keeping its room (a string of the same size
// is overwritten without a resize).
void assignStreamMetaHeadValue(std::string& out, std::string_view last_trimmed,
                               std::string_view top, int64_t len, std::string_view max_deleted);
struct StreamMetaHead {
  std::string lastTrimmed, top, maxDeleted;
  int64_t len = 0;
};
base::Result<StreamMetaHead> fromStreamMetaHeadValue(std::string_view value);
std::string toStreamEntriesAddedValue(int64_t n);
std::string toStreamGroupEntriesReadValue(int64_t n);

// The name of a stream key's entries key.
std::string StreamEntriesKey(std::string_view key);

// The entries of a stream kept in memory, in id order: when storage cannot give them back, or
// while they stay behind (PersistentStorage::KeepsValuesBehind). Ids are kept as numbers (a
// B-tree of 32-byte slots) and met as disk ids at the interface.
class StreamResidentLog {
 public:
  static int64_t itemCost(const StreamFields& f) {
    return 16 + static_cast<int64_t>(kDiskStreamIdLen) + StreamFieldsCost(f.get()) + 32;
  }
  void Put(StreamId id, StreamFields f);
  bool Erase(std::string_view disk_id);
  size_t size() const { return entries_.size(); }
  // Visits every entry in id order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& [id, fields] : entries_) fn(id, *fields);
  }
  int64_t cost() const { return cost_; }

  // The reads of the cache, always complete: from start to end (disk ids; end empty: no end),
  // at most count (0: no limit), the entries also within a byte budget (0: the default).
  std::vector<std::string> Ids(std::string_view start, std::string_view end, int64_t count) const;
  std::vector<StreamReadEntry> Entries(std::string_view start, std::string_view end, int64_t count,
                                       int64_t budget) const;
  std::vector<StreamReadEntry> EntriesRev(std::string_view start, std::string_view end,
                                          int64_t count, int64_t budget) const;

 private:
  using Map = absl::btree_map<StreamId, StreamFields>;
  // The first entry at or above a start bound; the first past an end bound.
  Map::const_iterator from(std::string_view start) const;
  Map::const_iterator past(std::string_view end) const;
  // The entries from start through end, as [first, stop): none when start lies past end.
  std::pair<Map::const_iterator, Map::const_iterator> span(std::string_view start,
                                                           std::string_view end) const;

  Map entries_;
  int64_t cost_ = 0;
};

struct Stream {
  StreamTime lastWriteTime = 0;
  uint64_t lastWriteSequence = 0;
  StreamIdText lastTrimmed;
  StreamIdText maxDeletedStreamId;
  int64_t len = 0;
  int64_t entriesAdded = 0;
  std::map<std::string, StreamGroup> groups;
  StreamCache cache;
  // The ids of the stream's oldest entries, ascending from storedAheadFrom, that a trim read
  // from storage beyond the entries it removed: each is stored, above lastTrimmed, and not
  // deleted since. A trim by count removes entries from here and reads storage again only once
  // they run out (the cache holds only the newest entries, so a stream kept at a length above
  // the cache's would otherwise read storage on every append). Any deletion but a trim's
  // empties it; a copy of the stream starts without it.
  std::vector<StreamId> storedAhead;
  size_t storedAheadFrom = 0;
  // Empties storedAhead and gives its room back.
  void forgetStoredAhead() {
    std::vector<StreamId>().swap(storedAhead);
    storedAheadFrom = 0;
  }
  // Counts deletions of entries other than trims: a trim that let go of the key's lock to read
  // storage checks that none happened meanwhile (a trim moves lastTrimmed).
  uint64_t deletions = 0;

  std::string TopId() const { return FormatDiskStreamId(lastWriteTime, lastWriteSequence); }
};

class StreamEntry final : public Entry {
 public:
  static constexpr EntryKind kKind = EntryKind::kStream;

  StreamEntry() = default;

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "stream"; }
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override;
  // The resident log stands in for the entries' own records.
  int64_t RecordCost() const override { return MemoryCost() - (resident_ ? resident_->cost() : 0); }
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>& fn) const override;
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  Stream& Value() { return value_; }
  const Stream& Value() const { return value_; }
  int64_t Len() const { return value_.len; }
  int64_t cost() const { return cost_; }
  void addCost(int64_t delta) { cost_ += delta; }

  // The resident log: in a keyspace without readable storage, and in a stream created over a
  // storage that lets values stay behind (its entries then reach the disk as it leaves memory).
  // Made only before the stream joins the keyspace, so it may be looked for without the lock.
  StreamResidentLog* resident() { return resident_.get(); }
  const StreamResidentLog* resident() const { return resident_.get(); }
  void makeResident() {
    if (!resident_) resident_ = std::make_unique<StreamResidentLog>();
  }

  // Whether the main value of the stream's entries key has been written (or queued) for this
  // key: the disk then removes the entries with the stream. Copies and entries moved to another
  // key start without it.
  bool entries_key_stored() const { return entries_key_stored_.v; }
  void set_entries_key_stored(bool v) { entries_key_stored_.v = v; }

  // Shrinks the cache until the accounted size is within `limit`.
  void trimCacheToFit(uint64_t limit);
  // Applies one stored meta field of the stream key.
  base::Status setMetaFieldValueImpl(std::string_view name, std::string_view value);
  void deleteMetaFieldValueImpl(std::string_view name);
  // Applies one stored pending record, or its removal.
  void setPendingEntry(const std::string& group, const std::string& consumer, const std::string& id,
                       int64_t deliveries, int64_t last_delivery, std::vector<std::string> fields);
  void deletePendingEntry(const std::string& group, const std::string& consumer,
                          std::string_view id);
  // Offers a replayed entry to the cache (or the resident log).
  void addFieldToCache(const std::string& name, std::string_view value, const Config& config);

 private:
  StreamGroup& groupForRecord(const std::string& name);

  struct Mark {
    bool v = false;
    Mark() = default;
    Mark(const Mark&) {}
    Mark& operator=(const Mark&) { return *this; }
  };

  Stream value_;
  int64_t cost_ = kNewStreamCost;
  Mark entries_key_stored_;
  std::unique_ptr<StreamResidentLog> resident_;
};

// Makes CreateEntry build StreamEntry values for type byte 12.
void RegisterStreamEntryKind();

}  // namespace kv::store
