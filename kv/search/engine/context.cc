/*
 * Puts a C interface over one full-text index, whose writer calls and reader calls run under two
 * separate locks. Exported functions wrap their work in Guarded or GuardedVoid, which get the
 * caller's error slot. Writer operations pass through WithWriter and, unless they only drop or
 * replace the writer, through GetOrOpen, which opens it on first need. Reads go through
 * ReaderShared, which builds the reader on first use and hands back shared ownership. Writer and
 * reader slots each hold nothing, a live object or a stored failure, and a stored failure is
 * thrown again on later use.
 */
#include "kv/search/engine/context.h"

#include <stdexcept>

#include "kv/search/engine/fts/analyzer.h"
#include "kv/search/engine/handles.h"
#include "kv/search/engine/redis_directory.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/engine/util.h"

namespace search {

AggregationLimits::AggregationLimits(uint64_t memory_limit, uint32_t bucket_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->memory_limit = memory_limit;
  shared_->bucket_limit = bucket_limit;
}

// Takes back only what this share added. If one share added 60 and another 40, releasing the first
// leaves the common counter at 40.
AggregationLimits::~AggregationLimits() { shared_->counter.fetch_sub(mine_); }

std::unique_ptr<AggregationLimits> AggregationLimits::Share() const {
  // The constructor that takes the shared state is private, so std::make_unique could not reach
  // it. The new share starts with nothing of its own but sees the common counter and limits.
  return std::unique_ptr<AggregationLimits>(new AggregationLimits(shared_));
}

// With a limit of 100 and 60 counted, adding 40 succeeds and adding 41 is refused. A failed
// exchange reloads cur, so the limit is tested again on the fresh value. Different shares may call
// this at once, but mine_ is a plain integer, so calls on one share must not overlap.
bool AggregationLimits::TryAdd(uint64_t bytes) {
  uint64_t cur = shared_->counter.load();
  do {
    if (cur + bytes > shared_->memory_limit) return false;
  } while (!shared_->counter.compare_exchange_weak(cur, cur + bytes));
  mine_ += bytes;
  return true;
}

namespace {

Context& Need(Context* c) {
  if (c == nullptr) throw std::logic_error("null context");
  return *c;
}

// Runs f under the writer section; an internal failure marks the section failed.
template <typename F>
auto WithWriter(Context& c, F&& f) {
  std::lock_guard lock(c.writer_mu);
  // Every way out leaves the writer's figure as the call left the writer.
  struct Refresh {
    // Declared after the lock, so it is destroyed first and the figure is stored while the mutex
    // is still held.
    Context& c;
    ~Refresh() {
      auto* w = std::get_if<1>(&c.writer);
      c.writer_memory.store(w && *w ? (*w)->MemoryUsage() : 0, std::memory_order_relaxed);
    }
  } refresh{c};
  if (c.writer_failed) throw std::logic_error("writer section failed earlier");
  try {
    return f();
  } catch (const SearchError&) {
    throw;
  } catch (const fts::FtsError&) {
    throw;
  } catch (...) {
    // Search and library errors are ordinary results and leave the section usable. Anything else
    // may have stopped a change halfway, so every later WithWriter call is refused.
    c.writer_failed = true;
    throw;
  }
}

void StoreWriter(Context& c, bool replacing) {
  try {
    c.writer = SameThreadIndexWriter::Open(c.writer_index, c.budget, replacing);
  } catch (const fts::FtsError& e) {
    // Keeping the error in the slot makes GetOrOpen throw it again instead of retrying the open on
    // each call. Resetting or replacing the writer clears it.
    c.writer = SearchError::Library(e);
    throw;
  }
}

// Get or open the writer (writer section held).
SameThreadIndexWriter& GetOrOpen(Context& c) {
  if (auto* w = std::get_if<1>(&c.writer)) return **w;
  if (auto* e = std::get_if<2>(&c.writer)) throw SearchError(*e);
  StoreWriter(c, false);
  return *std::get<1>(c.writer);
}

// Refuses a document whose key holds a 0 byte: such a key could never be reported by a search.
void CheckKey(const fts::Document& doc) {
  // Field 0 is the key field, the same one DeleteTerm is given. A key of "ab", a 0 byte and "c" is
  // refused with position 2.
  for (const auto& [field, v] : doc.values) {
    if (field != 0 || v.kind != fts::Value::Kind::kText) continue;
    const size_t pos = v.text.find('\0');
    if (pos != std::string::npos) throw SearchError::InteriorNul(pos);
  }
}

void BuildReaderLocked(Context& c) {
  // Another thread may have filled the slot while this one waited for the exclusive lock. A
  // library error is stored, not thrown, so callers must look at the slot afterwards.
  if (c.reader.index() != 0) return;
  try {
    c.reader = std::make_shared<fts::IndexReader>(c.reader_index);
  } catch (const fts::FtsError& e) {
    c.reader = SearchError::Library(e);
  }
}

// The reader, with the section held shared by the caller's lock.
std::shared_ptr<fts::IndexReader> ReaderShared(Context& c, std::shared_lock<ReaderSection>& lock) {
  if (c.reader_failed) throw std::logic_error("reader section failed earlier");
  if (c.reader.index() == 0) {
    // Exclusive entry waits until no shared holder is left, so keeping the shared lock here would
    // make the thread wait for itself. The slot is never emptied again, so it is still filled once
    // the shared lock is retaken.
    lock.unlock();
    {
      std::unique_lock excl(c.reader_mu);
      if (c.reader_failed) throw std::logic_error("reader section failed earlier");
      try {
        BuildReaderLocked(c);
      } catch (...) {
        c.reader_failed = true;
        throw;
      }
    }
    lock.lock();
  }
  if (auto* e = std::get_if<2>(&c.reader)) throw SearchError(*e);
  return std::get<1>(c.reader);
}

fts::Index MakeIndex(uint64_t directory, uint8_t language, const fts::Schema* schema) {
  // Codes 1 to 17 register a stemming analyzer and 0 registers none. The check comes before the
  // directory is used, so a bad code creates nothing.
  if (language > 17) throw std::out_of_range("language code out of range");
  auto dir = std::make_shared<RedisDirectory>(directory);
  fts::Index index =
      schema ? fts::Index::Create(dir, *schema, fts::IndexSettings{}) : fts::Index::Open(dir);
  if (language != 0) {
    index.analyzers().Register(
        fts::StemAnalyzerName(language),
        std::make_shared<fts::SplittingAnalyzer>(fts::StemmerLanguage(language)));
  }
  return index;
}

Context* NewContext(fts::Index index, uint64_t budget, AggregationLimitsGuard* guard) {
  fts::Index reader_index = index;
  auto c = std::make_unique<Context>(std::move(index), std::move(reader_index));
  // A share of the guard counts against the same total as the guard's other shares; without a
  // guard the context gets a counter of its own.
  c->limits = guard && guard->limits ? guard->limits->Share()
                                     : std::make_unique<AggregationLimits>(
                                           kDefaultAggregationMemory, kDefaultBucketLimit);
  c->budget = budget;
  return c.release();
}

void AddDocument(Context* ctx, Document* d, bool only_if_open) {
  // Ownership is taken before any check, so the document is freed on every path, including a null
  // context.
  std::unique_ptr<Document> doc(d);
  Context& c = Need(ctx);
  if (doc == nullptr) throw std::logic_error("null document");
  CheckKey(doc->doc);
  WithWriter(c, [&] {
    // Only an empty slot is skipped. A stored creation error goes on to GetOrOpen and is thrown.
    if (only_if_open && c.writer.index() == 0) return;
    GetOrOpen(c).AddDocument(doc->doc);
  });
}

}  // namespace

std::shared_ptr<const fts::Searcher> ContextSearcher(Context* ctx) {
  Context& c = Need(ctx);
  std::shared_lock lock(c.reader_mu);
  return ReaderShared(c, lock)->searcher();
}

std::shared_ptr<fts::IndexReader> QueryReader(Context* ctx, std::shared_lock<ReaderSection>& lock) {
  return ReaderShared(Need(ctx), lock);
}

const SameThreadIndexWriter* ContextWriter(Context* ctx) {
  Context& c = Need(ctx);
  std::lock_guard lock(c.writer_mu);
  auto* w = std::get_if<1>(&c.writer);
  // The lock ends on return, so the pointer holds only until a call resets, replaces or rolls back
  // the writer, or frees the context.
  return w ? w->get() : nullptr;
}

}  // namespace search

using search::Guarded;
using search::GuardedVoid;

extern "C" {

Context* context_create(uint64_t directory, uint8_t language, Schema* schema, uint64_t budget,
                        AggregationLimitsGuard* guard, char** err) {
  std::unique_ptr<Schema> owned(schema);
  return Guarded<Context*>(err, nullptr, [&] {
    if (!owned) throw std::logic_error("null schema");
    return search::NewContext(search::MakeIndex(directory, language, &owned->schema), budget,
                              guard);
  });
}

Context* context_open(uint64_t directory, uint8_t language, uint64_t budget,
                      AggregationLimitsGuard* guard, char** err) {
  return Guarded<Context*>(err, nullptr, [&] {
    return search::NewContext(search::MakeIndex(directory, language, nullptr), budget, guard);
  });
}

void context_free(Context* c, char**) { delete c; }

uint64_t context_writer_memory(Context* c) {
  return c == nullptr ? 0 : c->writer_memory.load(std::memory_order_relaxed);
}

void context_init_writer(Context* ctx, char** err) {
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    search::WithWriter(c, [&] { search::GetOrOpen(c); });
  });
}

void context_init_replacing_writer(Context* ctx, char** err) {
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    search::WithWriter(c, [&] {
      // The old writer must go first, because a live writer holds the directory lock that the new
      // one needs.
      c.writer = std::monostate{};
      search::StoreWriter(c, true);
    });
  });
}

void context_reset_writer(Context* ctx, char** err) {
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    // Also drops a stored creation error, so the next call tries to open again. It cannot revive a
    // failed section, since WithWriter throws before this runs.
    search::WithWriter(c, [&] { c.writer = std::monostate{}; });
  });
}

void context_add_document(Context* c, Document* d, char** err) {
  GuardedVoid(err, [&] { search::AddDocument(c, d, false); });
}

void context_try_add_document(Context* c, Document* d, char** err) {
  GuardedVoid(err, [&] { search::AddDocument(c, d, true); });
}

void context_update_document(Context* ctx, const uint8_t* key, uint32_t key_len, Document* d,
                             char** err) {
  std::unique_ptr<Document> doc(d);
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    if (!doc) throw std::logic_error("null document");
    const std::string_view k = search::ReadUtf8(key, key_len);
    search::CheckKey(doc->doc);
    search::WithWriter(c, [&] {
      search::SameThreadIndexWriter& w = search::GetOrOpen(c);
      // The delete comes before the add so that it applies to earlier documents with this key and
      // not to the new one.
      w.DeleteTerm(0, k);
      w.AddDocument(doc->doc);
    });
  });
}

void context_delete_document(Context* ctx, const uint8_t* key, uint32_t key_len, char** err) {
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    const std::string_view k = search::ReadUtf8(key, key_len);
    search::WithWriter(c, [&] { search::GetOrOpen(c).DeleteTerm(0, k); });
  });
}

void context_commit(Context* ctx, uint64_t sequence, char** err) {
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    search::WithWriter(c, [&] { search::GetOrOpen(c).Commit(sequence); });
  });
}

void context_rollback(Context* ctx, char** err) {
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    search::WithWriter(c, [&] {
      search::SameThreadIndexWriter& old = search::GetOrOpen(c);
      // The directory lock is handed from the old writer to the new one without being released, so
      // no other writer can take it in between.
      std::unique_ptr<fts::DirectoryLock> guard = old.TakeGuard();
      try {
        c.writer = search::SameThreadIndexWriter::CreateIndexWriter(
            c.writer_index, c.budget, search::kWriterMargin, std::move(guard), false);
      } catch (const fts::FtsError& e) {
        // The old writer has lost its lock: keep the error in the slot instead of it.
        c.writer = search::SearchError::Library(e);
        throw;
      }
    });
  });
}

void context_garbage_collect(Context* ctx, char** err) {
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    search::WithWriter(c, [&] { search::GetOrOpen(c).GarbageCollect(); });
  });
}

void context_reload(Context* ctx, char** err) {
  GuardedVoid(err, [&] {
    Context& c = search::Need(ctx);
    std::unique_lock lock(c.reader_mu);
    if (c.reader_failed) throw std::logic_error("reader section failed earlier");
    try {
      search::BuildReaderLocked(c);
      if (auto* e = std::get_if<2>(&c.reader)) throw search::SearchError(*e);
      // Runs under the exclusive lock, so no query holds the section while the searcher changes. A
      // library error here leaves the reader in its slot and the section usable.
      std::get<1>(c.reader)->Reload();
    } catch (const search::SearchError&) {
      throw;
    } catch (const fts::FtsError&) {
      throw;
    } catch (...) {
      c.reader_failed = true;
      throw;
    }
  });
}

uint64_t context_committed_seq(Context* ctx, char** err) {
  return Guarded<uint64_t>(err, 0, [&] {
    Context& c = search::Need(ctx);
    std::shared_lock lock(c.reader_mu);
    if (c.reader_failed) throw std::logic_error("reader section failed earlier");
    // Reads the sequence from the index metadata, so it needs no built reader and does not depend
    // on the last reload.
    return search::ReadCommitAnchor(c.reader_index.LoadMetas());
  });
}

uint64_t context_num_of_documents(Context* ctx, char** err) {
  return Guarded<uint64_t>(err, 0, [&] {
    Context& c = search::Need(ctx);
    std::shared_lock lock(c.reader_mu);
    return search::ReaderShared(c, lock)->searcher()->NumDocs();
  });
}

AggregationLimitsGuard* aggregation_limits_guard_create(uint64_t memory_limit, char** err) {
  return Guarded<AggregationLimitsGuard*>(err, nullptr, [&] {
    auto g = std::make_unique<AggregationLimitsGuard>();
    g->limits =
        std::make_unique<search::AggregationLimits>(memory_limit, search::kDefaultBucketLimit);
    return g.release();
  });
}

// Contexts made from this guard keep working, since their shares hold the common counter alive.
void aggregation_limits_guard_free(AggregationLimitsGuard* g, char**) { delete g; }

}  // extern "C"
