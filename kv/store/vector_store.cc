/*
 * Lets a vector index be used while its key-slot lock is released, and folds the outcome back into
 * the keyspace under the lock. Each begin step pins the entry twice: a reference on the native
 * context keeps the index alive across a drop, and a shared hold on offLockOps lets
 * DrainOffLockOps wait for the native operation. The operation gives back the shared hold, and the
 * finish step compares entry pointers, settles memory cost and drops the reference. Writes made
 * under the lock also hold off the maintenance loop so that queued records keep their order.
 */
#include "kv/store/vector_store.h"

#include "absl/strings/str_format.h"
#include "kv/errors/errors.h"
#include "kv/store/encoding.h"
#include "kv/store/redis_db.h"
#include "kv/store/vector_entry.h"

namespace kv::store {

using shared::record::Field;

std::string VectorStorageKey(std::string_view name) {
  std::string k(ReservedKeyPrefix());
  k.append(name);
  return k;
}

namespace {

// For its lifetime, and then until the caller's open group has queued what it staged meanwhile,
// the index's maintenance loop runs no slice (vectorMaintenance::hold): for native calls whose
// record writes stay staged in the group (a transaction's or a script's operations, the inline
// drain of a write), as the loop would otherwise write the same records later in time but earlier
// in the queue. Steps this thread has numbered join the queue before it waits for a slice to
// end: the slice may be waiting for room behind them.
class GroupedRecords {
 public:
  GroupedRecords(PersistentStorage& ps, const std::shared_ptr<VectorEntry>& e) : ps_(ps), e_(e) {
    ps_.JoinNumbered();
    e_->maintenance.hold();
  }
  ~GroupedRecords() {
    // The callback may run after the entry has gone, so it holds only a weak pointer and does not
    // prolong the entry's life. A false return means no callback was taken, and the hold is
    // released here instead.
    std::weak_ptr<VectorEntry> held = e_;
    if (!ps_.WhenSequenced([held](uint64_t) {
          if (std::shared_ptr<VectorEntry> e = held.lock()) e->maintenance.release();
        })) {
      e_->maintenance.release();
    }
  }
  GroupedRecords(const GroupedRecords&) = delete;
  GroupedRecords& operator=(const GroupedRecords&) = delete;

 private:
  PersistentStorage& ps_;
  // Refers to the caller's own pointer, which must outlive this guard and must not be moved from
  // meanwhile.
  const std::shared_ptr<VectorEntry>& e_;
};

}  // namespace

// ---- VectorRead / VectorWrite ----

void VectorRead::unlockOps() {
  // Runs at the end of the operation, again in the finish step and again in Release. The flag
  // makes sure the shared hold is given back once.
  if (ops_locked_) {
    ops_locked_ = false;
    entry_->offLockOps.unlock_shared();
  }
}

void VectorRead::Release() {
  // The defaulted move copies ops_locked_ but empties entry_, so this check is what stops a
  // moved-from object from unlocking or unreferencing a second time.
  if (!entry_) return;
  unlockOps();
  (void)entry_->context->Unref();
  // Goes last, because both the lock and the context live in the entry and this may be its final
  // owner.
  entry_.reset();
}

base::Status VectorRead::Get(std::string_view id) {
  // Ends the shared hold on every return path, errors included, so that a thread in
  // DrainOffLockOps waits for the native call but not for FinishRead. The context reference stays
  // until Release.
  struct Unlock {
    VectorRead* r;
    ~Unlock() { r->unlockOps(); }
  } unlock{this};
  if (hook_) hook_(index_);
  auto r = entry_->context->Get(id);
  if (!r.ok()) return r.error();
  // Kept in this object until FinishRead, which hands it on only if the entry is still the one
  // under the name.
  result_.Values = std::move(r->first);
  result_.Found = r->second;
  return base::Ok();
}

base::Status VectorRead::Query(std::span<const float> vector, uint64_t top_k,
                               vector::QueryProfile profile) {
  struct Unlock {
    VectorRead* r;
    ~Unlock() { r->unlockOps(); }
  } unlock{this};
  if (hook_) hook_(index_);
  uint64_t dim = entry_->context->Info().Dimension;
  // Checked before the native call: an index of dimension 2 given 3 floats answers "expected 2,
  // got 3".
  if (vector.size() != dim) {
    return errors::VectorDimensionMismatch(dim, static_cast<int64_t>(vector.size()));
  }
  auto r = entry_->context->Query(vector, top_k, profile);
  if (!r.ok()) return r.error();
  result_.Hits.clear();
  result_.Hits.reserve(r->size());
  for (vector::ScoredPoint& p : *r) result_.Hits.push_back(VectorHit{std::move(p.Id), p.Score});
  return base::Ok();
}

void VectorWrite::unlockOps() {
  if (ops_locked_) {
    ops_locked_ = false;
    entry_->offLockOps.unlock_shared();
  }
}

void VectorWrite::Release() {
  if (!entry_) return;
  unlockOps();
  (void)entry_->context->Unref();
  entry_.reset();
}

base::Result<bool> VectorWrite::Upsert(std::string_view id, std::span<const float> vector) {
  struct Unlock {
    VectorWrite* w;
    ~Unlock() { w->unlockOps(); }
  } unlock{this};
  if (hook_) hook_(index_);
  uint64_t dim = entry_->context->Info().Dimension;
  if (vector.size() != dim) {
    return errors::VectorDimensionMismatch(dim, static_cast<int64_t>(vector.size()));
  }
  vectorKV::SettleEachWrite settle(off_lock_);
  std::optional<GroupedRecords> grouped;
  // Under the key lock the records may stay staged, so the maintenance loop is held. Off the lock
  // each record is queued as written and no hold is taken. Being declared last, the guard is
  // destroyed first, while the shared offLockOps hold is still in place.
  if (!off_lock_) grouped.emplace(*ps_, entry_);
  return entry_->context->Upsert(id, vector);
}

base::Result<bool> VectorWrite::Delete(std::string_view id) {
  struct Unlock {
    VectorWrite* w;
    ~Unlock() { w->unlockOps(); }
  } unlock{this};
  if (hook_) hook_(index_);
  vectorKV::SettleEachWrite settle(off_lock_);
  std::optional<GroupedRecords> grouped;
  // Same choice between the two modes, and same order of destruction, as in Upsert.
  if (!off_lock_) grouped.emplace(*ps_, entry_);
  return entry_->context->Delete(id);
}

// ---- VectorStore ----

base::Result<std::shared_ptr<VectorEntry>> VectorStore::entry(const std::string& name) {
  EntryPtr e = db_.GetEntry(name).first;
  if (!e) return std::shared_ptr<VectorEntry>();
  // Precedes the touch, so a lookup that hits another kind of value leaves its access state alone;
  // it also justifies the static cast below.
  if (e->Kind() != EntryKind::kVector) return errors::kWrongType;
  db_.touch(name, *e);
  return std::static_pointer_cast<VectorEntry>(e);
}

bool VectorStore::sameValue(const std::string& name, const VectorEntry* e) const {
  EntryPtr cur = db_.GetEntry(name).first;
  // Compares identity, not contents: an index dropped and re-created with equal options is a
  // different entry. The caller still owns `e`, so its address cannot have been reused.
  return cur && cur->Kind() == EntryKind::kVector && cur.get() == e;
}

base::Result<std::shared_ptr<VectorEntry>> VectorStore::newVectorEntry(
    const std::string& name, const vector::Options& opts) {
  auto e = std::make_shared<VectorEntry>();
  std::string storage_key = VectorStorageKey(name);
  auto kvs =
      std::make_shared<vectorKV>(storage_key, db_.persistence(), db_.view(), db_.getKvCache());
  // The storage key's main record goes first; a delete of an earlier index under the same name
  // may still be queued before it, so the new store reads nothing from disk until it is written.
  if (db_.persistence().ReadsUpdates()) {
    uint64_t seq = db_.persistence().Write(Field::MainValue(storage_key, serializeMainValue(*e)));
    if (seq == 0) {
      // Staged in the command's group: the disk stays unread until the group's step is written.
      kvs->startFresh(kPendingSequence);
      // On false there is no group step to wait for, so the store is given a sequence number from
      // the queue at once.
      if (!db_.persistence().WhenSequenced([kvs](uint64_t s) { kvs->startFresh(s); })) {
        kvs->startFresh(db_.persistence().EnqueueSequence());
      }
    } else {
      kvs->startFresh(seq);
    }
  } else {
    db_.persistence().Count();
  }
  auto ctx =
      vector::Context::NewContext(opts.Dimension, opts.Metric, kvs,
                                  static_cast<uint64_t>(db_.config()->VectorWriteConcurrency));
  if (!ctx.ok()) {
    // The main record has already been written or staged by now, so a failed context must be
    // followed by a delete of the storage key.
    if (db_.persistence().ReadsUpdates()) {
      db_.persistence().Write(Field::KeyDelete(storage_key));
    } else {
      db_.persistence().Count();
    }
    kvs->close();
    return ctx.error();
  }
  e->context = std::move(*ctx);
  e->kv = std::move(kvs);
  // Takes raw pointers, so it has to follow the two moves above; the entry owns both objects.
  e->maintenance.init(db_.uid(), name, e->context.get(), e->kv.get());
  // The baseline against which later cost updates compute their differences.
  e->cost.store(e->calculateMemoryCost(), std::memory_order_release);
  return e;
}

base::Result<bool> VectorStore::CreateIndex(const std::string& name, const vector::Options& opts,
                                            bool exists_ok) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> cur, entry(name));
  if (cur) {
    if (!exists_ok) return errors::IndexAlreadyExists(name);
    vector::VectorInfo info = cur->context->Info();
    if (info.Dimension == opts.Dimension && info.Metric == opts.Metric) return false;
    return errors::IndexConfigMismatch(name);
  }
  ZV_RETURN_IF_ERROR(vector::ValidateOptions(opts));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> e, newVectorEntry(name, opts));
  db_.setNewEntry(name, e);
  return true;
}

base::Result<bool> VectorStore::DropIndex(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> e, entry(name));
  if (!e) return false;
  // Holds the context open while the entry is taken out of the keyspace. Operations already begun
  // have references of their own, so the native index outlives the drop until the last one is
  // released.
  if (!e->context->Ref()) return false;
  updateMemoryCost(name, *e);
  db_.deleteEntry(name, e);
  (void)e->context->Unref();
  return true;
}

base::Result<VectorRead> VectorStore::BeginRead(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> e, entry(name));
  if (!e) return errors::IndexNotFound(name);
  e->kv->drain();
  if (!e->context->Ref()) return errors::IndexNotFound(name);
  // Taken after the reference succeeds, so the error returns above have nothing to unlock.
  e->offLockOps.lock_shared();
  VectorRead r;
  r.index_ = name;
  r.entry_ = std::move(e);
  r.ops_locked_ = true;
  r.hook_ = OpHookForTesting;
  return r;
}

// If the value was replaced, both the result and any operation error are discarded, leaving Same
// false and Err ok. An operation error on the current value also leaves Same false, so callers
// need to look at Err as well.
VectorFinish VectorStore::FinishRead(VectorRead& read, const base::Status& op_err) {
  VectorFinish out;
  if (!read.entry_) return out;
  read.unlockOps();
  // Must come before Release, which clears the entry being compared.
  bool same = sameValue(read.index_, read.entry_.get());
  if (same && !op_err.ok()) {
    out.Err = op_err;
  } else if (same) {
    maybeUpdateMemoryCost(read.index_, *read.entry_);
    out.Result = std::move(read.result_);
    out.Same = true;
  }
  read.Release();
  return out;
}

base::Result<VectorWrite> VectorStore::BeginWrite(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> e, entry(name));
  if (!e) return errors::IndexNotFound(name);
  if (!e->context->Ref()) return errors::VectorWriteRejected(name);
  e->offLockOps.lock_shared();
  VectorWrite w;
  w.index_ = name;
  w.entry_ = std::move(e);
  w.ps_ = &db_.persistence();
  w.ops_locked_ = true;
  w.hook_ = OpHookForTesting;
  return w;
}

base::Status VectorStore::FinishWrite(VectorWrite& write, const base::Status& op_err) {
  if (!write.entry_) return base::Ok();
  write.unlockOps();
  VectorEntry& e = *write.entry_;
  bool same = sameValue(write.index_, &e);
  base::Status result;
  if (same) updateMemoryCost(write.index_, e);
  if (!op_err.ok()) {
    // A failure on a replaced index is reported as a rejected write, whatever the native error
    // was. A success stays a success even if the index was dropped afterwards.
    result = same ? op_err : base::Status(errors::VectorWriteRejected(write.index_));
  } else if (same) {
    auto cursor = e.context->MaintenanceCursor();
    if (cursor.ok()) {
      auto [head, tail] = *cursor;
      // With 1,025 jobs pending, up to 8 run here; with exactly 1,024, none do. A failed drain
      // does not fail the write, which has already taken effect.
      if (tail - head > kInlineDrainPending) {
        bool drained;
        {
          GroupedRecords grouped(db_.persistence(), write.entry_);
          drained = e.context->DrainMaintenance(kInlineDrainJobs).ok();
        }
        if (drained) updateMemoryCost(write.index_, e);
      }
      // Uses the bounds read before the inline drain.
      if (head < tail) e.maintenance.kick();
    }
  }
  write.Release();
  return result;
}

base::Result<std::optional<vector::VectorInfo>> VectorStore::Info(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> e, entry(name));
  if (!e || !e->context->Ref()) return std::optional<vector::VectorInfo>();
  e->kv->drain();
  maybeUpdateMemoryCost(name, *e);
  // Copied out before the reference is dropped, since the context may close after that.
  std::optional<vector::VectorInfo> info = e->context->Info();
  (void)e->context->Unref();
  return info;
}

base::Result<uint64_t> VectorStore::Count(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> e, entry(name));
  if (!e || !e->context->Ref()) return uint64_t{0};
  e->kv->drain();
  maybeUpdateMemoryCost(name, *e);
  base::Result<uint64_t> n = e->context->Count();
  (void)e->context->Unref();
  return n;
}

base::Result<uint64_t> VectorStore::SettleMaintenance(const std::string& name, uint64_t budget) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> e, entry(name));
  if (!e) return errors::IndexNotFound(name);
  base::Result<std::pair<uint64_t, uint64_t>> r = [&] {
    GroupedRecords grouped(db_.persistence(), e);
    return e->context->DrainMaintenance(budget);
  }();
  if (!r.ok()) return r.error();
  // The second number is what remains: zero means the queue emptied within the budget, and
  // anything else becomes the error below.
  if (r->second == 0) {
    updateMemoryCost(name, *e);
    return r->first;
  }
  return base::Error(
      absl::StrFormat("vector index %s maintenance did not converge within %d jobs", name, budget));
}

base::Result<uint64_t> VectorStore::PendingMaintenanceJobs(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VectorEntry> e, entry(name));
  if (!e) return uint64_t{0};
  auto c = e->context->MaintenanceCursor();
  if (!c.ok()) return c.error();
  return c->second - c->first;
}

void VectorStore::DrainOffLockOps(const std::string& name) {
  // The operations waited for may be waiting for room in the persistence queue behind the steps
  // this thread has numbered (a transaction's, past a batch's size): those join it first.
  db_.persistence().JoinNumbered();
  // Locking exclusively and unlocking at once acts as a barrier: it returns when every shared hold
  // has been given back. The calling thread must not have a begun operation of its own on this
  // index that has not yet run, or it would wait for itself.
  auto e = entry(name);
  if (!e.ok() || !*e) return;
  (*e)->offLockOps.lock();
  (*e)->offLockOps.unlock();
}

void VectorStore::maybeUpdateMemoryCost(const std::string& name, VectorEntry& e) {
  int64_t old_cost = e.cost.load(std::memory_order_acquire);
  int64_t new_cost = e.calculateMemoryCost();
  if (old_cost == new_cost) return;
  // If another caller changed the cost since it was loaded, this one gives up, so the same
  // difference is not added twice.
  if (!e.cost.compare_exchange_strong(old_cost, new_cost, std::memory_order_acq_rel)) return;
  db_.addMemoryCost(new_cost - old_cost);
  if (db_.eviction()) {
    db_.eviction()->UpdateCost(name, static_cast<uint64_t>(db_.entryTotalMemoryCost(name, e)));
  }
}

void VectorStore::updateMemoryCost(const std::string& name, VectorEntry& e) {
  int64_t new_cost = e.calculateMemoryCost();
  // The exchange pairs each new cost with the exact value it replaced, so the differences add up:
  // 100 to 130 to 120 adds 30, then -10.
  int64_t old_cost = e.cost.exchange(new_cost, std::memory_order_acq_rel);
  if (old_cost == new_cost) return;
  db_.addMemoryCost(new_cost - old_cost);
  if (db_.eviction()) {
    db_.eviction()->UpdateCost(name, static_cast<uint64_t>(db_.entryTotalMemoryCost(name, e)));
  }
}

}  // namespace kv::store
