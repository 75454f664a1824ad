// VectorStore is the keyspace's façade over its vector indexes: the commands create and drop
// indexes and run reads and writes through it. A read or write has three steps: Begin (under
// the key-slot lock; takes a reference on the index and the value's offLockOps shared), one
// native operation (which may run with the key-slot lock released), and Finish (under the lock
// again), which checks that the very same value is still under the name, since the index may
// have been dropped, evicted or reloaded meanwhile, and keeps the memory accounting in step.
//
// Thread safety: every method runs under the key-slot lock of the name, except the operations
// of VectorRead and VectorWrite between Begin and Finish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/vector/context.h"

namespace kv::store {

class PersistentStorage;
class RedisDB;
class VectorEntry;

struct VectorHit {
  std::string Id;
  float Score = 0;
};

struct VectorReadResult {
  std::vector<VectorHit> Hits;
  std::vector<float> Values;
  bool Found = false;
};

// Jobs pending above which a write runs a few of them before its reply.
inline constexpr uint64_t kInlineDrainPending = 1024;
inline constexpr uint64_t kInlineDrainJobs = 8;

class VectorRead {
 public:
  VectorRead() = default;
  VectorRead(VectorRead&&) = default;
  VectorRead& operator=(VectorRead&&) = default;
  ~VectorRead() { Release(); }

  base::Status Get(std::string_view id);
  base::Status Query(std::span<const float> vector, uint64_t top_k, vector::QueryProfile profile);
  // Gives back the reference (and the shared offLockOps hold if the operation did not run).
  void Release();

 private:
  friend class VectorStore;
  void unlockOps();

  std::string index_;
  std::shared_ptr<VectorEntry> entry_;
  bool ops_locked_ = false;
  VectorReadResult result_;
  std::function<void(std::string_view)> hook_;
};

class VectorWrite {
 public:
  VectorWrite() = default;
  VectorWrite(VectorWrite&&) = default;
  VectorWrite& operator=(VectorWrite&&) = default;
  ~VectorWrite() { Release(); }

  // Whether the id was new.
  base::Result<bool> Upsert(std::string_view id, std::span<const float> vector);
  // Whether the id was present.
  base::Result<bool> Delete(std::string_view id);
  void Release();
  // Marks a write that runs with its key's lock released: each record it writes joins the queue
  // as it is written (vectorKV::SettleEachWrite), not at the end of the command's group, so
  // that a drop of the index meanwhile, which closes the storage before it queues the delete,
  // finds every record written before the close already queued ahead of that delete (records
  // queued after it would land in a new index under the same name).
  void RunsOffLock() { off_lock_ = true; }

 private:
  friend class VectorStore;
  void unlockOps();

  std::string index_;
  std::shared_ptr<VectorEntry> entry_;
  PersistentStorage* ps_ = nullptr;
  bool ops_locked_ = false;
  bool off_lock_ = false;
  std::function<void(std::string_view)> hook_;
};

struct VectorFinish {
  VectorReadResult Result;
  bool Same = false;
  base::Status Err;
};

class VectorStore {
 public:
  explicit VectorStore(RedisDB& db) : db_(db) {}
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // The vector value under the name, touched; null when absent; WRONGTYPE for another kind.
  base::Result<std::shared_ptr<VectorEntry>> entry(const std::string& name);
  base::Result<bool> CreateIndex(const std::string& name, const vector::Options& opts,
                                 bool exists_ok);
  base::Result<bool> DropIndex(const std::string& name);
  base::Result<VectorRead> BeginRead(const std::string& name);
  VectorFinish FinishRead(VectorRead& read, const base::Status& op_err);
  base::Result<VectorWrite> BeginWrite(const std::string& name);
  base::Status FinishWrite(VectorWrite& write, const base::Status& op_err);
  base::Result<std::optional<vector::VectorInfo>> Info(const std::string& name);
  base::Result<uint64_t> Count(const std::string& name);
  base::Result<uint64_t> SettleMaintenance(const std::string& name, uint64_t budget);
  base::Result<uint64_t> PendingMaintenanceJobs(const std::string& name);
  void DrainOffLockOps(const std::string& name);

  // Builds a new value with a fresh native index under the name (not yet in the keyspace).
  base::Result<std::shared_ptr<VectorEntry>> newVectorEntry(const std::string& name,
                                                            const vector::Options& opts);
  void maybeUpdateMemoryCost(const std::string& name, VectorEntry& e);
  void updateMemoryCost(const std::string& name, VectorEntry& e);
  RedisDB& db() { return db_; }

  // Test hook: runs with the index name as each read or write begun afterwards starts its
  // native operation (where a command outside a script or a transaction has released the key's
  // slot lock). Set only while no operation is in flight.
  std::function<void(std::string_view index)> OpHookForTesting;

 private:
  // Whether the value under the name is still `e` (looked up without touching it).
  bool sameValue(const std::string& name, const VectorEntry* e) const;

  RedisDB& db_;
};

// The storage key of an index: the keyspace's internal key prefix followed by the name.
std::string VectorStorageKey(std::string_view name);

}  // namespace kv::store
