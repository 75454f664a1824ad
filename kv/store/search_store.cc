#include "kv/store/search_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kv/errors/errors.h"
#include "kv/shared/idler/idler.h"
#include "kv/store/config.h"
#include "kv/store/encoding.h"
#include "kv/store/hash_entry.h"
#include "kv/store/json_entry.h"
#include "kv/store/search_documents.h"
#include "kv/store/store_frame.h"
#include "kv/store/stream_entry.h"
#include "kv/store/stream_id.h"
#include "kv/store/stream_store.h"
#include "kv/store/string_entry.h"

namespace kv::store {
namespace {

const base::Error kReadonly(
    "READONLY Writes are temporarily rejected due to either database migration, server upgrade "
    "or disk overload");
const base::Error kReindexAborted("ERR reindex was aborted");
const base::Error kDiskBehind("ERR the disk store did not catch up with the writes to scan");
// How long a scan waits for the writes before it to reach the disk store before it fails.
constexpr std::chrono::seconds kScanWaitLimit(60);

base::Error NotFound(const std::string& name) {
  return base::Error("ERR Index " + name + " is not found");
}

SearchEntryEnv EnvOf(RedisDB& db) {
  SearchEntryEnv env;
  env.persistence = &db.persistence();
  env.view = &db.view();
  env.page_cache = db.getPageCache();
  env.writer_memory_budget = db.config()->SearchWriterMemoryBudget;
  env.uid = db.uid();
  if (auto g = db.searchStore().AggregationLimits()) env.guard = *g;
  return env;
}

// Brings the value's charge up to date with its current cost; `cas` on read paths, which may
// run side by side.
void RefreshMemoryCost(RedisDB& db, const std::string& name, SearchEntry& se, bool cas) {
  const int64_t now = se.CalculateMemoryCost();
  const int64_t old = se.MemoryCost();
  if (now == old || !se.setMemoryCost(old, now, cas)) return;
  db.addMemoryCost(now - old);
  if (auto* policy = db.eviction()) {
    policy->UpdateCost(name, static_cast<uint64_t>(db.entryTotalMemoryCost(name, se)));
  }
}

bool SameFields(const search::Schema& s, const std::map<std::string, search::FieldOptions>& f) {
  if (s.NumFields() != f.size()) return false;
  for (const auto& [name, opts] : f) {
    const search::Field* have = s.Find(name);
    if (!have || !(have->Opts == opts)) return false;
  }
  return true;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The index value under a name: null for no key, the wrong-type error for another kind.
base::Result<SearchEntry*> LookupIndex(RedisDB& db, std::string_view name) {
  auto [e, ev] = db.GetEntry(name);
  if (!e) return static_cast<SearchEntry*>(nullptr);
  if (e->Kind() != EntryKind::kSearch) return base::Error(errors::kWrongType);
  return OpenSearchIndex(db, name);
}

// The document of a value for one index; nullopt for a value of another kind.
base::Result<OptionalDocument> DocumentOf(const std::string& key, const Entry& value,
                                          IndexType type, const search::Schema& schema) {
  switch (type) {
    case IndexType::kHash:
      if (value.Kind() != EntryKind::kHash) return OptionalDocument();
      return HashEntryToDocument(key, static_cast<const HashEntry&>(value), schema, NowNanos());
    case IndexType::kString:
      if (value.Kind() != EntryKind::kString) return OptionalDocument();
      return StringEntryToDocument(key, static_cast<const StringEntry&>(value).Value(), schema);
    case IndexType::kJson:
      if (value.Kind() != EntryKind::kJson) return OptionalDocument();
      return JsonEntryToDocument(key, static_cast<const JsonEntry&>(value), schema);
    case IndexType::kStream:
      return OptionalDocument();
  }
  return OptionalDocument();
}

using AddFn = std::function<base::Status(search::Document)>;

// Whether a field of a stream's entries key is an entry's: its name is the entry's disk id,
// "D" and digits (the key's other fields are its own records).
bool IsStreamEntryField(std::string_view field) { return field.starts_with('D'); }

// Whether a key of the user's falls under one of the index's prefixes.
bool CoversKey(const IndexMeta& meta, std::string_view key) {
  if (IsReservedKey(key)) return false;
  return std::any_of(meta.Prefixes.begin(), meta.Prefixes.end(),
                     [&](const std::string& p) { return key.starts_with(p); });
}

}  // namespace

// The keys an index covers that leave memory with values kept behind them while the watch
// lives (SearchStore::NoteDropped). Only those: a long scan beside an eviction that drops
// millions of other keys keeps none of them.
class SearchStore::DropWatch {
 public:
  DropWatch(SearchStore& s, const IndexMeta& meta) : s_(s), meta_(meta) {
    base::MutexLock l(s_.drop_watch_mu_);
    s_.drop_watch_list_.push_back(this);
    // A drop reads the count by a read-modify-write after numbering its updates: either it
    // comes after this one and sees the watch, or this one reads what it wrote, and the
    // sequence the scan reads next holds the drop's updates.
    s_.drop_watches_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~DropWatch() {
    base::MutexLock l(s_.drop_watch_mu_);
    std::erase(s_.drop_watch_list_, this);
    s_.drop_watches_.fetch_sub(1, std::memory_order_relaxed);
  }
  DropWatch(const DropWatch&) = delete;
  DropWatch& operator=(const DropWatch&) = delete;
  bool Dropped(std::string_view key) {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    base::MutexLock l(mu_);
    return keys_.contains(key);
  }

 private:
  friend class SearchStore;
  void note(std::string_view key) {
    if (!CoversKey(meta_, key)) return;
    base::MutexLock l(mu_);
    if (keys_.emplace(key).second) count_.fetch_add(1, std::memory_order_release);
  }
  SearchStore& s_;
  const IndexMeta& meta_;
  base::Mutex mu_;
  std::set<std::string, std::less<>> keys_ ZV_GUARDED_BY(mu_);
  std::atomic<size_t> count_{0};
};

void SearchStore::noteDropped(std::string_view key) {
  base::MutexLock l(drop_watch_mu_);
  for (DropWatch* w : drop_watch_list_) w->note(key);
}

namespace {

// Reads every value the index covers and hands its document to `add`; the first error ends it.
// The READONLY error when `stopped` answers true while the scan waits for the disk.
base::Status Scan(RedisDB& db, const IndexMeta& meta, const search::Schema& schema,
                  SearchScanEnv env, uint64_t wait_seq, const std::function<bool()>& stopped,
                  const AddFn& add) {
  std::unique_ptr<disk::DatabaseView> owned;
  if (!env.disk) {
    owned = db.searchStore().DiskView();
    env.disk = owned.get();
  }
  // A string index reads a resident string kept behind from the keyspace: the disk has an
  // older value of it (an entry written over since and not dropped from memory). So does a hash
  // index a resident hash that keeps its fields behind it (the disk holds its main value alone).
  // Any other covered key's disk copy is current once the writes before the scan are on the
  // disk.
  const bool keyspace_reads =
      env.disk && (meta.Type == IndexType::kString || meta.Type == IndexType::kHash) &&
      (env.lock_key || env.keyspace_held) && db.persistence().MayHoldValuesBehind();
  // A key that leaves memory meanwhile takes what it kept behind to the disk, where the view
  // the scan reads, if taken before, does not have it: the scan notes such keys from here on,
  // and waits for the writes numbered by now as well, which holds every earlier drop.
  std::optional<SearchStore::DropWatch> drops;
  if (keyspace_reads) {
    drops.emplace(db.searchStore(), meta);
    wait_seq = std::max(wait_seq, db.persistence().EnqueueSequence());
  }
  // Every write numbered up to wait_seq must be on the disk the scan reads: later ones reach
  // the index through its queue, and the ones before have no queued change the index would
  // apply (a fill's came before the index, a rebuild drops those it covers). So the scan waits
  // for them for as long as the disk store takes, and fails rather than go on without them.
  // (It waited at most a second, which a backlog of a few hundred thousand queued updates
  // outlasts, and then built an index that missed them for good.) The thread's own numbered
  // steps join the queue first: they would hold the store back.
  auto await_disk = [&](uint64_t seq) -> base::Status {
    if (db.persistence().WriteSequence() >= seq) return base::Ok();
    db.persistence().JoinNumbered();
    const auto deadline = std::chrono::steady_clock::now() + kScanWaitLimit;
    shared::idler::Idler idler(std::chrono::milliseconds(1), std::chrono::milliseconds(10));
    while (db.persistence().WriteSequence() < seq) {
      if (stopped()) return kReadonly;
      if (std::chrono::steady_clock::now() >= deadline) return kDiskBehind;
      idler.Idle();
    }
    return base::Ok();
  };
  if (env.disk) {
    if (auto s = await_disk(wait_seq); !s) return s;
  }
  // What this thread's own command (a script or a transaction) has staged is on no disk yet:
  // it joins the queue only after the command. The scan takes those keys from the keyspace,
  // and a stream's staged entries as they stand, in place of what the disk holds of them.
  std::set<std::string, std::less<>> own_keys;
  std::map<std::string, std::optional<std::string>, std::less<>> own_entries;
  bool own_stream_dropped = false;
  // A stream index covers one stream, whose entries are the fields of its entries key.
  const std::string stream_key = meta.Prefixes.empty() ? std::string() : meta.Prefixes[0];
  const std::string entries_key =
      meta.Type == IndexType::kStream ? StreamEntriesKey(stream_key) : std::string();
  if (env.disk) {
    db.persistence().ForEachStaged([&](const shared::record::Field& u) {
      if (meta.Type != IndexType::kStream) {
        if (CoversKey(meta, u.key)) own_keys.insert(u.key);
        return;
      }
      if (stream_key.empty()) return;
      if (u.IsKeyDelete() && (u.key == entries_key || u.key == stream_key)) {
        own_stream_dropped = true;
        own_entries.clear();
      } else if (u.key == entries_key && u.field && IsStreamEntryField(*u.field)) {
        own_entries[*u.field] = u.value;
      }
    });
  }
  // What the scan hands the index: a key's document, and a stream entry's.
  auto add_entry = [&](const std::string& key, const Entry& e) -> base::Status {
    auto doc = DocumentOf(key, e, meta.Type, schema);
    if (!doc) return doc.error();
    return doc->has_value() ? add(std::move(**doc)) : base::Ok();
  };
  // The same for a key's stored record; one that does not decode is skipped.
  auto add_record = [&](const std::string& key, record::Record& rec) -> base::Status {
    auto e = CreateEntry(&rec);
    return e && *e ? add_entry(key, **e) : base::Ok();
  };
  auto add_stream_entry = [&](std::string_view field, std::string_view value) -> base::Status {
    auto id = DiskStreamIdToResponseStreamId(field);
    if (!id) return id.error();
    auto fields = StreamValueToFields(value);
    if (!fields) return fields.error();
    auto doc = StreamEntryToDocument(*id, *fields, schema);
    if (!doc) return doc.error();
    return doc->has_value() ? add(std::move(**doc)) : base::Ok();
  };
  // Runs a read of the keyspace under the key's lock, unless the caller holds every key.
  auto under_key_lock = [&](const std::string& key, const std::function<void()>& read) {
    if (env.keyspace_held) {
      read();
    } else {
      env.lock_key(key, read);
    }
  };
  auto behind_value = [&](const std::string& key) {
    EntryPtr e = db.GetEntry(key).first;
    if (!e) return e;
    const bool behind = e->Kind() == EntryKind::kString ? e->header_behind() : e->fields_behind();
    return behind ? e : nullptr;
  };
  auto add_behind_value = [&](const std::string& key) -> std::optional<base::Status> {
    if (!behind_value(key)) return std::nullopt;
    std::optional<base::Status> out;
    auto read = [&] {
      // Looked at again under the lock; a write after the scan began reaches the index through
      // its queue in any case.
      if (EntryPtr e = behind_value(key)) out = add_entry(key, *e);
    };
    under_key_lock(key, read);
    return out;
  };
  bool released = false;
  auto release = [&] {
    if (env.release_lock && !released) {
      env.release_lock();
      released = true;
    }
  };
  // A resident stream that keeps its entries in memory (StreamEntry::resident) holds them
  // nowhere else until it leaves memory: a stream index reads them from its log, under the
  // key's lock (with the index key's let go first, as for the disk's reads).
  std::optional<uint64_t> stream_left_at;
  auto add_logged_stream = [&]() -> std::optional<base::Status> {
    if ((!env.lock_key && !env.keyspace_held) ||
        !StreamStore::KeepsEntriesInMemory(db, stream_key)) {
      return std::nullopt;
    }
    std::optional<base::Status> out;
    auto read = [&] {
      // Looked at again under the lock; an entry added after the scan began reaches the index
      // with its add in any case.
      auto stream = StreamStore::WithEntriesInMemory(db, stream_key);
      if (!stream) return;
      base::Status added;
      stream->resident()->ForEach([&](StreamId id, const std::vector<std::string>& fields) {
        if (!added) return;
        auto doc = StreamEntryToDocument(FormatStreamId(id), fields, schema);
        if (!doc) {
          added = doc.error();
        } else if (doc->has_value()) {
          added = add(std::move(**doc));
        }
      });
      out = std::move(added);
    };
    release();
    under_key_lock(stream_key, read);
    // It left memory between the two looks: its entries, queued as it left, are read from the
    // disk once they are there.
    if (!out) stream_left_at = db.persistence().EnqueueSequence();
    return out;
  };
  const std::optional<base::Status> logged =
      env.disk && meta.Type == IndexType::kStream && !stream_key.empty() ? add_logged_stream()
                                                                         : std::nullopt;
  base::Status st;
  if (!env.disk) {
    // No disk store: the keyspace holds every key.
    db.ForEachEntry([&](const std::string& key, const EntryPtr& e) {
      if (!CoversKey(meta, key)) return true;
      st = add_entry(key, *e);
      return st.ok();
    });
  } else if (logged) {
    st = *logged;
  } else if (meta.Type == IndexType::kStream) {
    if (stream_left_at) st = await_disk(*stream_left_at);
    disk::ForEachFieldOpts o;
    o.Key = entries_key;
    o.Seek = "D";
    o.WithValue = true;
    o.BeforeIterationFunc = release;
    if (st) {
      auto r = env.disk->ForEachField(
          o, [&](std::string_view field, std::string_view value) -> base::Result<bool> {
            if (!IsStreamEntryField(field)) return false;
            if (own_stream_dropped || own_entries.contains(field)) return true;
            if (auto s = add_stream_entry(field, value); !s) return s.error();
            return true;
          });
      if (!r) st = r.error();
    }
    for (auto it = own_entries.begin(); st && it != own_entries.end(); ++it) {
      if (it->second) st = add_stream_entry(it->first, *it->second);  // else deleted by it
    }
  } else {
    disk::ForEachRecordOpts o;
    o.Prefixes = meta.Prefixes;
    // Whole records in one chunk: a smaller chunk splits a key's fields over several calls.
    o.ChunkSize = std::numeric_limits<int64_t>::max();
    o.BeforeIterationFunc = release;
    // The keys that left memory with values kept behind since the watch began, whose records
    // the view may hold older: read again after the walk.
    std::vector<std::string> dropped;
    st = env.disk->ForEachRecord(o, [&](record::Record& rec) -> base::Status {
      if (IsReservedKey(rec.key) || own_keys.contains(rec.key)) return base::Ok();
      std::string key = rec.key;
      if (keyspace_reads) {
        if (std::optional<base::Status> s = add_behind_value(key)) return *s;
        if (drops->Dropped(key)) {
          dropped.push_back(std::move(key));
          return base::Ok();
        }
      }
      return add_record(key, rec);
    });
    // Each as it stands now: from the keyspace when it is back in memory, else from the disk
    // through the reads that wait for the key's queued updates.
    for (auto it = dropped.begin(); st && it != dropped.end(); ++it) {
      const std::string& key = *it;
      std::optional<base::Status> out;
      under_key_lock(key, [&] {
        if (EntryPtr e = db.GetEntry(key).first) out = add_entry(key, *e);
      });
      if (out) {
        st = *out;
        continue;
      }
      auto rec = db.view().Load(key);
      if (!rec) {
        st = rec.error();
      } else if (rec->has_value()) {
        st = add_record(key, **rec);
      }
    }
    for (auto it = own_keys.begin(); st && it != own_keys.end(); ++it) {
      auto [e, events] = db.GetEntry(*it);
      (void)events;
      if (e) st = add_entry(*it, *e);  // else deleted by the command
    }
  }
  if (released && env.retake_lock) env.retake_lock();
  return st;
}

// Runs fn with a reference on the index's native context, given back on every way out.
struct ContextRef {
  explicit ContextRef(std::shared_ptr<search::Context> c) : ctx(std::move(c)) { ctx->Ref(); }
  ~ContextRef() { (void)ctx->Unref(); }
  std::shared_ptr<search::Context> ctx;
};

// A rebuild of an index with a replacing writer; `scan` adds the documents (none to empty it).
base::Result<bool> Rebuild(
    RedisDB& db, const std::string& name,
    const std::function<base::Status(const IndexMeta&, const search::Schema&, const AddFn&,
                                     const std::function<bool()>& stopped)>& scan) {
  auto se = LookupIndex(db, name);
  if (!se) return se.error();
  if (!*se || !(*se)->queue()) return false;
  auto meta = db.indexStore().DescribeIndex(name);
  if (!meta) return NotFound(name);
  std::shared_ptr<SearchQueue> q = (*se)->sharedQueue();
  std::shared_ptr<const search::Schema> schema = (*se)->sharedSchema();
  ContextRef ref((*se)->context());
  search::Context& ctx = *ref.ctx;
  auto start = q->StartReindex();
  if (!start) return start.error();
  // Whether the index was dropped or reset since: the rebuild then ends.
  const std::function<bool()> aborted = [&] { return q->state() != SearchQueue::kReindexing; };
  // A change at or below the start may still be staged in its writer's command, and its key's
  // own change with it: the scan reads the disk, which gets both only once the command ends,
  // and the rebuild drops the changes it covers. So the scan first waits for those commands
  // (and then for their steps to reach the disk).
  if (!q->AwaitOtherCommands(*start, aborted)) return kReindexAborted;
  int64_t added = 0;
  auto rollback = [&] {
    added = 0;
    if (auto s = ctx.Rollback(); !s) (void)ctx.ResetWriter();
    q->RollbackReindex();
  };
  if (auto s = ctx.InitReplacingWriter(); !s) {
    rollback();
    return s.error();
  }
  AddFn add = [&](search::Document doc) -> base::Status {
    if (aborted()) return kReadonly;
    if (auto s = ctx.AddDocument(doc); !s) return s;
    ++added;
    return base::Ok();
  };
  if (auto s = scan(*meta, *schema, add, aborted); !s) {
    rollback();
    return s.error();
  }
  if (aborted()) return kReindexAborted;
  if (auto s = ctx.Commit(*start); !s) {
    q->RollbackReindex();
    return s.error();
  }
  db.searchStore().AddIndexWrites(static_cast<uint64_t>(added));
  base::Status result;
  if (auto s = ctx.Reload(); !s) {
    spdlog::warn("Reindex failed to reload index reader error={} Database={} index={}",
                 s.error().ToString(), db.uid(), name);
    result = s;
  } else {
    writeCollectionValue(name, "AB", "R", db.persistence());
    if (auto g = ctx.GarbageCollect(); !g) {
      spdlog::warn(
          "Reindex failed to garbage collect old segment files error={} Database={} "
          "index={}",
          g.error().ToString(), db.uid(), name);
      result = g;
    }
  }
  q->FinishReindex(*start, added);
  if (!result) return result.error();
  return true;
}

}  // namespace

SearchEntry* OpenSearchIndex(RedisDB& db, std::string_view name) {
  auto [e, ev] = db.GetEntry(name);
  auto* se = dynamic_cast<SearchEntry*>(e.get());
  // A value loaded from disk opens its index on first use.
  if (se && !se->Value()) (void)se->FinalizeRestore(EnvOf(db), std::string(name));
  return se;
}

// ---- document upkeep ----

base::Status SearchStore::AddDocuments(std::string_view key, const KeyIndexes& indexes) {
  return queueDocuments(key, indexes, false);
}

base::Status SearchStore::UpdateDocuments(std::string_view key, const KeyIndexes& indexes) {
  return queueDocuments(key, indexes, true);
}

base::Status SearchStore::queueDocuments(std::string_view key, const KeyIndexes& indexes,
                                         bool update) {
  if (!db_) return base::Ok();
  std::string k(key);
  auto [value, ev] = db_->GetEntry(k);
  if (!value) return base::Ok();
  int32_t from = 0, to = 0;
  IndexType type = IndexType::kHash;
  const auto n = static_cast<int32_t>(indexes.names.size());
  switch (value->Kind()) {
    case EntryKind::kHash:
      from = 0, to = indexes.hashEnd;
      break;
    case EntryKind::kString:
      if (!IsJsonObject(static_cast<const StringEntry&>(*value).Value())) return base::Ok();
      from = indexes.hashEnd, to = indexes.strEnd, type = IndexType::kString;
      break;
    case EntryKind::kJson:
      from = indexes.strEnd, to = n, type = IndexType::kJson;
      break;
    default:
      return base::Ok();
  }
  for (int32_t i = from; i < to && i < n; ++i) {
    auto se = LookupIndex(*db_, indexes.names[i]);
    if (!se) return se.error();
    if (!*se || !(*se)->queue()) continue;
    auto doc = DocumentOf(k, *value, type, (*se)->schema());
    if (!doc) return doc.error();
    if (!doc->has_value()) {
      // The key's earlier document, if it had one, no longer stands.
      if (!update) continue;
      (*se)->DeleteDocument(k);
    } else if (update) {
      (*se)->UpdateDocument(std::move(**doc));
    } else {
      (*se)->AddDocument(std::move(**doc));
    }
    index_writes_.fetch_add(1, std::memory_order_relaxed);
    RefreshMemoryCost(*db_, indexes.names[i], **se, false);
  }
  return base::Ok();
}

base::Status SearchStore::DeleteDocuments(std::string_view key, const KeyIndexes& indexes) {
  if (!db_) return base::Ok();
  std::string_view kind = db_->TypeOf(key);
  const auto n = static_cast<int32_t>(indexes.names.size());
  int32_t from = 0, to = n;
  if (kind == "hash") {
    to = indexes.hashEnd;
  } else if (kind == "string") {
    from = indexes.hashEnd, to = indexes.strEnd;
  } else if (kind == "json") {
    from = indexes.strEnd;
  } else if (kind == "stream") {
    if (!indexes.stream.empty()) ClearIndex(indexes.stream);
    return base::Ok();
  } else if (kind != "none") {
    return base::Ok();
  }
  // A key already gone may have had a document in any of them.
  for (int32_t i = from; i < to && i < n; ++i) {
    if (auto s = DeleteDocument(indexes.names[i], key); !s) return s;
  }
  return base::Ok();
}

base::Status SearchStore::DeleteDocument(std::string_view index, std::string_view key) {
  if (!db_) return base::Ok();
  auto se = LookupIndex(*db_, index);
  if (!se) return se.error();
  if (!*se) return base::Ok();
  (*se)->DeleteDocument(key);
  index_writes_.fetch_add(1, std::memory_order_relaxed);
  RefreshMemoryCost(*db_, std::string(index), **se, false);
  return base::Ok();
}

base::Status SearchStore::AddStreamEntry(std::string_view index, const std::string& id,
                                         const std::vector<std::string>& fields) {
  if (!db_) return base::Ok();
  auto se = LookupIndex(*db_, index);
  if (!se) return se.error();
  if (!*se || !(*se)->queue()) return base::Ok();
  auto doc = StreamEntryToDocument(id, fields, (*se)->schema());
  if (!doc) return doc.error();
  if (!doc->has_value()) return base::Ok();
  (*se)->AddDocument(std::move(**doc));
  index_writes_.fetch_add(1, std::memory_order_relaxed);
  RefreshMemoryCost(*db_, std::string(index), **se, false);
  return base::Ok();
}

void SearchStore::ClearIndex(std::string_view index) {
  if (!db_) return;
  std::string name(index);
  auto r = Rebuild(*db_, name,
                   [](const IndexMeta&, const search::Schema&, const AddFn&,
                      const std::function<bool()>&) { return base::Ok(); });
  if (!r) {
    spdlog::warn("Failed to clear the search index error={} Database={} index={}",
                 r.error().ToString(), db_->uid(), name);
  }
}

base::Status SearchStore::CheckMaxDocumentCount(std::string_view index) {
  if (!db_) return base::Ok();
  auto se = LookupIndex(*db_, index);
  if (!se) return se.error();
  if (!*se) return base::Ok();
  RefreshMemoryCost(*db_, std::string(index), **se, false);
  const int64_t limit = db_->config()->MaxSearchDocumentCount;
  if (static_cast<uint64_t>(limit) < (*se)->ApproxDocumentCount()) {
    return base::Error("ERR Exceeded max document count of " + std::to_string(limit) +
                       " for the index " + std::string(index));
  }
  return base::Ok();
}

base::Result<::AggregationLimitsGuard*> SearchStore::AggregationLimits() {
  if (auto* g = guard_.load(std::memory_order_acquire)) return g;
  if (!db_) return static_cast<::AggregationLimitsGuard*>(nullptr);
  const Config* cfg = db_->config();
  constexpr uint64_t kFloor = 52428800;
  uint64_t limit = std::min(cfg->MaxEntrySize, cfg->MemoryThreshold / 3);
  if (limit < kFloor) limit = kFloor;
  search::NativeError err;
  ::AggregationLimitsGuard* made = aggregation_limits_guard_create(limit, err.ptr());
  if (auto s = err.Take(); !s) return s.error();
  ::AggregationLimitsGuard* expected = nullptr;
  if (guard_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  search::NativeError ferr;
  aggregation_limits_guard_free(made, ferr.ptr());
  return expected;
}

void SearchStore::resetAggregationLimits() {
  if (auto* g = guard_.exchange(nullptr, std::memory_order_acq_rel)) {
    search::NativeError err;
    aggregation_limits_guard_free(g, err.ptr());
  }
}

// ---- index commands ----

base::Result<bool> CreateSearchIndex(RedisDB& db, const std::string& name,
                                     const SearchIndexDefinition& def) {
  auto [existing, ev] = db.GetEntry(name);
  if (existing) {
    auto* se = dynamic_cast<SearchEntry*>(existing.get());
    if (!se) return errors::kWrongType;
    if (!def.ExistsOk) return base::Error("ERR Index " + name + " already exists");
    auto meta = db.indexStore().DescribeIndex(name);
    if (!meta) return NotFound(name);
    if (meta->Type != def.Type || meta->Prefixes != def.Prefixes ||
        !SameFields(se->schema(), def.Fields)) {
      return base::Error("ERR Index " + name + " already exists with a different configuration");
    }
    return false;
  }
  const Config* cfg = db.config();
  if (auto s = db.indexStore().AddIndex(name, def.Type, def.Prefixes,
                                        static_cast<int>(cfg->MaxSearchIndexCount));
      !s) {
    return s.error();
  }
  // From here on writers of covered keys queue their changes on the index; whatever was
  // acknowledged before is what the fill must find on disk.
  const uint64_t joined = db.persistence().EnqueueSequence();
  auto guard = db.searchStore().AggregationLimits();
  if (!guard) {
    db.indexStore().DeleteIndex(name);
    return guard.error();
  }
  auto entry = SearchEntry::New(EnvOf(db), name, def.Fields, def.Lang);
  if (!entry) {
    db.indexStore().DeleteIndex(name);
    return entry.error();
  }
  (*entry)->setReady(true);
  (*entry)->setJoinedSequence(joined);
  db.setNewEntry(name, *entry);
  return true;
}

base::Status InitialScan(RedisDB& db, const std::string& name, const SearchScanEnv& env) {
  auto se = LookupIndex(db, name);
  if (!se) return se.error();
  if (!*se || !(*se)->queue()) return NotFound(name);
  auto meta = db.indexStore().DescribeIndex(name);
  if (!meta) return NotFound(name);
  std::shared_ptr<SearchQueue> q = (*se)->sharedQueue();
  std::shared_ptr<const search::Schema> schema = (*se)->sharedSchema();
  const uint64_t joined = (*se)->joinedSequence();
  ContextRef ref((*se)->context());
  search::Context& ctx = *ref.ctx;
  auto syncing = [&] {
    const uint32_t st = q->state();
    return st == SearchQueue::kNotStartedSyncing || st == SearchQueue::kRunningSyncing;
  };
  if (!q->BeginInitialSync()) return base::Error("ERR reindex is already in progress");
  int64_t added = 0;
  if (auto s = ctx.InitWriter(); !s) {
    q->FinalizeInitialSync(0);
    return s;
  }
  AddFn add = [&](search::Document doc) -> base::Status {
    if (!syncing()) return kReadonly;
    if (auto s = ctx.TryAddDocument(doc); !s) return s;
    ++added;
    return base::Ok();
  };
  // A writer of a covered key that looked at the catalogue before the index joined it queues
  // no change on the index, and may number its write after the sequence read below: the fill
  // would miss that write for good. Every such writer holds its key's lock until its write is
  // numbered, so the sequence is read once each command that held a key's lock at the join
  // has let go of it. (Inside a transaction or a script the locks stay held and there is no
  // such wait: a fill runs there only under the global lock, with no other command in flight.)
  if (env.settle_writers) env.settle_writers();
  // What was written before the fill began, as well as before the index joined the catalogue.
  const uint64_t written = std::max(joined, db.persistence().EnqueueSequence());
  base::Status st = Scan(
      db, *meta, *schema, env, written, [&] { return !syncing(); }, add);
  if (!st) {
    if (syncing()) {
      added = 0;
      if (auto r = ctx.Rollback(); !r) st = r;
    }
    q->FinalizeInitialSync(0);
    return st;
  }
  if (syncing()) {
    db.searchStore().AddIndexWrites(static_cast<uint64_t>(added));
    st = ctx.Commit(q->diskQueueStart());
    if (st) st = ctx.Reload();
    if (st) {
      writeCollectionValue(name, "AB", "R", db.persistence());
      st = ctx.GarbageCollect();
    }
  }
  q->FinalizeInitialSync(added);
  return st;
}

base::Result<bool> ReindexSearchIndex(RedisDB& db, const std::string& name,
                                      const SearchScanEnv& env) {
  // The scan starts once the rebuild holds the queue's changes back: everything numbered by
  // then is to be on the disk it reads.
  return Rebuild(db, name,
                 [&](const IndexMeta& meta, const search::Schema& schema, const AddFn& add,
                     const std::function<bool()>& stopped) {
                   return Scan(db, meta, schema, env, db.persistence().EnqueueSequence(), stopped,
                               add);
                 });
}

base::Result<std::shared_ptr<SearchPreparedCommit>> PrepareSearchCommit(RedisDB& db,
                                                                        const std::string& name) {
  auto se = LookupIndex(db, name);
  if (!se) return se.error();
  if (!*se || !(*se)->queue()) return std::shared_ptr<SearchPreparedCommit>();
  auto pc = std::make_shared<SearchPreparedCommit>();
  pc->name_ = name;
  pc->entry_ = db.GetEntry(name).first;
  pc->commit_ = (*se)->queue()->PrepareCommit();
  return pc;
}

bool WaitSearchCommit(SearchPreparedCommit& c, const std::function<bool()>& stopped) {
  auto* se = static_cast<SearchEntry*>(c.entry_.get());
  return se->queue()->Wait(c.commit_, stopped);
}

base::Result<bool> FinishSearchCommit(RedisDB& db, SearchPreparedCommit& c) {
  auto se = LookupIndex(db, c.name_);
  if (!se) return se.error();
  if (!*se || *se != c.entry_.get()) return false;
  auto [requested, st] = (*se)->queue()->Finish(c.commit_);
  RefreshMemoryCost(db, c.name_, **se, false);
  if (!st) return st.error();
  return requested;
}

SearcherRef::SearcherRef(std::shared_ptr<search::Context> ctx,
                         std::shared_ptr<const search::Schema> schema, IndexType type,
                         std::string stream_key)
    : ctx_(std::move(ctx)),
      schema_(std::move(schema)),
      type_(type),
      stream_key_(std::move(stream_key)) {
  ctx_->Ref();
}

SearcherRef::~SearcherRef() { (void)ctx_->Unref(); }

base::Result<std::unique_ptr<SearcherRef>> GetSearcherContext(RedisDB& db, const std::string& name,
                                                              bool writes_disabled) {
  auto se = LookupIndex(db, name);
  if (!se) return se.error();
  if (!*se || !(*se)->queue()) return std::unique_ptr<SearcherRef>();
  auto meta = db.indexStore().DescribeIndex(name);
  if (!meta) return NotFound(name);
  // Replays what a restart left on the disk queue; a search never starts the loop otherwise.
  if (!writes_disabled) (*se)->queue()->MaybeStartLoop(false);
  RefreshMemoryCost(db, name, **se, true);
  std::string stream;
  if (meta->Type == IndexType::kStream && !meta->Prefixes.empty()) stream = meta->Prefixes[0];
  return std::make_unique<SearcherRef>((*se)->context(), (*se)->sharedSchema(), meta->Type,
                                       std::move(stream));
}

base::Result<bool> DropSearchIndex(RedisDB& db, const std::string& name) {
  auto [existing, ev] = db.GetEntry(name);
  if (!existing) return false;
  auto* se = dynamic_cast<SearchEntry*>(existing.get());
  if (!se) return errors::kWrongType;
  // The whole current cost is released with the value.
  RefreshMemoryCost(db, name, *se, false);
  db.indexStore().DeleteIndex(name);
  db.deleteEntry(name, existing);
  // The pages and queued items under the hidden storage key go with the index.
  db.persistence().Write(shared::record::Field::KeyDelete(SearchStorageKey(name)));
  return true;
}

base::Result<std::optional<SearchIndexInfo>> DescribeSearchIndex(RedisDB& db,
                                                                 const std::string& name) {
  auto [existing, ev] = db.GetEntry(name);
  if (!existing) return std::optional<SearchIndexInfo>();
  auto* se = dynamic_cast<SearchEntry*>(existing.get());
  if (!se) return errors::kWrongType;
  auto meta = db.indexStore().DescribeIndex(name);
  if (!meta) return std::optional<SearchIndexInfo>();
  RefreshMemoryCost(db, name, *se, true);
  SearchIndexInfo info;
  info.Name = name;
  info.Type = meta->Type;
  info.Prefixes = meta->Prefixes;
  info.Schema = se->sharedSchema();
  info.Lang = se->language();
  info.IndexSize = se->IndexSize();
  info.PendingUpdates = se->PendingUpdates();
  return std::optional<SearchIndexInfo>(std::move(info));
}

}  // namespace kv::store
