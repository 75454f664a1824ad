// StreamStore is the typed store of stream values: every stream command, DUMP and RESTORE
// change or read streams only through it. It appends entries (choosing the id, feeding the
// recent-entry cache, emitting the meta and entry fields), deletes entries under the three
// reference strategies, answers the id queries and the cache reads, and runs every consumer
// group operation: creation, position moves, delivery with the pending-list limit,
// acknowledgement, claims and the reports of XPENDING and XINFO.
//
// Every change keeps the database's memory counter moved by exactly the change of the stream's
// accounted size, and leaves one update record per stored field it changes. It never reads
// storage: the commands read older entries by range themselves.
//
// A StreamStore holds only its database. It takes no locks: callers run queries under the
// key's read lock and changes under its write lock (all keys locked for the multi-key calls).
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kv/store/redis_db.h"
#include "kv/store/store_frame.h"
#include "kv/store/stream_entry.h"

namespace kv::store {

// Reference strategies of a deletion.
inline constexpr int kStreamKeepRef = 1;
inline constexpr int kStreamDelRef = 2;
inline constexpr int kStreamAcked = 3;

inline constexpr std::string_view kStreamTopItemError =
    "ERR The ID specified in XADD is equal or smaller than the target stream top item";
inline constexpr std::string_view kStreamDeleteNoKey =
    "ERR The stream delete requires the key to exist";
inline constexpr std::string_view kStreamUnknownStrategy = "ERR Unknown delete strategy";
inline constexpr std::string_view kXGroupNoKeyCreate =
    "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to "
    "use the MKSTREAM option to create an empty stream automatically";
inline constexpr std::string_view kXGroupNoKey =
    "ERR The XGROUP subcommand requires the key to exist";
inline constexpr std::string_view kXInfoGroupsNoKey =
    "ERR The XINFO GROUPS subcommand requires the key to exist";
inline constexpr std::string_view kXInfoNoKey =
    "ERR The XINFO subcommand requires the key to exist";
inline constexpr std::string_view kBusyGroup = "BUSYGROUP Consumer Group name already exists";

struct StreamPendingExtendedEntry {
  std::string Id;
  std::string Consumer;
  int64_t Deliveries = 0;
  int64_t IdleMs = 0;
  int64_t LastDelivery = 0;
};

struct StreamInfo {
  int64_t Length = 0;
  std::vector<GroupInfo> Groups;
  std::string LastGeneratedId;
  std::string MaxDeletedEntryId;
  int64_t EntriesAdded = 0;
};

struct PendingSummaryResult {
  int64_t total = 0;
  std::string first, last;
  std::vector<std::pair<std::string, int64_t>> consumers;
};

struct ClaimResult {
  std::vector<StreamReadEntry> claimed;
  std::vector<StreamReadEntry> deleted;  // ids only
  std::string cursor;                    // AutoClaim's next start
};

// What one key delivered to a consumer, in request order.
using StreamDeliveries = std::vector<std::pair<std::string, std::vector<StreamReadEntry>>>;

class StreamStore {
 public:
  explicit StreamStore(RedisDB& db) : db_(db) {}

  Lookup<StreamEntry> entry(const std::string& key, bool write = false) {
    return LookupEntry<StreamEntry>(db_, key, write);
  }

  // An empty stream under the key when it is absent (RESTORE of a stream whose entries and
  // groups were all deleted); nothing when a stream is there; WRONGTYPE for another kind.
  StoreResult<NoValue> CreateEmpty(const std::string& key);
  // Queues the entries a resident stream keeps in its resident log, with its meta head and
  // entries added (and its entries key's main value, when not queued yet), as the stream leaves
  // memory over a storage that lets them stay behind (PersistentStorage::KeepsValuesBehind).
  // The caller then queues the stream key's main value, which covers them. Under the key's
  // write lock.
  void QueueResidentLog(const std::string& key, const StreamEntry& e);
  // The resident stream under the key when it keeps entries in memory that a disk store behind
  // the keyspace may not hold (its resident log); null otherwise. Needs no lock: a stream's log
  // is made before the stream joins the keyspace.
  static std::shared_ptr<const StreamEntry> WithEntriesInMemory(RedisDB& db,
                                                                const std::string& key);
  static bool KeepsEntriesInMemory(RedisDB& db, const std::string& key) {
    return WithEntriesInMemory(db, key) != nullptr;
  }

  // ---- entries ----
  StoreResult<std::string> Add(const std::string& key, std::string_view id_text,
                               std::vector<std::string> fields, int64_t cache_cap,
                               uint64_t max_entry_size, const std::string& index);
  // An entry's fields made ready before its key's lock is taken: shared (memory, the search
  // index) and, when storage reads updates, encoded as the entry's stored value. An empty
  // `encoded` is encoded by Add itself (short values are, straight into their update).
  struct PreparedFields {
    StreamFields fields;
    std::string encoded;
    // The cached entry the add evicted, freed with the prepared fields after the key's lock is
    // let go.
    StreamFields released;
    // When set, the added entry's id is written here (into the room it has) in place of the
    // add's result value.
    std::string* reply = nullptr;
    // Set by the caller when the same step may go on to trim the stream, which writes the meta
    // head again: the add then leaves its meta head to the caller, and sets `head_owed` to the
    // stream. The caller either deletes entries (Delete writes the meta head) and clears it, or
    // calls SettleMetaHead; in both cases before the key's lock is let go.
    bool defer_head = false;
    // Set by a caller that runs several adds to one stream under one hold of its lock, as one
    // step of the queue: the add writes neither the meta head nor the entries added, and sets
    // `head_owed`; the caller calls SettleAdded once for the run, before the lock is let go.
    bool defer_added = false;
    std::shared_ptr<StreamEntry> head_owed;
  };
  static PreparedFields PrepareFields(std::vector<std::string> fields, bool encode);
  // PrepareFields for an add whose storage is `storage`: a long entry value is encoded ahead
  // (it moves into its update under the lock), a short one is left to the add, which writes it
  // in place into its update (a copy under the lock would cost as much).
  static void PrepareRecords(PreparedFields& out, std::vector<std::string> fields,
                             PersistentStorage& storage);
  // Add with prepared fields; a long encoded value is moved out of `prepared`. `found`, when
  // given, is the caller's lookup of the key (entry(key)) under the same hold of its lock, which
  // the add uses in place of its own when it found the stream.
  StoreResult<std::string> Add(const std::string& key, std::string_view id_text,
                               PreparedFields& prepared, int64_t cache_cap, uint64_t max_entry_size,
                               const std::string& index, Lookup<StreamEntry>* found = nullptr);
  // Writes the meta head an add left owed (PreparedFields::head_owed), if any, and clears it.
  // REQUIRES: the key's write lock held since the add.
  void SettleMetaHead(const std::string& key, PreparedFields& prepared);
  // Writes the meta head and the entries added of the stream `e` under the key, which adds
  // with PreparedFields::defer_added left owed. REQUIRES: the key's write lock held since them.
  void SettleAdded(const std::string& key, const StreamEntry& e);
  struct DeleteOutcome {
    absl::flat_hash_map<std::string, int64_t> results;
    int64_t deleted = 0;
  };
  // `ids`: disk ids of entries that exist, ascending.
  StoreResult<DeleteOutcome> Delete(const std::string& key, const std::vector<std::string>& ids,
                                    bool update_last_trimmed, bool update_max_deleted, int strategy,
                                    const std::string& index);

  // The oldest `count` of the stored entries a trim read ahead (Stream::storedAhead), as disk
  // ids, when it holds that many; else none. A trim by count deletes them as it would entries
  // read from storage.
  StoreResult<std::vector<std::string>> StoredAhead(const std::string& key, int64_t count);
  // Keeps `ids` (disk ids of stored entries, ascending: the oldest above the last trimmed, none
  // deleted since they were read) for the next trims, at most kStoredAhead of them.
  // REQUIRES: the key's write lock held since the check that nothing was deleted meanwhile.
  static constexpr size_t kStoredAhead = 256;
  void KeepStoredAhead(const std::string& key, std::span<const std::string> ids);

  StoreResult<int64_t> Len(const std::string& key);
  // The top item's disk id; "D" when the key holds no stream.
  StoreResult<std::string> LastWrittenId(const std::string& key);
  StoreResult<std::vector<std::string>> LastWrittenIds(const std::vector<std::string>& keys);
  StoreResult<std::string> LastTrimmedId(const std::string& key);
  // The stream's metadata and groups (DUMP), none when absent. Valid under the key's lock.
  StoreResult<const Stream*> Get(const std::string& key);

  // Cache reads (the resident log answers them completely in a keyspace without storage).
  StoreResult<std::vector<std::string>> GetCachedIds(const std::string& key, std::string_view start,
                                                     std::string_view end, int64_t count,
                                                     bool* complete);
  StoreResult<std::vector<StreamReadEntry>> GetCachedEntries(const std::string& key,
                                                             std::string_view start,
                                                             std::string_view end, int64_t count,
                                                             int64_t budget, bool* complete);
  StoreResult<std::vector<StreamReadEntry>> GetCachedEntriesRev(const std::string& key,
                                                                std::string_view start,
                                                                std::string_view end, int64_t count,
                                                                int64_t budget, bool* complete);

  // ---- groups ----
  StoreResult<NoValue> CreateGroup(const std::string& key, const std::string& group, std::string id,
                                   bool mkstream);
  StoreResult<NoValue> GroupSetId(const std::string& key, const std::string& group, std::string id);
  StoreResult<int64_t> DestroyGroup(const std::string& key, const std::string& group);
  // The pending entries the consumer had and whether it existed.
  StoreResult<std::pair<int64_t, bool>> DelConsumer(const std::string& key,
                                                    const std::string& group,
                                                    const std::string& consumer);
  StoreResult<std::string> LastDeliveredId(const std::string& key, const std::string& group);
  StoreResult<std::vector<std::string>> LastDeliveredIds(const std::vector<std::string>& keys,
                                                         const std::string& group);
  StoreResult<std::vector<StreamReadEntry>> ReadPendingEntriesList(const std::string& key,
                                                                   const std::string& group,
                                                                   const std::string& consumer,
                                                                   std::string_view start,
                                                                   int64_t count);
  StoreResult<NoValue> UpdateGroup(const std::string& group, const std::string& consumer,
                                   bool record_pending, const StreamDeliveries& delivered,
                                   const std::set<std::string>& history, uint64_t limit);
  // The disk ids removed, one per removal.
  StoreResult<std::vector<std::string>> Ack(const std::string& key, const std::string& group,
                                            const std::vector<std::string>& ids);
  StoreResult<ClaimResult> Claim(const std::string& key, const std::string& group,
                                 const std::string& consumer, int64_t min_idle, bool just_ids,
                                 const std::vector<std::string>& ids);
  StoreResult<ClaimResult> AutoClaim(const std::string& key, const std::string& group,
                                     const std::string& consumer, int64_t min_idle, int64_t count,
                                     const std::string& start, bool just_ids);
  StoreResult<PendingSummaryResult> PendingSummary(const std::string& key,
                                                   const std::string& group);
  StoreResult<std::vector<StreamPendingExtendedEntry>> PendingExtended(
      const std::string& key, const std::string& group, const std::string& consumer,
      const std::string& start, const std::string& end, int64_t count, int64_t min_idle);
  StoreResult<std::vector<ConsumerInfo>> InfoConsumers(const std::string& key,
                                                       const std::string& group);
  StoreResult<std::vector<GroupInfo>> InfoGroups(const std::string& key);
  StoreResult<StreamInfo> InfoStream(const std::string& key);
  StoreResult<NoValue> SetPendingEntriesList(const std::string& key, const std::string& group,
                                             const std::string& consumer,
                                             std::vector<PendingEntry> entries);

 private:
  // The stream under the key, created empty when absent. With fields_owed, a stream created
  // here writes its main value alone and sets *fields_owed: the caller then writes its meta head
  // and entries added (emitOwedFields when nothing else does).
  // `found`: the key's lookup the caller made under the same hold of its lock, used in place
  // of another when it found the stream (or an error).
  // `unlisted`: a stream created here is not put into the keyspace (nor charged to the
  // eviction policy); *unlisted is set and the caller lists it (setNewEntryTransient).
  Lookup<StreamEntry> ensureEntry(const std::string& key, bool* fields_owed = nullptr,
                                  Lookup<StreamEntry>* found = nullptr, bool* unlisted = nullptr);
  void emitOwedFields(const std::string& key, const StreamEntry& e);
  // The stream and one of its groups: NOGROUP errors for a missing key or group.
  struct GroupLookup {
    std::shared_ptr<StreamEntry> entry;
    StreamGroup* group = nullptr;
    KeyEvents events = 0;
    OpStatus status;
  };
  GroupLookup group(const std::string& key, const std::string& name);
  void syncEntryMemoryUsage(StreamEntry& e, int64_t previous);
  void reduceTo(StreamEntry& e, int64_t previous);
  // `top`: the top item's disk id when the caller has it written already.
  void emitMetaHead(const std::string& key, const StreamEntry& e, std::string_view top = {});
  void emitEntriesAdded(const std::string& key, const StreamEntry& e);
  void emitGroup(const std::string& key, const std::string& name, const StreamGroup& g);
  void emitField(const std::string& key, std::string field, std::string value);
  void emitDelete(const std::string& key, std::string field);
  base::Status emitPending(const std::string& key, const std::string& group,
                           const std::string& consumer, const PendingEntry& p);
  // A delivery with ">" of ids another consumer of the group holds (the group's position was set
  // back): each leaves that consumer, as the delivery makes it this consumer's (is_new marks the
  // changes new to this consumer). One consumer holds each pending id.
  base::Status takeFromOtherConsumers(const std::string& key, const std::string& name,
                                      const std::string& consumer, StreamGroup& g, StreamEntry& e,
                                      const std::vector<PendingEntry>& changes,
                                      const std::vector<bool>& is_new);
  // Takes `id` out of the pending list of the consumer at `at` when it holds it (*taken): its
  // cost and its disk record go, and so does the consumer once its list is empty. `at` moves to
  // the next consumer either way.
  base::Status dropPending(const std::string& key, const std::string& name, StreamGroup& g,
                           StreamEntry& e, std::map<std::string, PendingList>::iterator& at,
                           const std::string& id, bool* taken);
  base::Status deletePelKeyOnDisk(const std::string& key, const std::string& group,
                                  const std::string& consumer, std::string_view id);
  base::Status deleteKeepRefOrDelRef(const std::string& key, StreamEntry& e,
                                     const std::vector<std::string>& ids, bool delref,
                                     DeleteOutcome* out, std::string* last);
  void deleteAcked(StreamEntry& e, const std::vector<std::string>& ids, DeleteOutcome* out,
                   std::string* last);
  base::Status updatePendingEntriesList(const StreamDeliveries& delivered, const std::string& group,
                                        const std::string& consumer, bool record_pending,
                                        uint64_t limit);

  RedisDB& db_;
};

}  // namespace kv::store
