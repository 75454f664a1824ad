// Key lifecycle: the operations that put entries into the keyspace, replace, remove, move and
// copy them and change their expiry, keeping the map, the memory accounting, the statistics,
// the eviction policy and the stream of update records in step.
#include <spdlog/spdlog.h>

#include "kv/errors/errors.h"
#include "kv/store/encoding.h"
#include "kv/store/redis_db.h"
#include "kv/store/stream_entry.h"
#include "kv/store/stream_store.h"
#include "kv/store/vector_entry.h"

namespace kv::store {

using shared::record::Field;

namespace {

int64_t TotalCost(const std::string& uid, std::string_view key, const Entry& entry) {
  int64_t cost = entry.MemoryCost();
  if (cost <= 0) {
    spdlog::warn("Database={} Illegal memory cost for entry: {}, type: {}", uid, cost,
                 EntryTypeName(&entry));
  }
  return cost + static_cast<int64_t>(key.size()) + kTextHeaderSize;
}

// Whether the keyspace may remember the cost it charged an entry with: not for the kinds whose
// cost also changes on reads or outside their key's write lock (search and vector indexes).
bool KeepsChargedCost(const Entry& entry) {
  const EntryKind kind = entry.Kind();
  return kind != EntryKind::kSearch && kind != EntryKind::kVector;
}

// Charges the policy with an entry's cost after a write, unless the cost it holds is within the
// slack of the new cost (PolicyCostSlack): most writes (an INCR, a SET of a value of the same
// size, a push of a short item onto a collection) leave the cost as it was or move it a little.
// The policy only weighs keys against each other (what the keyspace holds is counted exactly
// apart from it), and its lock, taken on every write of a growing collection, was the largest
// part of such a write's time under its key lock. The comparison is with the cost last charged,
// so small changes that add up are charged once they pass the slack.
void Recharge(shared::wtinylfu::WTinyLFU<std::string>& policy, const std::string& uid,
              const std::string& key, const Entry& entry) {
  const int64_t cost = TotalCost(uid, key, entry);
  const uint64_t held = entry.charged_cost();
  if (cost > 0 && held != 0) {
    const uint64_t now = static_cast<uint64_t>(cost);
    const uint64_t off = now > held ? now - held : held - now;
    if (off <= static_cast<uint64_t>(PolicyCostSlack(cost))) return;
  }
  policy.UpdateCost(key, static_cast<uint64_t>(cost));
  if (KeepsChargedCost(entry)) entry.set_charged_cost(cost);
}

}  // namespace

int64_t RedisDB::entryTotalMemoryCost(std::string_view key, const Entry& entry) const {
  // The caller may charge the policy with this cost itself: the keyspace no longer knows what
  // the policy holds, and the entry's next write charges it again.
  if (entry.charged_cost() != 0) entry.set_charged_cost(0);
  return TotalCost(uid_, key, entry);
}

void RedisDB::setNewEntryTransient(const std::string& key, const EntryPtr& entry) {
  int64_t cost = TotalCost(uid_, key, *entry);
  addMemoryCost(cost);
  data_.Store(key, entry);
  entry->set_resident(true);
  // What it was stamped with is of its time as another key's value, or of no key.
  entry->set_queued_stamp(0);
  entry->set_charged_cost(0);
  if (eviction_) {
    eviction_->Admit(key, static_cast<uint64_t>(cost));
    if (KeepsChargedCost(*entry)) entry->set_charged_cost(cost);
  }
  stats_.countEntryType(*entry, 1);
  entry->touch();
}

void RedisDB::setNewEntry(const std::string& key, const EntryPtr& entry) {
  setNewEntryStored(key, entry, false);
}

void RedisDB::setNewEntryStored(const std::string& key, const EntryPtr& entry, bool stored) {
  setNewEntryTransient(key, entry);
  entry->modified();
  // The entry may have served another key (RENAME moves it): what it knows is this key's. Its
  // fields are queued whole below.
  entry->set_stored(stored);
  entry->set_fields_behind(false);
  if (entry->Kind() == EntryKind::kStream) {
    static_cast<StreamEntry&>(*entry).set_entries_key_stored(false);
  }
  WriteEntry(key, *entry, *persistence_);
  stampWrites(key, *entry);
}

void RedisDB::stampWrites(const std::string& key, const Entry& entry) {
  if (entry.resident()) persistence_->StampKey(key, entry.queued_slot());
}

void RedisDB::leaveKeyspace(const std::string& key, const Entry& entry, bool keep_mark) {
  entry.set_resident(false);
  persistence_->ForgetStamp(entry.queued_slot());
  // The queue may keep no mark of the key for an update stamped in the entry: it gets one now,
  // for whoever reads the key back from the disk before the update is written.
  if (!keep_mark) return;
  if (const uint64_t queued = QueuedSequence(entry)) persistence_->KeepMark(key, queued);
}

void RedisDB::deleteEntryTransient(const std::string& key, const EntryPtr& entry, bool keep_mark,
                                   bool tracked) {
  if (!data_.LoadAndDelete(key, nullptr)) return;
  leaveKeyspace(key, *entry, keep_mark);
  int64_t cost = TotalCost(uid_, key, *entry);
  if (eviction_ && tracked) eviction_->Remove(key);
  entry->set_charged_cost(0);
  reduceMemoryCost(cost);
  stats_.countEntryType(*entry, -1);
  entry->Free();
}

void RedisDB::queueBehind(const std::string& key, const Entry& entry) {
  const auto* stream = entry.Kind() == EntryKind::kStream && !ResidentOnly()
                           ? static_cast<const StreamEntry*>(&entry)
                           : nullptr;
  if (stream != nullptr && stream->resident() != nullptr) {
    // A stream that keeps its entries in memory over a store that lets them stay behind queues
    // them, then its main value, whose mark covers them.
    StreamStore(*this).QueueResidentLog(key, *stream);
  } else if (entry.fields_behind() && !ResidentOnly()) {
    // A collection that keeps its fields behind it: the disk holds none of them.
    writeFields(key, entry, *persistence_);
  } else if (!entry.header_behind()) {
    return;
  }
  writeMainValue(key, entry, *persistence_);
  // A scan of the disk store running now may have taken its view before these.
  search_store_.NoteDropped(key);
}

void RedisDB::keepFieldsBehind(const Entry& entry) const {
  if (!ResidentOnly() && persistence_->KeepsValuesBehind()) entry.set_fields_behind(true);
}

bool RedisDB::fieldsStayBehind(const std::string& key, const Entry& entry) {
  if (!entry.fields_behind()) return false;
  if (persistence_->KeepsValuesBehind()) return true;
  settleFieldsBehind(key, entry);
  return false;
}

void RedisDB::settleFieldsBehind(const std::string& key, const Entry& entry) {
  if (!entry.fields_behind()) return;
  writeFields(key, entry, *persistence_);
  entry.set_fields_behind(false);
}

void RedisDB::dropResident(const std::string& key, const EntryPtr& entry, bool tracked) {
  queueBehind(key, *entry);
  deleteEntryTransient(key, entry, true, tracked);
}

void RedisDB::deleteEntry(const std::string& key, const EntryPtr& entry) {
  // The delete queued next marks the key, newer than anything the entry was stamped with.
  deleteEntryTransient(key, entry, false);
  persistence_->Write(Field::KeyDelete(key));
}

std::pair<EntryPtr, KeyEvents> RedisDB::setOrOverwriteEntry(const std::string& key,
                                                            const EntryPtr& entry) {
  EntryPtr old;
  KeyEvents events = 0;
  // The stored form of a key replaced while resident as a string is its main value alone: the
  // new main value overwrites it, with nothing to delete first. Anything else (a value with
  // fields or a companion key, or a key that may be stored only on disk) is deleted first.
  bool overwrites = false;
  bool stored = false;
  if (!data_.Load(key, &old)) {
    events = kKeyCreated;
  } else {
    overwrites = old->Kind() == EntryKind::kString;
    stored = overwrites && old->stored();
    if (index_store_.HasIndex(key)) index_store_.DeleteIndex(key);
    reduceMemoryCost(TotalCost(uid_, key, *old));
    stats_.countEntryType(*old, -1);
    old->Free();
    // The new entry's main value, queued next, is newer than what the old one was stamped with.
    leaveKeyspace(key, *old, false);
  }
  if (!overwrites) persistence_->Write(Field::KeyDelete(key));
  const uint32_t queued = overwrites ? old->queued_stamp() : 0;
  setNewEntryStored(key, entry, stored);
  // A string that replaces a resident string with nothing deleted between stands for the key
  // as the old one did: the key's mark of the old one's first update covers the new one too.
  if (queued != 0) entry->set_queued_stamp(queued);
  return {old, events};
}

void RedisDB::touch(const std::string& key, Entry& entry) {
  entry.touch();
  if (eviction_) eviction_->RecordHit(key);
}

void RedisDB::modified(const std::string& key, Entry& entry) {
  modifiedAt(key, entry, NextModTime(entry.ModTime()));
}

void RedisDB::modifiedAt(const std::string& key, Entry& entry, int64_t now_nanos) {
  entry.modTime(now_nanos);
  if (eviction_) Recharge(*eviction_, uid_, key, entry);
  // A resident string stored without an expiry and still without one, over a store that lets
  // its value stay behind, is queued whole only as it leaves memory: a key written over and
  // over costs the queue nothing meanwhile.
  if (entry.Kind() == EntryKind::kString && entry.resident() && entry.stored() &&
      !entry.stored_expiring() && entry.attributes().ExpireUnits() == 0 &&
      persistence_->KeepsValuesBehind()) {
    entry.set_header_behind(true);
    return;
  }
  writeMainValue(key, entry, *persistence_);
  stampWrites(key, entry);
}

bool RedisDB::modifiedHeaderOnly(const std::string& key, Entry& entry) {
  return modifiedHeaderOnlyAt(key, entry, NextModTime(entry.ModTime()));
}

bool RedisDB::modifiedHeaderOnlyAt(const std::string& key, Entry& entry, int64_t now_nanos) {
  entry.modTime(now_nanos);
  if (eviction_) Recharge(*eviction_, uid_, key, entry);
  if (entry.stored()) {
    entry.set_header_behind(true);
    // The key's records this write staged before this (one that stages them after names the
    // entry itself once they are staged).
    stampWrites(key, entry);
    return false;
  }
  writeMainValue(key, entry, *persistence_);
  stampWrites(key, entry);
  return true;
}

bool RedisDB::Delete(const std::string& key) {
  EntryPtr e;
  if (!data_.Load(key, &e)) return false;
  if (index_store_.HasIndex(key)) index_store_.DeleteIndex(key);
  deleteEntry(key, e);
  return true;
}

bool RedisDB::DeleteTransient(const std::string& key) {
  EntryPtr e;
  if (!data_.Load(key, &e)) return false;
  deleteEntryTransient(key, e);
  return true;
}

bool RedisDB::DropFromMemory(const std::string& key) {
  EntryPtr e;
  if (!data_.Load(key, &e)) return false;
  dropResident(key, e);
  return true;
}

base::Status RedisDB::RestoreEntry(const std::string& key, const EntryPtr& entry) {
  // A vector index opens its native index from its records before it becomes resident; a
  // value that cannot be opened is not loaded. Every other kind needs nothing here.
  if (entry->Kind() == EntryKind::kVector) {
    ZV_RETURN_IF_ERROR(static_cast<VectorEntry&>(*entry).finalizeRestore(vector_store_, key));
  }
  setNewEntryTransient(key, entry);
  return base::Ok();
}

KeyEvents RedisDB::SetTTL(const std::string& key, std::chrono::nanoseconds ttl) {
  if (ttl.count() <= 0) {
    stats_.expiredEntries.fetch_add(1, std::memory_order_relaxed);
    Delete(key);
    return kKeyDeleted;
  }
  EntryPtr e;
  if (!data_.Load(key, &e)) return kKeyMissed;
  e->setTTL(ttl);
  modified(key, *e);
  return 0;
}

std::pair<std::chrono::nanoseconds, bool> RedisDB::GetTTL(std::string_view key) const {
  EntryPtr e;
  if (!data_.Load(key, &e)) return {std::chrono::nanoseconds(0), false};
  return {e->RemainingTTL(), true};
}

bool RedisDB::ClearTTL(const std::string& key) {
  EntryPtr e;
  if (!data_.Load(key, &e)) return false;
  e->clearTTL();
  modified(key, *e);
  return true;
}

bool RedisDB::Touch(const std::string& key) {
  EntryPtr e;
  if (!data_.Load(key, &e)) return false;
  touch(key, *e);
  return true;
}

base::Status RedisDB::checkDocumentCount(const Entry& source, const KeyIndexes& idx,
                                         const std::string& destination) {
  size_t from = 0, to = 0;
  switch (source.Kind()) {
    case EntryKind::kHash:
      to = static_cast<size_t>(idx.hashEnd);
      break;
    case EntryKind::kString:
      from = static_cast<size_t>(idx.hashEnd);
      to = static_cast<size_t>(idx.strEnd);
      break;
    case EntryKind::kJson:
      from = static_cast<size_t>(idx.strEnd);
      to = idx.names.size();
      break;
    default:
      break;
  }
  for (size_t i = from; i < to && i < idx.names.size(); ++i) {
    ZV_RETURN_IF_ERROR(search_store_.CheckMaxDocumentCount(idx.names[i]));
  }
  return search_store_.DeleteDocuments(destination, idx);
}

std::pair<KeyEvents, base::Status> RedisDB::Rename(const std::string& source,
                                                   const std::string& destination,
                                                   const KeyIndexes& source_indexes,
                                                   const KeyIndexes& destination_indexes) {
  EntryPtr e;
  if (!data_.Load(source, &e)) return {kKeyMissed, errors::kNoSuchKey};
  if (!destination_indexes.empty()) {
    base::Status st = checkDocumentCount(*e, destination_indexes, destination);
    if (!st.ok()) return {0, st};
  }
  deleteEntry(source, e);
  KeyEvents events = setOrOverwriteEntry(destination, e).second | kKeyDeleted;
  for (const std::string& index : source_indexes.names) {
    base::Status st = search_store_.DeleteDocument(index, source);
    if (!st.ok()) return {events, st};
  }
  if (!destination_indexes.empty()) {
    base::Status st = search_store_.AddDocuments(destination, destination_indexes);
    if (!st.ok()) return {events, st};
  }
  return {events, base::Ok()};
}

std::pair<bool, base::Status> RedisDB::Copy(const std::string& source,
                                            const std::string& destination, bool replace,
                                            const KeyIndexes& destination_indexes) {
  EntryPtr src, dst;
  if (!data_.Load(source, &src)) return {false, base::Ok()};
  bool dst_present = data_.Load(destination, &dst);
  if (dst_present && !replace) return {false, base::Ok()};
  if (!destination_indexes.empty()) {
    base::Status st = checkDocumentCount(*src, destination_indexes, destination);
    if (!st.ok()) return {false, st};
  }
  if (dst_present) deleteEntry(destination, dst);
  setNewEntry(destination, src->Duplicate());
  if (!destination_indexes.empty()) {
    base::Status st = search_store_.AddDocuments(destination, destination_indexes);
    if (!st.ok()) return {true, st};
  }
  return {true, base::Ok()};
}

}  // namespace kv::store
