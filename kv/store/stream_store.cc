#include "kv/store/stream_store.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kv/errors/errors.h"
#include "kv/store/encoding.h"
#include "kv/store/stream_text.h"

namespace kv::store {

namespace {

using shared::record::Field;

// Entry values longer than this are encoded before the key's lock is taken; shorter ones are
// encoded straight into their update under it.
constexpr size_t kEncodedAheadBytes = 256;

base::Error noSuchKey(std::string_view key) {
  return base::Error(streamtext::Cat("NOGROUP No such key ", errors::Quote(key)));
}
base::Error noSuchGroup(std::string_view group) {
  return base::Error(streamtext::Cat("NOGROUP No such consumer group ", errors::Quote(group)));
}
base::Error err(std::string_view text) { return base::Error(std::string(text)); }

std::string replyId(std::string_view disk) {
  StreamId id;
  if (DecodeDiskStreamId(disk, &id)) return FormatStreamId(id);
  auto r = DiskStreamIdToResponseStreamId(disk);
  return r.ok() ? *r : std::string("0-0");
}

// The string set to `n` bytes, to be overwritten, keeping its room: a slot that held an update
// of the same size (the same key, a name, an id) takes it without a call into the library.
inline char* sized(std::string& s, size_t n) {
  if (s.size() != n) s.resize(n);
  return s.data();
}
inline char* sized(std::optional<std::string>& s, size_t n) {
  if (!s) s.emplace();
  return sized(*s, n);
}
template <typename S>
void put(S& s, std::string_view v) {
  std::memcpy(sized(s, v.size()), v.data(), v.size());
}

// An update of the stream key (or, with `entries`, of its entries key) filled by `fill` in
// place (WriteFilled): the records of a write are built under the key's lock without allocating
// and without moving.
template <typename Fill>
void writeInPlace(PersistentStorage& p, std::string_view key, bool entries, Fill&& fill) {
  auto run = [&](Field& f) {
    if (entries) {
      const std::string_view prefix = ReservedKeyPrefix();
      char* k = sized(f.key, prefix.size() + key.size());
      std::memcpy(k, prefix.data(), prefix.size());
      std::memcpy(k + prefix.size(), key.data(), key.size());
    } else {
      put(f.key, key);
    }
    f.known_stored = false;
    fill(f);
  };
  WriteFilled(p, run);
}

// Where a cache read of the stream may start. A cache holding every entry of the stream (its
// count is the stream's length) answers any range, also one that starts below its oldest id:
// nothing lies there. Otherwise the start as given, which the cache answers only when it holds
// the range's beginning.
std::string_view cachedStart(const Stream& s, std::string_view start) {
  if (s.cache.size() == 0 || s.cache.size() != s.len) return start;
  const std::string_view oldest = s.cache.OldestId();
  return start < oldest ? oldest : start;
}

}  // namespace

// ---- the frame ----

Lookup<StreamEntry> StreamStore::ensureEntry(const std::string& key, bool* fields_owed,
                                             Lookup<StreamEntry>* found, bool* unlisted) {
  // A key found absent (or expired) is looked up again as a write, which drops an expired one.
  Lookup<StreamEntry> l = found && (found->entry || !found->status.ok())
                              ? std::move(*found)
                              : LookupEntry<StreamEntry>(db_, key, true);
  if (l.entry || !l.status.ok()) return l;
  l.entry = std::make_shared<StreamEntry>();
  // A stream made over a storage that lets values stay behind keeps its entries in memory
  // until it leaves memory (QueueResidentLog).
  if (db_.ResidentOnly() || db_.persistence().KeepsValuesBehind()) l.entry->makeResident();
  l.events |= kKeyCreated;
  // A new stream writes its whole stored form (main value, meta head and entries added), or,
  // when the caller writes the meta head and entries added itself with the values its change
  // gives them, its main value alone: the caller then owes the two fields on every path.
  const bool whole = fields_owed == nullptr || !db_.persistence().ReadsUpdates();
  if (whole && unlisted == nullptr) {
    db_.setNewEntry(key, l.entry);
    return l;
  }
  // setNewEntry's steps, the keyspace's admission left to the caller when it asks to list the
  // stream itself.
  if (unlisted != nullptr) {
    *unlisted = true;
  } else {
    db_.setNewEntryTransient(key, l.entry);
  }
  l.entry->modified();
  l.entry->set_stored(false);
  l.entry->set_entries_key_stored(false);
  if (whole) {
    WriteEntry(key, *l.entry, db_.persistence());
    return l;
  }
  writeMainValue(key, *l.entry, db_.persistence());
  *fields_owed = true;
  return l;
}

void StreamStore::emitOwedFields(const std::string& key, const StreamEntry& e) {
  emitMetaHead(key, e);
  emitEntriesAdded(key, e);
}

StoreResult<NoValue> StreamStore::CreateEmpty(const std::string& key) {
  StoreResult<NoValue> r;
  Lookup<StreamEntry> l = ensureEntry(key);
  r.events = l.events;
  r.status = l.status;
  return r;
}

void StreamStore::syncEntryMemoryUsage(StreamEntry& e, int64_t previous) {
  e.trimCacheToFit(db_.config()->MaxEntrySize);
  ChargeDifference(db_, previous, e.MemoryCost());
}

void StreamStore::reduceTo(StreamEntry& e, int64_t previous) {
  ChargeDifference(db_, previous, e.MemoryCost());
}

void StreamStore::emitField(const std::string& key, std::string field, std::string value) {
  PersistentStorage& p = db_.persistence();
  if (!p.ReadsUpdates()) {
    p.Count();
    return;
  }
  writeCollectionValue(key, std::move(field), std::move(value), p);
}

void StreamStore::emitDelete(const std::string& key, std::string field) {
  PersistentStorage& p = db_.persistence();
  if (!p.ReadsUpdates()) {
    p.Count();
    return;
  }
  deleteCollectionValue(key, std::move(field), p);
}

void StreamStore::emitMetaHead(const std::string& key, const StreamEntry& e, std::string_view top) {
  PersistentStorage& p = db_.persistence();
  if (!p.ReadsUpdates()) {
    p.Count();
    return;
  }
  const Stream& s = e.Value();
  char top_id[kDiskStreamIdLen];
  if (top.empty()) {  // the stream's TopId, written on the stack
    PutDiskStreamId(top_id, s.lastWriteTime, s.lastWriteSequence);
    top = std::string_view(top_id, kDiskStreamIdLen);
  }
  writeInPlace(p, key, false, [&](Field& f) {
    put(f.field, kStreamMetaHead);
    if (!f.value) f.value.emplace();
    assignStreamMetaHeadValue(*f.value, s.lastTrimmed, top, s.len, s.maxDeletedStreamId);
  });
}

void StreamStore::emitEntriesAdded(const std::string& key, const StreamEntry& e) {
  PersistentStorage& p = db_.persistence();
  if (!p.ReadsUpdates()) {
    p.Count();
    return;
  }
  writeInPlace(p, key, false, [&](Field& f) {
    put(f.field, kStreamEntriesAdded);
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof(digits), e.Value().entriesAdded);
    put(f.value, std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  });
}

void StreamStore::emitGroup(const std::string& key, const std::string& name, const StreamGroup& g) {
  emitField(key, streamtext::Cat(kStreamGroupId, name), g.lastDeliveredId);
  emitField(key, streamtext::Cat(kStreamGroupRead, name),
            toStreamGroupEntriesReadValue(g.entriesRead));
}

base::Status StreamStore::emitPending(const std::string& key, const std::string& group,
                                      const std::string& consumer, const PendingEntry& p) {
  if (!db_.persistence().ReadsUpdates()) {
    db_.persistence().Count();
    return base::Ok();
  }
  ZV_ASSIGN_OR_RETURN(std::string k, toStreamGroupPELKeyV2(group, consumer, p.id));
  ZV_ASSIGN_OR_RETURN(std::string v, toStreamGroupPELValueV2(p.deliveries, p.lastDelivery,
                                                             p.held() ? p.value.get() : nullptr));
  emitField(key, std::move(k), std::move(v));
  return base::Ok();
}

base::Status StreamStore::deletePelKeyOnDisk(const std::string& key, const std::string& group,
                                             const std::string& consumer, std::string_view id) {
  if (!db_.persistence().ReadsUpdates()) {
    db_.persistence().Count();
    db_.persistence().Count();
    return base::Ok();
  }
  emitDelete(key, toStreamGroupPELKeyV1(group, consumer, id));
  ZV_ASSIGN_OR_RETURN(std::string k, toStreamGroupPELKeyV2(group, consumer, id));
  emitDelete(key, std::move(k));
  return base::Ok();
}

StreamStore::GroupLookup StreamStore::group(const std::string& key, const std::string& name) {
  GroupLookup out;
  Lookup<StreamEntry> l = entry(key);
  out.events = l.events;
  if (!l.status.ok()) {
    out.status = l.status;
    return out;
  }
  if (!l.entry) {
    out.status = noSuchKey(key);
    return out;
  }
  auto it = l.entry->Value().groups.find(name);
  if (it == l.entry->Value().groups.end()) {
    out.status = noSuchGroup(name);
    return out;
  }
  out.group = &it->second;
  out.entry = std::move(l.entry);
  return out;
}

// ---- entries ----

StreamStore::PreparedFields StreamStore::PrepareFields(std::vector<std::string> fields,
                                                       bool encode) {
  PreparedFields p;
  // Fields too long are refused by Add: their encoding is left to it, which reports them.
  bool encodable = encode;
  for (const std::string& s : fields) encodable = encodable && s.size() <= kMaxStreamStringLen;
  if (encodable && !FieldsToStreamValue(p.encoded, fields).ok()) p.encoded.clear();
  p.fields = std::make_shared<const std::vector<std::string>>(std::move(fields));
  return p;
}

void StreamStore::PrepareRecords(PreparedFields& p, std::vector<std::string> fields,
                                 PersistentStorage& storage) {
  p.encoded.clear();
  // A value that stays behind (a stream that keeps its entries in memory) is never encoded
  // for the queue.
  if (storage.ReadsUpdates() && !storage.KeepsValuesBehind()) {
    size_t n = 1;
    bool encodable = true;
    for (const std::string& s : fields) {
      encodable = encodable && s.size() <= kMaxStreamStringLen;
      n += 4 + s.size();
    }
    if (encodable && n > kEncodedAheadBytes) PutStreamValue(p.encoded, 0, fields);
  }
  p.fields = std::make_shared<const std::vector<std::string>>(std::move(fields));
}

StoreResult<std::string> StreamStore::Add(const std::string& key, std::string_view id_text,
                                          std::vector<std::string> fields, int64_t cache_cap,
                                          uint64_t max_entry_size, const std::string& index) {
  PreparedFields p;
  p.fields = std::make_shared<const std::vector<std::string>>(std::move(fields));
  return Add(key, id_text, p, cache_cap, max_entry_size, index);
}

StoreResult<std::string> StreamStore::Add(const std::string& key, std::string_view id_text,
                                          PreparedFields& prepared, int64_t cache_cap,
                                          uint64_t max_entry_size, const std::string& index,
                                          Lookup<StreamEntry>* found) {
  StoreResult<std::string> r;
  // The slot the entry goes to in a stream the caller found, fetched while the add checks the
  // fields and chooses the id.
  if (found != nullptr && found->entry) found->entry->Value().cache.PrefetchNextAdd();
  const std::vector<std::string>& fields = *prepared.fields;
  // The fields' sizes are checked before the stream is looked up: an add refused for them
  // creates no key.
  for (const std::string& s : fields) {
    if (s.size() > kMaxStreamStringLen) {
      r.status = StreamFieldTooLong(s.size());
      return r;
    }
  }
  // The entry value's length is known without encoding it: storage that reads no updates never
  // needs the bytes.
  size_t encoded_len = 1;
  for (const std::string& s : fields) encoded_len += 4 + s.size();
  if (OpStatus st = CheckValueLen(db_, encoded_len); !st.ok()) {
    r.status = st;
    return r;
  }
  // A stream created here writes its meta head and entries added once, below, or on the way
  // out when the add is refused.
  bool fields_owed = false;
  // A stream created here joins the keyspace once its first entry is in: the eviction policy
  // is charged with its cost once, where a stream listed empty is charged again at its first
  // entry. A refused add lists it empty on the way out.
  bool unlisted = false;
  Lookup<StreamEntry> l = ensureEntry(key, &fields_owed, found, &unlisted);
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  struct OwedFields {
    StreamStore* store;
    const std::string& key;
    const std::shared_ptr<StreamEntry>& e;
    bool& owed;
    bool& unlisted;
    ~OwedFields() {
      if (unlisted) store->db_.setNewEntryTransient(key, e);
      if (owed) store->emitOwedFields(key, *e);
    }
  } refused{this, key, l.entry, fields_owed, unlisted};
  // A stream with a search index takes no entry past the index's document limit.
  if (!index.empty()) {
    if (base::Status st = db_.searchStore().CheckMaxDocumentCount(index); !st.ok()) {
      r.status = st;
      return r;
    }
  }
  StreamEntry& e = *l.entry;
  Stream& s = e.Value();
  // The entry's id: from the clock for "*"; otherwise the given one, which must lie above the
  // last id written ("ms-*" takes the next sequence of that millisecond, or 0 in a later one).
  // A refused id leaves a stream created just above in place, empty.
  StreamId id;
  if (id_text == "*") {
    auto g = generateId(s.lastWriteTime, s.lastWriteSequence);
    if (!g.ok()) {
      r.status = g.error();
      return r;
    }
    id = *g;
  } else {
    auto p = ParseStreamIdForXAdd(id_text);
    if (!p.ok()) {
      r.status = p.error();
      return r;
    }
    id = p->id;
    if (id.ms < s.lastWriteTime) {
      r.status = err(kStreamTopItemError);
      return r;
    }
    if (p->auto_seq) {
      if (id.ms == s.lastWriteTime) {
        if (s.lastWriteSequence == kMaxStreamPart) {
          r.status = err(kStreamTopItemError);
          return r;
        }
        id.seq = s.lastWriteSequence + 1;
      } else {
        id.seq = 0;
      }
    } else if (id.ms == s.lastWriteTime && id.seq <= s.lastWriteSequence) {
      r.status = err(kStreamTopItemError);
      return r;
    }
  }
  // The add stands from here: the encoding below cannot fail, as the fields' lengths were
  // checked first.
  s.lastWriteTime = id.ms;
  s.lastWriteSequence = id.seq;
  ++s.len;
  ++s.entriesAdded;
  const int64_t previous = e.MemoryCost();
  PersistentStorage& p = db_.persistence();
  const bool stored = p.ReadsUpdates();
  std::string& encoded = prepared.encoded;
  // One copy of the fields serves memory and the search index. A resident stream keeps every
  // entry; one backed by storage keeps recent entries in its cache, as far as the entry's size
  // budget leaves room.
  StreamFields shared = prepared.fields;
  StreamFields indexed = index.empty() ? nullptr : shared;
  char disk_id[kDiskStreamIdLen];
  PutDiskStreamId(disk_id, id.ms, id.seq);
  const std::string_view disk(disk_id, kDiskStreamIdLen);
  if (StreamResidentLog* log = e.resident()) {
    log->Put(id, std::move(shared));
  } else {
    int64_t budget = static_cast<int64_t>(max_entry_size) - (kStreamRecordSize + e.cost());
    if (budget < 0) budget = 0;
    s.cache.Add(disk, std::move(shared), cache_cap, budget, &prepared.released);
  }
  if (unlisted) {
    // Listed with its whole cost: the memory counter and the policy take it at once.
    e.trimCacheToFit(db_.config()->MaxEntrySize);
    unlisted = false;
    db_.setNewEntryTransient(key, l.entry);
  } else {
    syncEntryMemoryUsage(e, previous);
  }
  // The stream key's main value is its header alone: written when the disk may not hold the key
  // yet, not for every entry. Then the entries key's main value (once for this key: what lets
  // the disk remove the entries with the stream), the entry, the meta head and the entries
  // added. The stream key's records come last: its dirty mark then covers the entries key's
  // records of the same step, which take no mark of their own.
  db_.modifiedHeaderOnly(key, e);
  // A stream that keeps its entries in its resident log over a storage that lets values stay
  // behind queues none of them (nor the entries key's main value, its meta head and its entries
  // added) until it leaves memory (QueueResidentLog).
  const bool entry_behind = e.resident() != nullptr && p.KeepsValuesBehind() && !db_.ResidentOnly();
  const bool first_entry = !entry_behind && !e.entries_key_stored();
  if (!entry_behind) e.set_entries_key_stored(true);
  // A meta head left to a trim of the same step is written once, by the trim (or the caller).
  // With defer_added the entries added are the caller's as well.
  // A stream whose entries stay behind leaves them to its drop as well.
  const bool head_now = !entry_behind && !prepared.defer_head && !prepared.defer_added;
  const bool added_now = !entry_behind && !prepared.defer_added;
  if (!entry_behind && !head_now) prepared.head_owed = l.entry;
  if (!stored) {
    const int records =
        (first_entry ? 1 : 0) + (entry_behind ? 0 : 1) + (head_now ? 1 : 0) + (added_now ? 1 : 0);
    for (int i = 0; i < records; ++i) p.Count();
    encoded.clear();
  } else {
    // Every record is filled in place (PersistentStorage::Staged): nothing is allocated or
    // moved for them under the key's lock.
    if (first_entry) {
      writeInPlace(p, key, true, [&](Field& m) {
        m.field.reset();
        if (!m.value) m.value.emplace();
        fillMainValue(*m.value, e);
      });
    }
    // A disk id is never long enough to need a compacted name. A value encoded ahead moves in
    // (the room it takes the place of is freed by the caller once the lock is let go); a short
    // one is encoded in place.
    if (!entry_behind) {
      writeInPlace(p, key, true, [&](Field& f) {
        put(f.field, disk);
        if (!encoded.empty()) {
          f.value = std::move(encoded);
        } else {
          if (!f.value) f.value.emplace();
          PutStreamValue(*f.value, 0, fields);
        }
      });
    }
    encoded.clear();
    // These are a stream created above's meta head and entries added too.
    fields_owed = false;
    if (head_now) emitMetaHead(key, e, disk);
    if (added_now) emitEntriesAdded(key, e);
    db_.stampWrites(key, e);
  }
  std::string& text = prepared.reply ? *prepared.reply : r.value;
  AssignStreamIdOfDisk(text, disk_id);
  // The entry's document for the stream's search index; the write stands whatever happens.
  if (indexed) (void)db_.searchStore().AddStreamEntry(index, text, *indexed);
  return r;
}

std::shared_ptr<const StreamEntry> StreamStore::WithEntriesInMemory(RedisDB& db,
                                                                    const std::string& key) {
  if (db.ResidentOnly()) return nullptr;
  EntryPtr e = db.GetEntry(key).first;
  if (!e || e->Kind() != EntryKind::kStream) return nullptr;
  auto stream = std::static_pointer_cast<const StreamEntry>(std::move(e));
  return stream->resident() != nullptr ? stream : nullptr;
}

void StreamStore::QueueResidentLog(const std::string& key, const StreamEntry& e) {
  const StreamResidentLog* log = e.resident();
  PersistentStorage& p = db_.persistence();
  if (log == nullptr || !p.ReadsUpdates()) return;
  // The entries key's main value first (what lets the disk remove the entries with the
  // stream), then every entry, the meta head and the entries added. What was queued before
  // (over a storage that read every update then) is written again, as it stands.
  if (!e.entries_key_stored()) {
    writeInPlace(p, key, true, [&](Field& m) {
      m.field.reset();
      if (!m.value) m.value.emplace();
      fillMainValue(*m.value, e);
    });
  }
  log->ForEach([&](StreamId id, const std::vector<std::string>& fields) {
    char disk_id[kDiskStreamIdLen];
    PutDiskStreamId(disk_id, id.ms, id.seq);
    writeInPlace(p, key, true, [&](Field& f) {
      put(f.field, std::string_view(disk_id, kDiskStreamIdLen));
      if (!f.value) f.value.emplace();
      PutStreamValue(*f.value, 0, fields);
    });
  });
  emitMetaHead(key, e);
  emitEntriesAdded(key, e);
}

void StreamStore::SettleMetaHead(const std::string& key, PreparedFields& prepared) {
  if (!prepared.head_owed) return;
  emitMetaHead(key, *prepared.head_owed);
  db_.stampWrites(key, *prepared.head_owed);
  prepared.head_owed.reset();
}

void StreamStore::SettleAdded(const std::string& key, const StreamEntry& e) {
  emitMetaHead(key, e);
  emitEntriesAdded(key, e);
  db_.stampWrites(key, e);
}

void StreamStore::deleteAcked(StreamEntry& e, const std::vector<std::string>& ids,
                              DeleteOutcome* out, std::string* last) {
  const Stream& s = e.Value();
  // An id above the slowest group's last delivered id is still to be read by that group; any
  // other id is referenced while some consumer has it pending.
  const std::string* slowest = nullptr;
  for (const auto& [name, g] : s.groups) {
    if (!slowest || g.lastDeliveredId < *slowest) slowest = &g.lastDeliveredId;
  }
  for (const std::string& id : ids) {
    if (out->results.contains(id)) continue;
    bool referenced = slowest && *slowest < id;
    if (!referenced) {
      for (const auto& [name, g] : s.groups) {
        for (const auto& [consumer, list] : g.consumers) {
          size_t i = lowerBoundPEL(list, id);
          if (i < list.size() && list[i].id == id) {
            referenced = true;
            break;
          }
        }
        if (referenced) break;
      }
    }
    if (referenced) {
      out->results[id] = 2;
    } else {
      out->results[id] = 1;
      ++out->deleted;
      *last = id;
    }
  }
}

base::Status StreamStore::deleteKeepRefOrDelRef(const std::string& key, StreamEntry& e,
                                                const std::vector<std::string>& ids, bool delref,
                                                DeleteOutcome* out, std::string* last) {
  // Every id not seen before is deleted, whatever refers to it.
  std::vector<std::string> fresh;
  for (const std::string& id : ids) {
    if (out->results.contains(id)) continue;
    out->results[id] = 1;
    ++out->deleted;
    *last = id;
    fresh.push_back(id);
  }
  if (fresh.empty()) return base::Ok();
  // Then each group: a deletion past its position makes its read counter unknown, which is
  // written back. An id is pending for at most one consumer of a group: DELREF drops that
  // pending entry (and the consumer, once it has none left); KEEPREF keeps the entry but lets go
  // of the value it held, since the value is gone from the stream.
  for (auto& [name, g] : e.Value().groups) {
    if (g.onDelete(fresh)) {
      emitField(key, streamtext::Cat(kStreamGroupRead, name),
                toStreamGroupEntriesReadValue(g.entriesRead));
    }
    for (const std::string& id : fresh) {
      for (auto cit = g.consumers.begin(); cit != g.consumers.end(); ++cit) {
        PendingEntry* p = findInPEL(cit->second, id);
        if (!p) continue;
        if (delref) {
          e.addCost(-PendingEntryCost(*p));
          ZV_ASSIGN_OR_RETURN(std::string k, toStreamGroupPELKeyV2(name, cit->first, id));
          emitDelete(key, std::move(k));
          removeFromPEL(cit->second, id, nullptr);
          if (cit->second.empty()) {
            e.addCost(-ConsumerCost(cit->first));
            g.consumers.erase(cit);
          }
        } else if (p->held()) {
          e.addCost(PendingEntryCost(PendingEntry{}) - PendingEntryCost(*p));
          p->value.reset();
          ZV_RETURN_IF_ERROR(emitPending(key, name, cit->first, *p));
        }
        break;
      }
    }
  }
  return base::Ok();
}

StoreResult<StreamStore::DeleteOutcome> StreamStore::Delete(const std::string& key,
                                                            const std::vector<std::string>& ids,
                                                            bool update_last_trimmed,
                                                            bool update_max_deleted, int strategy,
                                                            const std::string& index) {
  StoreResult<DeleteOutcome> r;
  Lookup<StreamEntry> l = entry(key, true);
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  if (!l.entry) {
    r.status = err(kStreamDeleteNoKey);
    return r;
  }
  StreamEntry& e = *l.entry;
  Stream& s = e.Value();
  const int64_t previous = e.MemoryCost();
  // Each id's outcome: 1 deleted, 2 kept because a group still refers to it. `last` is the
  // highest id deleted, as the ids come ascending.
  std::string last;
  base::Status st;
  switch (strategy) {
    case kStreamKeepRef:
      st = deleteKeepRefOrDelRef(key, e, ids, false, &r.value, &last);
      break;
    case kStreamDelRef:
      st = deleteKeepRefOrDelRef(key, e, ids, true, &r.value, &last);
      break;
    case kStreamAcked:
      deleteAcked(e, ids, &r.value, &last);
      break;
    default:
      r.status = err(kStreamUnknownStrategy);
      return r;
  }
  // A pending record that could not be written stops the deletion before the stream's counters
  // move; the memory charge still follows what the groups already gave up.
  if (!st.ok()) {
    reduceTo(e, previous);
    r.status = st;
    return r;
  }
  if (update_last_trimmed && !last.empty()) s.lastTrimmed = last;
  s.len -= r.value.deleted;
  if (r.value.deleted > 0) {
    // A trim removes the oldest entries: those read ahead up to the last it removed go. Any
    // other deletion may remove one of them anywhere: they are read again when needed.
    StreamId through;
    if (update_last_trimmed && DecodeDiskStreamId(last, &through)) {
      while (s.storedAheadFrom < s.storedAhead.size() &&
             !(through < s.storedAhead[s.storedAheadFrom])) {
        ++s.storedAheadFrom;
      }
    } else {
      s.storedAheadFrom = s.storedAhead.size();
      ++s.deletions;
    }
    if (!s.storedAhead.empty() && s.storedAheadFrom == s.storedAhead.size()) s.forgetStoredAhead();
  }
  if (update_max_deleted && !last.empty() && std::string_view(last) > s.maxDeletedStreamId.view()) {
    s.maxDeletedStreamId = last;
  }
  // The deleted entries leave memory: the cache of recent entries, or the resident log.
  for (const std::string& id : ids) {
    auto it = r.value.results.find(id);
    if (it == r.value.results.end() || it->second != 1) continue;
    s.cache.Delete(id);
    if (StreamResidentLog* log = e.resident()) log->Erase(id);
  }
  // The deleted ids' fields and documents, each once. An id (42 bytes) never needs a compacted
  // name: each deletion is filled in place, like the add's records.
  PersistentStorage& p = db_.persistence();
  const bool stored = p.ReadsUpdates();
  for (const auto& [deleted, result] : r.value.results) {
    if (result != 1) continue;
    const auto& id = deleted;  // a lambda may capture a variable, not a structured binding
    if (!stored) {
      p.Count();
    } else {
      writeInPlace(p, key, true, [&](Field& f) {
        put(f.field, id);
        f.value.reset();
      });
    }
    if (!index.empty()) {
      if (base::Status ds = db_.searchStore().DeleteDocument(index, replyId(id)); !ds.ok()) {
        st = ds;
        break;
      }
    }
  }
  // The entries are gone whatever the index answered: the memory they held, the modification and
  // the new meta head are recorded before a failed document deletion is reported.
  reduceTo(e, previous);
  db_.modifiedHeaderOnly(key, e);
  emitMetaHead(key, e);
  db_.stampWrites(key, e);
  if (!st.ok()) r.status = st;
  return r;
}

StoreResult<int64_t> StreamStore::Len(const std::string& key) {
  StoreResult<int64_t> r;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  r.status = l.status;
  if (l.entry) r.value = l.entry->Value().len;
  return r;
}

StoreResult<std::string> StreamStore::LastWrittenId(const std::string& key) {
  StoreResult<std::string> r;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  r.status = l.status;
  r.value = l.entry ? l.entry->Value().TopId() : std::string(kNoStreamId);
  return r;
}

StoreResult<std::vector<std::string>> StreamStore::LastWrittenIds(
    const std::vector<std::string>& keys) {
  StoreResult<std::vector<std::string>> r;
  for (const std::string& k : keys) {
    auto one = LastWrittenId(k);
    if (!one.ok()) {
      r.status = one.status;
      return r;
    }
    r.value.push_back(std::move(one.value));
  }
  return r;
}

StoreResult<std::vector<std::string>> StreamStore::StoredAhead(const std::string& key,
                                                               int64_t count) {
  StoreResult<std::vector<std::string>> r;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  r.status = l.status;
  if (!l.entry || count <= 0) return r;
  const Stream& s = l.entry->Value();
  if (static_cast<int64_t>(s.storedAhead.size() - s.storedAheadFrom) < count) return r;
  r.value.reserve(static_cast<size_t>(count));
  for (size_t i = s.storedAheadFrom; i < s.storedAheadFrom + static_cast<size_t>(count); ++i) {
    r.value.push_back(FormatDiskStreamId(s.storedAhead[i]));
  }
  return r;
}

void StreamStore::KeepStoredAhead(const std::string& key, std::span<const std::string> ids) {
  Lookup<StreamEntry> l = entry(key, true);
  if (!l.entry) return;
  StreamEntry& e = *l.entry;
  Stream& s = e.Value();
  const int64_t previous = e.MemoryCost();
  std::vector<StreamId> kept;
  kept.reserve(std::min(ids.size(), kStoredAhead));
  for (const std::string& id : ids.first(std::min(ids.size(), kStoredAhead))) {
    StreamId n;
    if (!DecodeDiskStreamId(id, &n)) break;
    kept.push_back(n);
  }
  s.forgetStoredAhead();
  if (!kept.empty()) s.storedAhead = std::move(kept);
  reduceTo(e, previous);
}

StoreResult<std::string> StreamStore::LastTrimmedId(const std::string& key) {
  StoreResult<std::string> r;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  r.status = l.status;
  r.value = l.entry ? l.entry->Value().lastTrimmed.str() : std::string(kNoStreamId);
  return r;
}

StoreResult<const Stream*> StreamStore::Get(const std::string& key) {
  StoreResult<const Stream*> r;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  r.status = l.status;
  r.value = l.entry ? &l.entry->Value() : nullptr;
  return r;
}

StoreResult<std::vector<std::string>> StreamStore::GetCachedIds(const std::string& key,
                                                                std::string_view start,
                                                                std::string_view end, int64_t count,
                                                                bool* complete) {
  StoreResult<std::vector<std::string>> r;
  *complete = false;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  r.status = l.status;
  if (!l.entry) return r;
  if (const StreamResidentLog* log = l.entry->resident()) {
    *complete = true;
    r.value = log->Ids(start, end, count);
    return r;
  }
  const Stream& s = l.entry->Value();
  if (s.len == 0) {  // an empty stream holds no range
    *complete = true;
    return r;
  }
  r.value = s.cache.GetIds(cachedStart(s, start), end, count, complete);
  return r;
}

StoreResult<std::vector<StreamReadEntry>> StreamStore::GetCachedEntries(
    const std::string& key, std::string_view start, std::string_view end, int64_t count,
    int64_t budget, bool* complete) {
  StoreResult<std::vector<StreamReadEntry>> r;
  *complete = false;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  r.status = l.status;
  if (!l.entry) return r;
  if (const StreamResidentLog* log = l.entry->resident()) {
    *complete = true;
    r.value = log->Entries(start, end, count, budget);
    return r;
  }
  const Stream& s = l.entry->Value();
  if (s.len == 0) {
    *complete = true;
    return r;
  }
  r.value = s.cache.GetEntries(cachedStart(s, start), end, count, budget, complete);
  return r;
}

StoreResult<std::vector<StreamReadEntry>> StreamStore::GetCachedEntriesRev(
    const std::string& key, std::string_view start, std::string_view end, int64_t count,
    int64_t budget, bool* complete) {
  StoreResult<std::vector<StreamReadEntry>> r;
  *complete = false;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  r.status = l.status;
  if (!l.entry) return r;
  if (const StreamResidentLog* log = l.entry->resident()) {
    *complete = true;
    r.value = log->EntriesRev(start, end, count, budget);
    return r;
  }
  const Stream& s = l.entry->Value();
  r.value = s.cache.GetEntriesRev(cachedStart(s, start), end, count, budget, complete);
  return r;
}

}  // namespace kv::store
