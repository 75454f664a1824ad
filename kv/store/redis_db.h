// RedisDB is the one logical database of a key-value server: the resident keyspace (a
// concurrent map from key to Entry), the persistence sink and source, the keyspace limits,
// memory statistics, the optional W-TinyLFU eviction policy and the two byte caches.
//
// The keyspace holds only what is resident in memory; every key also lives in persistent
// storage, so dropping a key from memory never loses it. Every operation that changes a key
// runs under that key's slot write lock, taken by the engine before the command's closure
// runs; queries run under the read lock. Walks over all keys take no lock of their own. The
// map, counters, configuration reference and caches are safe for concurrent use.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kv/shared/bytecache/kv_cache.h"
#include "kv/shared/bytecache/page_cache.h"
#include "kv/shared/record/field.h"
#include "kv/shared/wtinylfu/wtinylfu.h"
#include "kv/store/config.h"
#include "kv/store/entry.h"
#include "kv/store/key_events.h"
#include "kv/store/keyspace_map.h"
#include "kv/store/persistence.h"
#include "kv/store/published.h"
#include "kv/store/purge_sampler.h"
#include "kv/store/search_upkeep.h"
#include "kv/store/stats.h"
#include "kv/store/vector_store.h"
#include "kv/util/reserved_keys.h"

namespace kv::store {

// Key-slot locks for background walks over many keys (purge and eviction). The engine adapts
// its lock manager's session to this.
class KeyLockSession {
 public:
  virtual ~KeyLockSession() = default;
  virtual void WithWriteLock(std::string_view key, const std::function<void()>& fn) = 0;
  virtual void WithWriteLocks(const std::vector<std::string>& keys,
                              const std::function<void()>& fn) = 0;
};

// Called after an expired key was deleted, while its locks are still held.
using KeyExpiredFn = std::function<void(KeyLockSession* locker, const std::string& key,
                                        bool under_script_lock, const KeyIndexes& indexes)>;
// Called after expired hash fields were removed from a key.
using FieldExpiredFn =
    std::function<void(KeyLockSession* locker, const std::string& key, const EntryPtr& hash,
                       const std::vector<std::string>& hash_indexes, bool under_script_lock)>;

// Removes expired fields of a hash entry (the hash kind installs it). Returns (fields removed,
// key deleted). With memory_only nothing is written and no callback runs.
using HashFieldPurger = std::function<std::pair<int, bool>(
    class RedisDB& db, KeyLockSession* locker, int64_t now_nanos, const std::string& key,
    const EntryPtr& entry, bool memory_only, const FieldExpiredFn& on_field_expired, int limit,
    const std::vector<std::string>& hash_indexes)>;
void SetHashFieldPurger(HashFieldPurger purger);
HashFieldPurger CurrentHashFieldPurger();

// The keyspace-wide view that SCAN-like commands receive.
class Keys {
 public:
  virtual ~Keys() = default;
  struct ScanResult {
    std::vector<std::string> keys;     // with type names interleaved when asked for
    std::string next_cursor;           // empty when the walk ended
    std::optional<base::Error> error;  // the walk failed part-way: the page is incomplete
  };
  virtual ScanResult ScanKeys(std::string_view cursor, std::string_view match,
                              std::string_view type, int count, bool with_type) = 0;
  // The number of keys; an error when it cannot be known now.
  virtual base::Result<int> Count() = 0;
};

// Purge modes.
inline constexpr uint8_t kPurgeFull = 2;
inline constexpr uint8_t kPurgeMemoryOnly = 4;

// The fixed text-header size charged once per key and per text record.
inline constexpr int64_t kTextHeaderSize = 16;
// How far the eviction policy's figure for a key's cost may lag behind the cost after a write
// (PolicyCostSlack): kPolicyCostSlack bytes; half the cost, up to kPolicySmallCostSlack bytes;
// or an eighth of the cost, whichever is most. A larger change is charged. The policy only
// weighs keys against each other, so a small collection that grows by an item a write (a stream
// entry is some 170 bytes) is charged every few items, not on each one; a large key is charged
// each time it moves by an eighth.
inline constexpr int64_t kPolicyCostSlack = 64;
inline constexpr int64_t kPolicySmallCostSlack = 1024;
constexpr int64_t PolicyCostSlack(int64_t cost) {
  return std::max({kPolicyCostSlack, std::min(cost / 2, kPolicySmallCostSlack), cost / 8});
}

// Sizes of a compacted field name.
inline constexpr size_t kLargeFieldLimit = 32768;

// Reserved keys: internal, hidden from clients. The marker starts every reserved key.
std::string_view ReservedKeyMarker();
std::string_view ReservedKeyPrefix();
using util::IsReservedKey;
const std::string& indexCatalogueSuffix();
const std::string& indexCatalogueKey();
const std::string& libraryKey();

class RedisDB final : public Keys {
 public:
  // storage and view may be null (no persistence); they must outlive the database.
  RedisDB(PersistentStorage* storage, PersistenceView* view, bool use_wtinylfu, std::string uid,
          const Config& config);
  ~RedisDB() override;
  RedisDB(const RedisDB&) = delete;
  RedisDB& operator=(const RedisDB&) = delete;

  // ---- lifecycle ----
  base::Status Init();
  void Reconfigure(const Config& config);
  void Dispose();
  // Drops every resident entry and the indexes' open state, writing nothing: the disk is
  // emptied as well (FLUSHALL) or not read again.
  void Reset();
  // Drops every resident entry for the disk to give back, first queuing what of each is behind
  // (queueBehind). Under the global lock.
  void EvictAll();

  const Config* config() const { return config_.Load(); }
  const std::string& uid() const { return uid_; }
  PersistentStorage& persistence() { return *persistence_; }
  PersistenceView& view() { return *view_; }
  IndexStore& indexStore() { return index_store_; }
  SearchStore& searchStore() { return search_store_; }
  VectorStore& vectorStore() { return vector_store_; }

  // ---- queries (pure in-memory) ----
  // Summed from the map's counters when asked: keeping a copy up to date cost every new or
  // deleted key a read of all of them, each a line other writers' keys change.
  int Size() const {
    const auto n = static_cast<int64_t>(data_.Size());
    return n > 0 ? static_cast<int>(n) : 0;
  }
  base::Result<int> Count() override { return Size(); }
  bool Exists(std::string_view key) const;
  // A hint before a command over several keys takes their locks (KeyspaceMap::Prefetch);
  // `for_write` when the command changes the keys' entries.
  void PrefetchEntries(std::span<const std::string> keys, bool for_write = false) const {
    data_.Prefetch(keys, for_write);
  }
  std::pair<EntryPtr, KeyEvents> GetEntry(std::string_view key) const;
  // The sequence of the entry's last update the persistence queue has not written yet and may
  // keep no mark of the key for (Entry::queued_stamp), or 0. Under the key's lock.
  uint64_t QueuedSequence(const Entry& entry) const;
  int64_t ModTime(std::string_view key) const;
  std::string_view TypeOf(std::string_view key) const;
  static std::string_view getEntryType(const Entry* entry) { return EntryTypeName(entry); }
  using KeyVisitor =
      std::function<bool(const std::string& key, std::string_view type, int64_t memory_cost,
                         std::chrono::system_clock::time_point access_time)>;
  void ForEachKey(const KeyVisitor& visitor) const;
  // Visits each resident key with its entry, reading nothing of the entry: a walk that holds no
  // key lock may look only at what never changes (the kind) unless it locks the key.
  void ForEachEntry(
      const std::function<bool(const std::string& key, const EntryPtr& entry)>& visitor) const;
  // Walks resident keys in map order, skipping keys that sort before the cursor: it is not a
  // paging scan (keys visited earlier in map order may sort after later cursors), so use it
  // for one-shot walks only.
  ScanResult ScanKeys(std::string_view cursor, std::string_view match, std::string_view type,
                      int count, bool with_type) override;
  // Drops up to `count` of the eviction policy's victims from memory, while over the memory
  // threshold (a writer's share of the eviction work when the keyspace runs far over it).
  void EvictSome(KeyLockSession& session, size_t count, bool readonly,
                 const KeyExpiredFn& on_key_expired);
  void EvictIfNeeded(KeyLockSession& session, bool readonly, const KeyExpiredFn& on_key_expired,
                     const FieldExpiredFn& on_field_expired);

  // ---- value-size checks ----
  base::Status CheckValueLen(size_t len) const;
  base::Status CheckValueSize(std::string_view value) const { return CheckValueLen(value.size()); }
  base::Status checkFieldValueSize(std::string_view field, size_t value_len) const;
  base::Status checkFieldValueSizes(const std::vector<std::string>& pairs) const;
  base::Status checkValueSizes(const std::vector<std::string>& values) const;

  // ---- metrics ----
  StoreMetrics Metrics() const;
  StoreMetrics CheckpointMetrics() const;
  void RestoreMetrics(const StoreMetrics& m);
  Stats& stats() { return stats_; }
  const PurgeSampler& purgeSampler() const { return purge_sampler_; }

  // ---- read-only preparation ----
  void PrepareForReadonly();

  // ---- key lifecycle (persisting and transient forms) ----
  int64_t entryTotalMemoryCost(std::string_view key, const Entry& entry) const;
  void setNewEntryTransient(const std::string& key, const EntryPtr& entry);
  void setNewEntry(const std::string& key, const EntryPtr& entry);
  // setNewEntry for a key whose main value the disk holds (stored) or may not hold.
  void setNewEntryStored(const std::string& key, const EntryPtr& entry, bool stored);
  // `keep_mark` false: the caller queues a delete of the key next (leaveKeyspace).
  // `tracked`: whether the eviction policy may still track the key (false for a victim it gave
  // up already).
  void deleteEntryTransient(const std::string& key, const EntryPtr& entry, bool keep_mark = true,
                            bool tracked = true);
  // Names the key's resident entry to the persistence queue for the key's updates staged last
  // (PersistentStorage::StampKey). Under the key's write lock.
  void stampWrites(const std::string& key, const Entry& entry);
  // What an entry leaving the keyspace hands to the persistence queue (PersistentStorage's
  // ForgetStamp, and KeepMark unless `keep_mark` is false). Under the key's write lock.
  void leaveKeyspace(const std::string& key, const Entry& entry, bool keep_mark);
  // What an entry leaving memory for the disk to give back owes the queue: its main value when
  // its stored header is behind (Entry::header_behind); a stream's entries kept in its resident
  // log, then its main value (StreamStore::QueueResidentLog); a collection's fields kept behind
  // it (Entry::fields_behind), then its main value. Under the key's write lock.
  void queueBehind(const std::string& key, const Entry& entry);
  // A collection just made, before its first write: over a storage that lets values stay
  // behind, it keeps its fields behind it (Entry::fields_behind) while it stays in memory.
  void keepFieldsBehind(const Entry& entry) const;
  // Whether a change to the entry's fields queues no record of them (Entry::fields_behind):
  // while the storage lets them stay behind. Once it no longer does (a reader takes every
  // update), the fields are queued whole here, before the change's own records, and the entry
  // keeps them on the store from then on: the disk never holds a part of them. Under the key's
  // write lock.
  bool fieldsStayBehind(const std::string& key, const Entry& entry);
  // The same for an entry the write may just have made: a new one (`created`) keeps its fields
  // behind it first (keepFieldsBehind).
  bool fieldsStayBehind(const std::string& key, const Entry& entry, bool created) {
    if (created) keepFieldsBehind(entry);
    return fieldsStayBehind(key, entry);
  }
  // Queues the fields an entry keeps behind it whole now, and keeps them on the store from then
  // on: for a change the fields kept behind do not cover (a hash field's own expiry). Under the
  // key's write lock.
  void settleFieldsBehind(const std::string& key, const Entry& entry);
  // Drops a live entry from memory for the disk to give back, after queueBehind. Under the
  // key's write locks.
  void dropResident(const std::string& key, const EntryPtr& entry, bool tracked = true);
  void deleteEntry(const std::string& key, const EntryPtr& entry);
  std::pair<EntryPtr, KeyEvents> setOrOverwriteEntry(const std::string& key, const EntryPtr& entry);
  void touch(const std::string& key, Entry& entry);
  void modified(const std::string& key, Entry& entry);
  // modified with the modification time (Unix nanoseconds) its caller has already read.
  void modifiedAt(const std::string& key, Entry& entry, int64_t now_nanos);
  // modified for a kind whose main value is the header alone, so that a new modification time
  // changes nothing the disk needs (the stored header still gives the same expiry): the main
  // value is written only when the disk may not hold the key yet. Returns whether it was.
  bool modifiedHeaderOnly(const std::string& key, Entry& entry);
  // modifiedHeaderOnly at a time its caller has already read, for a change that left the main
  // value's payload as the disk holds it.
  bool modifiedHeaderOnlyAt(const std::string& key, Entry& entry, int64_t now_nanos);

  bool Delete(const std::string& key);
  // Drops the key's resident entry from memory and writes nothing: for a key that leaves the
  // disk as well, or an expired one. Under the key's write lock.
  bool DeleteTransient(const std::string& key);
  // Drops the key's resident entry from memory as memory maintenance does, the disk keeping the
  // key (dropResident); false when it is not resident. Under the key's write lock.
  bool DropFromMemory(const std::string& key);
  base::Status RestoreEntry(const std::string& key, const EntryPtr& entry);
  KeyEvents SetTTL(const std::string& key, std::chrono::nanoseconds ttl);
  std::pair<std::chrono::nanoseconds, bool> GetTTL(std::string_view key) const;
  bool ClearTTL(const std::string& key);
  bool Touch(const std::string& key);
  std::pair<KeyEvents, base::Status> Rename(const std::string& source,
                                            const std::string& destination,
                                            const KeyIndexes& source_indexes,
                                            const KeyIndexes& destination_indexes);
  std::pair<bool, base::Status> Copy(const std::string& source, const std::string& destination,
                                     bool replace, const KeyIndexes& destination_indexes);

  // ---- encoding hand-off ----
  // Applies one update produced elsewhere to the resident copy of the key, if any.
  base::Status ApplyUpdate(const std::string& key, const shared::record::Field& update,
                           const Config& config);

  // ---- memory accounting, purge and eviction ----
  uint64_t MemoryUsage() const;
  // The accounted memory (the counter addMemoryCost adds to) as the calling thread's last
  // addition to it left it, once: 0 when the thread added nothing to it since its last call.
  // Taken from the addition's own result, so a writer learns whether its write took the usage
  // over a threshold without another read of that counter, whose line every writer changes.
  uint64_t TakeGrownUsage() const;
  void addMemoryCost(int64_t delta);
  void reduceMemoryCost(int64_t delta);
  int PurgeKeys(KeyLockSession& session, int64_t now_nanos, uint8_t mode,
                const KeyExpiredFn& on_key_expired, const FieldExpiredFn& on_field_expired);
  std::pair<int, int> purgeKeys(KeyLockSession& session, int64_t now_nanos, int sample,
                                uint8_t mode, const std::function<bool(int)>& stop,
                                const KeyExpiredFn& on_key_expired,
                                const FieldExpiredFn& on_field_expired);
  std::pair<int, bool> purgeFields(KeyLockSession* locker, int64_t now_nanos,
                                   const std::string& key, const FieldExpiredFn& on_field_expired,
                                   const EntryPtr& entry, int limit,
                                   const std::vector<std::string>& hash_indexes);
  void evictForTargetSpace(KeyLockSession& session, uint64_t target, bool transient_only,
                           const KeyExpiredFn& on_key_expired,
                           const FieldExpiredFn& on_field_expired);
  std::shared_ptr<shared::bytecache::PageCache> getPageCache();
  void resetPageCache();
  std::shared_ptr<shared::bytecache::KvCache> getKvCache();
  void resetKvCache();
  shared::wtinylfu::WTinyLFU<std::string>* eviction() { return eviction_.get(); }

  // A keyspace whose storage cannot give keys back (no persistence behind it) must never drop
  // a live key from memory: with this set the idle purge and memory eviction keep every key
  // that has not expired.
  void SetResidentOnly(bool v) { resident_only_.store(v, std::memory_order_relaxed); }
  bool ResidentOnly() const { return resident_only_.load(std::memory_order_relaxed); }
  // Whether the idle purge and eviction must leave a live entry in memory: every entry of a
  // resident-only keyspace, and search indexes, whose open index cannot be rebuilt from disk
  // on demand.
  bool keptResident(const Entry& e) const {
    return ResidentOnly() || e.Kind() == EntryKind::kSearch;
  }

 private:
  void dropAll();
  void evictRandomKeys(KeyLockSession& session, uint64_t target, bool transient_only,
                       const KeyExpiredFn& on_key_expired);
  // Runs fn under the key's write locks (index keys first when the key is covered).
  void withKeyLocks(KeyLockSession& session, const std::string& key, const KeyIndexes& idx,
                    const std::function<void()>& fn);
  // Drops one eviction victim under its locks (after re-checking it is still `entry`).
  // `tracked` as for deleteEntryTransient.
  void evictOne(KeyLockSession& session, const std::string& key, const EntryPtr& entry, int64_t now,
                bool transient_only, const KeyExpiredFn& on_key_expired, bool tracked = true);
  base::Status checkDocumentCount(const Entry& source, const KeyIndexes& destination_indexes,
                                  const std::string& destination);

  KeyspaceMap data_;
  NopPersistence nop_persistence_;
  NopPersistenceView nop_view_;
  PersistentStorage* persistence_;
  PersistenceView* view_;
  IndexStore index_store_;
  SearchStore search_store_;
  VectorStore vector_store_{*this};
  std::atomic<std::shared_ptr<shared::bytecache::PageCache>> page_cache_;
  std::atomic<std::shared_ptr<shared::bytecache::KvCache>> kv_cache_;
  Published<Config> config_;
  std::string uid_;
  PurgeSampler purge_sampler_;
  std::unique_ptr<shared::wtinylfu::WTinyLFU<std::string>> eviction_;
  Stats stats_;
  bool use_wtinylfu_;
  std::atomic<bool> resident_only_{false};
};

}  // namespace kv::store
