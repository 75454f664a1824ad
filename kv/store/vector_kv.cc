/*
 * Stores the records of a vector index as fields of one storage key and serves a write before it
 * reaches the disk. A write queues the field for persistence and puts the value in an in-memory
 * overlay; once its sequence is written, eviction moves it to the shared cache or drops it. Reads
 * try the overlay, then the cache unless told not to, then the disk. The write gate is taken
 * before mu_, and closing takes the gate exclusively to wait out writes in progress. An epoch
 * raised by each recorded write keeps slow disk reads from caching old bytes.
 */
#include "kv/store/vector_kv.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "kv/store/encoding.h"

namespace kv::store {

using shared::record::Field;
using vector::ReadExactResult;

namespace {

// Copies nothing when the buffer is too small. Callers still report the full length, so the reader
// can tell and retry with more room.
void CopyIfFits(std::string_view bytes, std::span<uint8_t> buf) {
  if (!bytes.empty() && bytes.size() <= buf.size()) {
    std::memcpy(buf.data(), bytes.data(), bytes.size());
  }
}

// Its address names the calling thread.
thread_local char tl_writer;
// Set by SettleEachWrite.
thread_local bool tl_settle_each_write = false;

int64_t EntryBytes(size_t key_len, size_t value_len) {
  return static_cast<int64_t>(key_len + value_len) + vectorKV::kOverlayEntryOverhead;
}

}  // namespace

// Only ever turns the setting on: a nested scope with `on` false leaves an outer scope's choice in
// force. The destructor puts back the earlier value, so scopes must end on their own thread,
// innermost first.
vectorKV::SettleEachWrite::SettleEachWrite(bool on) : was_(tl_settle_each_write) {
  if (on) tl_settle_each_write = true;
}

vectorKV::SettleEachWrite::~SettleEachWrite() { tl_settle_each_write = was_; }

vectorKV::vectorKV(std::string storage_key, PersistentStorage& ps, PersistenceView& pv,
                   std::shared_ptr<shared::bytecache::KvCache> cache)
    : storage_key_(std::move(storage_key)),
      ps_(ps),
      pv_(pv),
      cache_(std::move(cache)),
      owner_id_(cache_ ? cache_->NewOwnerID() : 0) {}

shared::bytecache::Bytes vectorKV::cacheGet(std::string_view key) const {
  if (!cache_) return nullptr;
  return cache_->Get(owner_id_, key);
}

// While fresh_until_ is set, the disk counts as empty until that sequence is written. The mark is
// then cleared by compare-and-exchange, so a newer mark set meanwhile is not wiped out.
bool vectorKV::diskVisible() {
  uint64_t until = fresh_until_.load(std::memory_order_acquire);
  if (until == 0) return true;
  if (ps_.WriteSequence() < until) return false;
  fresh_until_.compare_exchange_strong(until, 0, std::memory_order_acq_rel);
  return true;
}

base::Result<ReadExactResult> vectorKV::readExact(std::string_view key, std::span<uint8_t> buf,
                                                  bool cached) {
  // Read before the overlay is searched. A write that lands after this point changes the epoch,
  // and fill then discards the bytes found on disk.
  uint64_t epoch = epoch_.load(std::memory_order_acquire);
  {
    std::shared_lock lock(mu_);
    auto it = overlay_.find(key);
    if (it != overlay_.end()) {
      // A deletion must answer here: the disk or cache may still hold the old value.
      if (it->second.deleted) return ReadExactResult{0, false};
      CopyIfFits(it->second.value, buf);
      return ReadExactResult{static_cast<int64_t>(it->second.value.size()), true};
    }
  }
  if (cached) {
    if (shared::bytecache::Bytes hit = cacheGet(key)) {
      CopyIfFits(*hit, buf);
      return ReadExactResult{static_cast<int64_t>(hit->size()), true};
    }
  }
  if (!diskVisible()) return ReadExactResult{0, false};
  int64_t length = 0;
  bool fitted = false;
  base::Result<bool> found =
      pv_.ViewField(storage_key_, key, [&](std::string_view bytes) -> base::Status {
        length = static_cast<int64_t>(bytes.size());
        fitted = bytes.size() <= buf.size();
        CopyIfFits(bytes, buf);
        return base::Ok();
      });
  if (!found.ok()) return found.error();
  if (!*found) return ReadExactResult{0, false};
  // Bytes that did not fit were never copied to buf, so there is nothing complete to cache.
  if (cached && fitted) {
    fill(key, std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(length)),
         epoch);
  }
  return ReadExactResult{length, true};
}

base::Result<ReadExactResult> vectorKV::ReadExact(std::string_view key, std::span<uint8_t> buf) {
  return readExact(key, buf, true);
}

base::Result<ReadExactResult> vectorKV::ReadExactUncached(std::string_view key,
                                                          std::span<uint8_t> buf) {
  return readExact(key, buf, false);
}

void vectorKV::fill(std::string_view key, std::string value, uint64_t epoch) {
  if (!cache_) return;
  // Held while caching so that close cannot delete this owner's cache entries between the closed_
  // check and the Put.
  std::shared_lock gate(write_gate_);
  if (closed_) return;
  // Exclusive, as record raises the epoch under mu_: no write can slip between the comparison and
  // the Put.
  std::unique_lock lock(mu_);
  if (epoch_.load(std::memory_order_acquire) != epoch) return;
  cache_->Put(owner_id_, key, std::make_shared<const std::string>(std::move(value)));
}

base::Result<bool> vectorKV::ReadInto(std::string_view key, const ReadFunc& fn) {
  uint64_t epoch = epoch_.load(std::memory_order_acquire);
  std::optional<std::string> from_overlay;
  {
    std::shared_lock lock(mu_);
    auto it = overlay_.find(key);
    if (it != overlay_.end()) {
      if (it->second.deleted) return false;
      // Copied so that fn runs without mu_; a callback that writes to this store would otherwise
      // deadlock.
      from_overlay = it->second.value;
    }
  }
  if (from_overlay) {
    ZV_RETURN_IF_ERROR(fn(*from_overlay));
    return true;
  }
  if (shared::bytecache::Bytes hit = cacheGet(key)) {
    ZV_RETURN_IF_ERROR(fn(*hit));
    return true;
  }
  if (!diskVisible()) return false;
  std::string copy;
  base::Result<bool> found =
      pv_.ViewField(storage_key_, key, [&](std::string_view bytes) -> base::Status {
        ZV_RETURN_IF_ERROR(fn(bytes));
        // Kept only after fn has accepted the bytes, since they are valid just for the duration of
        // the view.
        copy.assign(bytes);
        return base::Ok();
      });
  if (!found.ok()) return found.error();
  if (*found) fill(key, std::move(copy), epoch);
  return *found;
}

// Looks up fixed-size keys laid end to end: 12 bytes with key_len 4 are three keys. For key i,
// found[i] becomes 0 for absent, 1 for a value of exactly value_len bytes and 2 for another
// length. Only with 1 is the slot at i * value_len meaningful.
base::Status vectorKV::ReadExactManyUncached(std::string_view keys, size_t key_len,
                                             size_t value_len, std::span<uint8_t> values,
                                             std::span<uint8_t> found) {
  if (key_len == 0) std::abort();  // the engine never batches empty keys
  size_t count = keys.size() / key_len;
  std::vector<std::string> disk_keys;
  std::vector<size_t> positions;
  {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < count; ++i) {
      std::string_view k = keys.substr(i * key_len, key_len);
      auto it = overlay_.find(k);
      if (it == overlay_.end()) {
        found[i] = 0;
        disk_keys.emplace_back(k);
        // Maps a place in disk_keys back to the batch. If key 1 of four is in the overlay,
        // positions is {0, 2, 3}, and the disk's index 1 fills slot 2.
        positions.push_back(i);
      } else if (it->second.deleted) {
        found[i] = 0;
      } else if (it->second.value.size() == value_len) {
        if (value_len > 0)
          std::memcpy(values.data() + i * value_len, it->second.value.data(), value_len);
        found[i] = 1;
      } else {
        found[i] = 2;
      }
    }
  }
  if (disk_keys.empty() || !diskVisible()) return base::Ok();
  return pv_.ViewFields(storage_key_, disk_keys,
                        [&](int index, std::string_view bytes) -> base::Status {
                          if (index < 0 || static_cast<size_t>(index) >= positions.size()) {
                            return base::Ok();
                          }
                          size_t i = positions[static_cast<size_t>(index)];
                          if (bytes.size() <= value_len && !bytes.empty()) {
                            std::memcpy(values.data() + i * value_len, bytes.data(), bytes.size());
                          }
                          found[i] = bytes.size() == value_len ? 1 : 2;
                          return base::Ok();
                        });
}

bool vectorKV::Set(std::string_view key, std::string_view value) {
  return write(key, value, false);
}

bool vectorKV::SetUncached(std::string_view key, std::string_view value) {
  return write(key, value, true);
}

bool vectorKV::Delete(std::string_view key) { return write(key, std::nullopt, false); }

bool vectorKV::write(std::string_view key, std::optional<std::string_view> value, bool uncached) {
  // Shared, so writers do not block one another, but held to the end so that close waits for the
  // whole write.
  std::shared_lock gate(write_gate_);
  if (closed_) return false;
  std::string k(key);
  std::optional<std::string> v;
  if (value) v.emplace(*value);
  auto [field, stored] = compactLargeField(k, v);
  uint64_t seq;
  PendingSeq pending;
  if (ps_.ReadsUpdates()) {
    seq = ps_.Write(stored ? Field::FieldSet(storage_key_, std::move(field), std::move(*stored))
                           : Field::FieldDelete(storage_key_, std::move(field)));
    if (seq == 0) {  // staged in a group
      // The real sequence is unknown until the group is numbered. The shared atomic holds 0 until
      // then, and resolveLocked picks the number up later.
      seq = kPendingSequence;
      pending = std::make_shared<std::atomic<uint64_t>>(0);
    }
  } else {
    // Such a storage takes no records, so nothing is queued and the overlay alone holds the value.
    seq = ps_.Count();
  }
  record(std::move(k), std::move(v), uncached, seq, pending);
  if (pending &&
      !ps_.WhenSequenced([pending](uint64_t s) { pending->store(s, std::memory_order_release); })) {
    // No callback was accepted, so a number is supplied here. An entry left at 0 would stop
    // resolveLocked and hold back everything behind it.
    pending->store(ps_.EnqueueSequence(), std::memory_order_release);
  }
  // Still inside the write gate: a close waits for this, so the record is queued before
  // anything that follows the close. Its step also takes its place in the queue now rather than
  // with the thread's next write or at the end of its command: the engine may next wait for a
  // lock (a posting's, the index's, the key's again) whose holder waits for room in the queue,
  // which nothing behind a numbered step held back can get.
  if (pending && tl_settle_each_write) {
    ps_.SettleGroup();
    ps_.JoinNumbered();
  }
  return true;
}

void vectorKV::record(std::string key, std::optional<std::string> value, bool uncached,
                      uint64_t seq, PendingSeq pending) {
  bool still_in_overlay = false;
  std::string key_copy;
  {
    std::unique_lock lock(mu_);
    resolveLocked();
    auto it = overlay_.find(key);
    // Threads get their sequences before they reach mu_, so records may arrive out of order. With
    // 12 in the overlay, a late 10 is ignored, while 12 or more replaces it; equality lets a
    // second staged write replace the first.
    if (it == overlay_.end() || it->second.seq <= seq) {
      // Two open groups of two threads staging the same record: which joins the queue last is
      // not known here, so the value that stays on disk is read back from there.
      const void* self = &tl_writer;
      const bool raced = pending && it != overlay_.end() && it->second.pending &&
                         it->second.pending->load(std::memory_order_acquire) == 0 &&
                         it->second.writer != self;
      if (it != overlay_.end()) {
        overlay_bytes_.fetch_sub(EntryBytes(key.size(), it->second.value.size()));
      }
      kvOverlayEntry e;
      e.deleted = !value.has_value();
      if (value) e.value = std::move(*value);
      e.uncached = uncached || raced;
      e.seq = seq;
      e.pending = pending;
      if (pending) e.writer = self;
      overlay_bytes_.fetch_add(EntryBytes(key.size(), e.value.size()));
      if (pending) {
        pending_.push_back(kvPendingEntry{key, std::move(pending)});
      } else {
        order_.push_back(kvOrderEntry{seq, key});
      }
      overlay_[key] = std::move(e);
    } else if (it->second.pending) {
      // A write queued before the staged one's group ended: the staged value stays served
      // until its sequence is written; the disk, not the cache, has the last word after that.
      it->second.uncached = true;
    }
    // Raised under mu_ even when the record lost to a newer one, which at worst costs a reader one
    // cache fill.
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    evictLocked();
    if (overlay_.contains(key)) {
      still_in_overlay = true;
      key_copy = std::move(key);
    }
  }
  // The cache may still hold the value from before this write. The overlay hides it for now, but
  // it must not come back when the entry is evicted.
  if (still_in_overlay && cache_) cache_->Invalidate(owner_id_, key_copy);
}

// Gives staged entries their real sequences, in staging order, and stops at the first one without
// a number. Requires mu_ held exclusively.
void vectorKV::resolveLocked() {
  while (!pending_.empty()) {
    kvPendingEntry& p = pending_.front();
    const uint64_t s = p.seq->load(std::memory_order_acquire);
    if (s == 0) return;
    auto it = overlay_.find(p.key);
    // Compares the pointers, not the numbers: a key written again has another pending object or
    // none, and the old number must not be put on the newer value.
    if (it != overlay_.end() && it->second.pending == p.seq) {
      it->second.seq = s;
      it->second.pending.reset();
      order_.push_back(kvOrderEntry{s, std::move(p.key)});
    }
    pending_.pop_front();
  }
}

void vectorKV::evictLocked() {
  // A storage that never writes anything back keeps every record here: it has no disk to read
  // them from later.
  if (!ps_.ReadsUpdates()) return;
  resolveLocked();
  uint64_t written = ps_.WriteSequence();
  // Stops at the first record not yet written. Evicting one earlier would send reads to a disk
  // that does not have it.
  while (!order_.empty() && order_.front().seq <= written) {
    kvOrderEntry& o = order_.front();
    auto it = overlay_.find(o.key);
    // A key written at 5 and 9 has two entries in order_. When 6 is written, the first is popped
    // but the overlay keeps the value of 9.
    if (it != overlay_.end() && it->second.seq == o.seq) {
      // Subtracted before the value is moved into the cache, as its size is needed.
      overlay_bytes_.fetch_sub(EntryBytes(o.key.size(), it->second.value.size()));
      if (cache_) {
        if (it->second.deleted || it->second.uncached) {
          cache_->Invalidate(owner_id_, o.key);
        } else {
          cache_->Put(owner_id_, o.key,
                      std::make_shared<const std::string>(std::move(it->second.value)));
        }
      }
      overlay_.erase(it);
    }
    order_.pop_front();
  }
}

void vectorKV::drain() {
  // Skips the exclusive lock when the overlay is empty.
  if (overlay_bytes_.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(mu_);
  evictLocked();
}

// Takes in a record that already has its sequence, so nothing is queued here. It is marked
// uncached: once written, it is dropped from the cache and the next read goes to the disk.
void vectorKV::applyFieldUpdate(std::string_view key, std::optional<std::string_view> value,
                                uint64_t seq) {
  std::shared_lock gate(write_gate_);
  if (closed_) return;
  std::optional<std::string> v;
  if (value) v.emplace(*value);
  record(std::string(key), std::move(v), true, seq);
}

void vectorKV::close() {
  {
    // Waits for writes and fills that hold the gate; those that come later see closed_ and do
    // nothing.
    std::unique_lock gate(write_gate_);
    closed_ = true;
  }
  {
    std::unique_lock lock(mu_);
    overlay_.clear();
    order_.clear();
    pending_.clear();
    overlay_bytes_.store(0, std::memory_order_release);
  }
  // Comes last: a drain running before the overlay was cleared may still have put values in the
  // cache, and this removes them too.
  if (cache_) cache_->DeleteOwner(owner_id_);
}

bool vectorKV::isClosed() const {
  std::shared_lock gate(write_gate_);
  return closed_;
}

}  // namespace kv::store
