// vectorKV is the record store of one vector index inside the keyspace: every record the native
// engine writes becomes a field of the index's storage key (the internal key prefix followed by
// the index name), written behind to persistence. Until persistence reports a write durable, the
// record is served from an in-memory overlay, so the engine always reads its own writes; durable
// cacheable records then live in the database's shared byte cache under this store's owner id,
// and everything else is read back through the persistence view. A write staged in a group (its
// sequence not known until the group joins the queue) stays in the overlay at least until then.
//
// Thread safety: all methods may be called from many threads at once (commands running off the
// key lock and the maintenance loop). Lock order: writeGate_ (shared) before mu_; the byte
// cache's own locking comes last.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "kv/shared/bytecache/kv_cache.h"
#include "kv/store/persistence.h"
#include "kv/vector/kv_store.h"

namespace kv::store {

class vectorKV final : public vector::KvStore {
 public:
  // Bytes an overlay entry costs beyond its key and value.
  static constexpr int64_t kOverlayEntryOverhead = 48;

  // ps and pv must outlive the store; cache may be null (nothing is cached then).
  vectorKV(std::string storage_key, PersistentStorage& ps, PersistenceView& pv,
           std::shared_ptr<shared::bytecache::KvCache> cache);
  vectorKV(const vectorKV&) = delete;
  vectorKV& operator=(const vectorKV&) = delete;

  // ---- KvStore ----
  bool Delete(std::string_view key) override;
  base::Result<vector::ReadExactResult> ReadExact(std::string_view key,
                                                  std::span<uint8_t> buf) override;
  base::Status ReadExactManyUncached(std::string_view keys, size_t key_len, size_t value_len,
                                     std::span<uint8_t> values, std::span<uint8_t> found) override;
  base::Result<vector::ReadExactResult> ReadExactUncached(std::string_view key,
                                                          std::span<uint8_t> buf) override;
  base::Result<bool> ReadInto(std::string_view key, const ReadFunc& fn) override;
  bool Set(std::string_view key, std::string_view value) override;
  bool SetUncached(std::string_view key, std::string_view value) override;

  // Mirrors a record changed outside this store's own writes (already on its way to
  // persistence with sequence `seq`); no value is a delete. Kept out of the byte cache.
  void applyFieldUpdate(std::string_view key, std::optional<std::string_view> value, uint64_t seq);
  // Drops the overlay entries persistence has written.
  void drain();
  // For its lifetime (when `on`), each write this thread makes to any vectorKV joins the queue
  // before the write returns, with whatever the thread's open group staged before it, instead
  // of at the end of the group: for writes made with the index's key lock released, which a
  // close (a drop of the index) may follow at any moment.
  class SettleEachWrite {
   public:
    explicit SettleEachWrite(bool on);
    ~SettleEachWrite();
    SettleEachWrite(const SettleEachWrite&) = delete;
    SettleEachWrite& operator=(const SettleEachWrite&) = delete;

   private:
    bool was_;
  };
  // Refuses later writes, empties the overlay and drops this owner's cached values.
  void close();
  bool isClosed() const;

  // Marks a store created over a storage key whose earlier contents may still be waiting to be
  // deleted on disk: until persistence has written `seq` (the new index's first record, queued
  // after that delete), the disk holds nothing of this index, and every record the index wrote
  // is still in the overlay, so disk reads answer "not found".
  void startFresh(uint64_t seq) { fresh_until_.store(seq, std::memory_order_release); }

  int64_t overlayBytes() const { return overlay_bytes_.load(std::memory_order_acquire); }
  PersistentStorage& persistence() const { return ps_; }
  const std::string& storageKey() const { return storage_key_; }
  uint64_t ownerID() const { return owner_id_; }

 private:
  // The sequence of a write staged in a group, set once its group joins the queue.
  using PendingSeq = std::shared_ptr<std::atomic<uint64_t>>;
  struct kvOverlayEntry {
    std::string value;
    bool deleted = false;
    bool uncached = false;
    // kPendingSequence while `pending` has not been moved in.
    uint64_t seq = 0;
    PendingSeq pending;
    // Names the thread whose group staged the write (a thread has one group at a time).
    const void* writer = nullptr;
  };
  struct kvOrderEntry {
    uint64_t seq;
    std::string key;
  };
  struct kvPendingEntry {
    std::string key;
    PendingSeq seq;
  };

  base::Result<vector::ReadExactResult> readExact(std::string_view key, std::span<uint8_t> buf,
                                                  bool cached);
  void fill(std::string_view key, std::string value, uint64_t epoch);
  bool write(std::string_view key, std::optional<std::string_view> value, bool uncached);
  void record(std::string key, std::optional<std::string> value, bool uncached, uint64_t seq,
              PendingSeq pending = nullptr);
  // Moves the sequences of grouped writes that became known into their entries.
  // REQUIRES: mu_ held exclusively.
  void resolveLocked();
  // REQUIRES: mu_ held exclusively.
  void evictLocked();
  shared::bytecache::Bytes cacheGet(std::string_view key) const;
  // Whether the disk store may hold records of this index (see startFresh).
  bool diskVisible();

  const std::string storage_key_;
  PersistentStorage& ps_;
  PersistenceView& pv_;
  const std::shared_ptr<shared::bytecache::KvCache> cache_;
  const uint64_t owner_id_;
  std::atomic<int64_t> overlay_bytes_{0};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> fresh_until_{0};
  mutable std::shared_mutex write_gate_;
  bool closed_ = false;  // guarded by write_gate_
  mutable std::shared_mutex mu_;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  absl::flat_hash_map<std::string, kvOverlayEntry, KeyHash, KeyEq> overlay_;  // guarded by mu_
  std::deque<kvOrderEntry> order_;                                            // guarded by mu_
  std::deque<kvPendingEntry> pending_;                                        // guarded by mu_
};

}  // namespace kv::store
