/*
 * Creates, loads, feeds and frees one search index value. A value comes up along one of two paths:
 * New builds the schema and a fresh context, while a loaded value collects its stored fields
 * through setFieldValues and is then opened by FinalizeRestore. Both paths put a context over
 * makeStorage, a queue over that context, and publish the raw pointer in opened_ last. Until then
 * metadata lands in builder_ and the plain disk queue bounds; afterwards setMetaField passes it on
 * to the context and the queue.
 */
#include "kv/store/search_entry.h"

#include <cmath>

#include "kv/store/encoding.h"

namespace kv::store {
namespace {

// The environment's options supply only what is not overwritten here, such as the timings;
// identity, storage, context, bounds and the sync choice come from the caller's arguments.
base::Result<std::unique_ptr<SearchQueue>> NewQueue(const SearchEntryEnv& env,
                                                    const std::string& key,
                                                    std::shared_ptr<search::Context> ctx,
                                                    uint64_t start, uint64_t end, bool skip) {
  SearchQueue::Options o = env.queue_timings.value_or(SearchQueue::Options{});
  o.uid = env.uid;
  o.index = key;
  o.ps = env.persistence;
  o.pv = env.view;
  o.context = std::move(ctx);
  o.disk_queue_start = start;
  o.disk_queue_end = end;
  o.skip_initial_sync = skip;
  return SearchQueue::New(std::move(o));
}

}  // namespace

std::shared_ptr<SearchStorage> SearchEntry::makeStorage(const SearchEntryEnv& env,
                                                        const std::string& key) {
  // The storage writes the value's main value before each page; it must not keep the value
  // alive, so it serialises a fresh header of the same kind.
  return std::make_shared<SearchStorage>(
      key, [] { return serializeMainValue(SearchEntry()); }, env.persistence, env.view);
}

base::Result<std::shared_ptr<SearchEntry>> SearchEntry::New(
    const SearchEntryEnv& env, const std::string& key,
    const std::map<std::string, search::FieldOptions>& fields, search::Language lang,
    bool skip_initial_sync) {
  auto e = std::make_shared<SearchEntry>();
  // The constructor prepares a builder for loading, but a new index has no stored file table to
  // collect.
  e->builder_.reset();
  auto b = search::SchemaBuilder::New();
  if (!b) return b.error();
  auto built = b->Build(fields, lang);
  if (!built) {
    (void)b->Free();
    return built.error();
  }
  e->schema_ = std::make_shared<const search::Schema>(std::move(built->first));
  e->language_ = lang;
  writeCollectionValue(key, "AE", ToSearchSchemaValue(*e->schema_, lang), *env.persistence);
  search::IndexOptions opts;
  opts.PageCache = env.page_cache;
  opts.AggregationLimitsGuard = env.guard;
  opts.Lang = lang;
  opts.WriterMemoryBudget = env.writer_memory_budget;
  auto ctx = search::Context::New(e->makeStorage(env, key), opts, built->second);
  if (!ctx) return ctx.error();
  e->context_ = std::move(*ctx);
  // With both bounds at 0 the first queued item gets sequence 1, as the queue numbers from its end
  // plus one.
  auto q = NewQueue(env, key, e->context_, 0, 0, skip_initial_sync);
  if (!q) {
    (void)e->context_->Unref();
    // The reference was just given back, so the pointer must go too: otherwise the destructor's
    // Free would call Unref a second time.
    e->context_.reset();
    return q.error();
  }
  e->queue_ = std::move(*q);
  // Pairs with the acquire load in Value(), so a thread that sees the pointer also sees the
  // finished context. ready_ stays false here, unlike after FinalizeRestore.
  e->opened_.store(e->context_.get(), std::memory_order_release);
  e->cost_.store(e->CalculateMemoryCost());
  return e;
}

void RegisterSearchEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kSearch, [] { return std::make_shared<SearchEntry>(); });
  });
}

base::Status SearchEntry::FinalizeRestore(const SearchEntryEnv& env, const std::string& key) {
  std::lock_guard lock(open_mu_);
  // A reader that waited on the lock while another opened the value finds the work done.
  if (context_) return base::Ok();
  if (!schema_) return base::Error("Search entry should have an initialized schema");
  search::IndexOptions opts;
  // A borrowed pointer: builder_ is released only after the queue exists too, so a failed attempt
  // leaves the value unopened with its builder still in place.
  opts.DirectoryBuilder = builder_.get();
  opts.PageCache = env.page_cache;
  opts.AggregationLimitsGuard = env.guard;
  opts.Lang = language_;
  opts.WriterMemoryBudget = env.writer_memory_budget;
  auto ctx = search::Context::Open(makeStorage(env, key), opts);
  if (!ctx) return ctx.error();
  // A crash can leave items above the stored end: they are changes whose keys were written, so
  // the end moves over every one of them (and new items never overwrite them). They need not
  // follow each other: items are numbered as the writers' commands run, and each reaches the
  // disk with its command's step, in the order the commands end, so an item whose step never
  // got there leaves a gap below later ones, which the fetcher steps over as a hole.
  uint64_t end = disk_queue_end_;
  if (env.view) {
    disk::FieldLoadOptions o;
    o.End = SearchQueueField(UINT64_MAX);
    o.NoValues = true;
    o.MaxCount = 1024;
    // Example: with a stored end of 10 and items 12 and 13 on disk, the scan starts at 11, the
    // batch's last item lifts the end to 13, and the next load from 14 finds nothing. The test
    // against 0 ends the scan if top + 1 wraps.
    for (uint64_t from = end + 1; from != 0;) {
      o.Start = SearchQueueField(from);
      auto r = env.view->LoadFields(SearchStorageKey(key), o);
      if (!r.ok() || r->fields.empty()) break;
      const uint64_t top = SearchQueueFieldSeq(r->fields.back().k);
      if (top <= end) break;
      end = top;
      from = top + 1;
    }
  }
  // Skipping the initial sync puts the queue in its not-started state; the items between the two
  // bounds are its backlog, replayed from disk once its loop starts.
  auto q = NewQueue(env, key, *ctx, disk_queue_start_, end, true);
  if (!q) {
    (void)(*ctx)->Unref();
    return q.error();
  }
  queue_ = std::move(*q);
  context_ = std::move(*ctx);
  builder_.reset();
  ready_ = true;
  opened_.store(context_.get(), std::memory_order_release);
  return base::Ok();
}

SearchEntry::~SearchEntry() { Free(); }

void SearchEntry::AddDocument(search::Document doc) {
  if (queue_) queue_->EnqueueDocument(doc.Key(), std::move(doc), QueueOp::kAdd);
}

void SearchEntry::UpdateDocument(search::Document doc) {
  if (queue_) queue_->EnqueueDocument(doc.Key(), std::move(doc), QueueOp::kUpdate);
}

void SearchEntry::DeleteDocument(std::string_view key) {
  if (queue_) queue_->EnqueueDocument(key, std::nullopt, QueueOp::kDelete);
}

// May run twice, explicitly and from the destructor: the second pass finds no context and a queue
// already stopped. queue_ is kept, so its bounds stay readable and later enqueues return without
// effect.
void SearchEntry::Free() {
  opened_.store(nullptr, std::memory_order_release);
  // The loop and the fetcher stop before the index they write to is released.
  if (queue_) queue_->Stop();
  if (context_) {
    (void)context_->Unref();
    context_.reset();
  }
}

// Static because cost_ is initialised from it, before there is a context to ask.
int64_t SearchEntry::FixedMemoryCost() {
  return static_cast<int64_t>(sizeof(SearchEntry)) + search::kSchemaMemSize +
         search::kContextMemSize + SearchQueue::MemoryUsage();
}

// Queue slots are charged at full capacity however few are in use.
int64_t SearchEntry::CalculateMemoryCost() const {
  int64_t n = static_cast<int64_t>(sizeof(SearchEntry)) + search::kSchemaMemSize +
              SearchQueue::MemoryUsage();
  // What the native writer holds counts while a writer may be open.
  if (context_) n += context_->MemoryUsage(queue_ && queue_->HasWriter());
  return n;
}

void SearchEntry::ForEachFile(const std::function<void(const std::string&, uint64_t)>& fn) const {
  if (context_) {
    context_->ForEachFile(fn);
  } else if (builder_) {
    builder_->ForEachFile(fn);
  }
}

uint64_t SearchEntry::IndexSize() const {
  uint64_t total = 0;
  ForEachFile([&](const std::string&, uint64_t size) {
    // Atomic files carry a marker in place of a size, which would spoil the sum.
    if (size != shared::directory::kAtomicMarker) total += size;
  });
  return total;
}

// The inverse of setMetaField. "AB" is not produced, as it holds no state and only asks for a
// reload.
void SearchEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  ForEachFile([&](const std::string& path, uint64_t size) { fn("AA" + path, BigEndian64(size)); });
  fn("AC", BigEndian64(diskQueueStart()));
  fn("AD", BigEndian64(diskQueueEnd()));
  if (schema_) fn("AE", ToSearchSchemaValue(*schema_, language_));
}

// The second letter picks the field, and unknown letters are ignored. For example, "AAseg" sets
// the size of path "seg". Loading passes sequence 0, an update its own.
base::Status SearchEntry::setMetaField(std::string_view name, std::string_view value,
                                       uint64_t seq) {
  if (name.size() < 2) return base::Ok();
  switch (name[1]) {
    case 'A': {
      std::string path(name.substr(2));
      uint64_t size = ReadBigEndian64(value);
      if (context_) {
        context_->SetFileMetadata(path, size, seq);
      } else if (builder_) {
        builder_->SetFileMetadata(path, size);
      }
      return base::Ok();
    }
    case 'B':
      // The queue writes this field after a commit. During loading there is no context to reload
      // yet.
      return context_ ? context_->Reload() : base::Ok();
    case 'C':
      disk_queue_start_ = ReadBigEndian64(value);
      // The queue also moves its last dequeued sequence to this value, and logs a warning unless
      // it is in its not-started state.
      if (queue_) queue_->updateDiskQueueStart(disk_queue_start_);
      return base::Ok();
    case 'D':
      disk_queue_end_ = ReadBigEndian64(value);
      if (queue_) queue_->updateDiskQueueEnd(disk_queue_end_);
      return base::Ok();
    case 'E': {
      auto s = FromSearchSchemaValue(value);
      if (!s) return s.error();
      // A new object replaces the old schema, so holders of sharedSchema() keep the one they took.
      schema_ = std::make_shared<const search::Schema>(std::move(s->first));
      language_ = s->second;
      return base::Ok();
    }
    default:
      return base::Ok();
  }
}

base::Status SearchEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  for (record::RecordField& f : fields) {
    // Metadata fields must come first: the first name without the 'A' prefix ends the pass, and
    // later fields are not looked at.
    if (f.k.empty() || f.k[0] != 'A') break;
    if (auto s = setMetaField(f.k, f.v, 0); !s) return s;
  }
  return base::Ok();
}

base::Status SearchEntry::applyFieldUpdate(const shared::record::Field& u, const Config&) {
  if (!u.field) return base::Error("unexpected field value for search entry");
  const std::string& name = *u.field;
  if (name.empty() || name[0] != 'A') return base::Ok();
  if (u.value) return setMetaField(name, *u.value, u.seq);
  // An update without a value is a deletion. It matters only for file entries; for other fields
  // the state is left as it is.
  if (name.size() >= 2 && name[1] == 'A') {
    std::string path = name.substr(2);
    if (context_) {
      context_->DeleteFileMetadata(path);
    } else if (builder_) {
      builder_->DeleteFileMetadata(path);
    }
  }
  return base::Ok();
}

}  // namespace kv::store
