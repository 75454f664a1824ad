/*
 * Owns one native index context together with the directory its file callbacks use, and turns each
 * native call into a Status or Result. New and Open both go through Make, which registers the
 * directory, creates or opens the native side and undoes the registration on failure. Operations
 * that can change the writer then refresh a cached count of its memory, which MemoryUsage reads
 * without entering the engine. The last Unref, or the destructor, frees the native context first
 * and the directory registration after it.
 */
#include "kv/search/context.h"

namespace kv::search {
namespace {
// Gives the engine a non-null pointer even for empty text. The length travels separately as 0, so
// the placeholder byte is not part of the text.
const uint8_t* Ptr(std::string_view s) {
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(s.data());
}
}  // namespace

// A non-null `schema` means create, a null one means open. File metadata from the DirectoryBuilder
// is used just for opening, as a new index has no files yet.
base::Result<std::shared_ptr<Context>> Context::Make(std::shared_ptr<shared::directory::Storage> st,
                                                     const IndexOptions& opts, CSchema* schema) {
  uint64_t budget =
      opts.WriterMemoryBudget == 0 ? kDefaultWriterMemoryBudget : opts.WriterMemoryBudget;
  auto dir = std::make_shared<shared::directory::Directory>(
      std::move(st), schema ? nullptr : opts.DirectoryBuilder, opts.PageCache);
  // Must come before the native call: the engine reaches its files through this handle, and a
  // callback on an unknown handle aborts the process.
  uint64_t dh = RegisterDirectory(dir);
  NativeError err;
  ::Context* h = schema
                     ? context_create(dh, opts.Lang, std::exchange(schema->handle, nullptr), budget,
                                      opts.AggregationLimitsGuard, err.ptr())
                     : context_open(dh, opts.Lang, budget, opts.AggregationLimitsGuard, err.ptr());
  // No Context exists yet whose destructor could clean up, so the directory is closed and
  // unregistered here.
  if (auto s = err.Take(); !s) {
    dir->Close();
    UnregisterDirectory(dh);
    return s.error();
  }
  return std::shared_ptr<Context>(new Context(h, std::move(dir), dh, budget));
}

base::Result<std::shared_ptr<Context>> Context::New(std::shared_ptr<shared::directory::Storage> st,
                                                    const IndexOptions& opts, CSchema schema) {
  return Make(std::move(st), opts, &schema);
}

base::Result<std::shared_ptr<Context>> Context::Open(std::shared_ptr<shared::directory::Storage> st,
                                                     const IndexOptions& opts) {
  return Make(std::move(st), opts, nullptr);
}

Context::~Context() {
  // A context dropped without its last Unref still releases what it holds.
  if (handle_.load()) {
    // Whatever the count was, 1 makes the next decrement reach zero, so Unref takes its releasing
    // path.
    ref_count_.store(1);
    (void)Unref();
  }
}

base::Status Context::AddDocument(Document& d) {
  NativeError err;
  // Release() gives the native document to the engine, so `d` has nothing left to free, whether or
  // not the call succeeds.
  context_add_document(handle_, d.Release(), err.ptr());
  // Runs before the error is looked at, so the cached figure is refreshed after a failed call too.
  noteWriter();
  return err.Take();
}

base::Status Context::TryAddDocument(Document& d) {
  NativeError err;
  context_try_add_document(handle_, d.Release(), err.ptr());
  noteWriter();
  return err.Take();
}

base::Status Context::UpdateDocument(Document& d) {
  NativeError err;
  context_update_document(handle_, Ptr(d.Key()), static_cast<uint32_t>(d.Key().size()), d.Release(),
                          err.ptr());
  noteWriter();
  return err.Take();
}

base::Status Context::DeleteDocument(std::string_view key) {
  NativeError err;
  context_delete_document(handle_, Ptr(key), static_cast<uint32_t>(key.size()), err.ptr());
  noteWriter();
  return err.Take();
}

// Defines an operation that takes nothing but the context, with the same order of steps as the
// document calls: call, refresh the writer's figure, report.
#define ZV_CONTEXT_CALL(Method, native) \
  base::Status Context::Method() {      \
    NativeError err;                    \
    native(handle_, err.ptr());         \
    noteWriter();                       \
    return err.Take();                  \
  }
ZV_CONTEXT_CALL(InitWriter, context_init_writer)
ZV_CONTEXT_CALL(InitReplacingWriter, context_init_replacing_writer)
ZV_CONTEXT_CALL(ResetWriter, context_reset_writer)
ZV_CONTEXT_CALL(Rollback, context_rollback)
ZV_CONTEXT_CALL(Reload, context_reload)
ZV_CONTEXT_CALL(GarbageCollect, context_garbage_collect)
#undef ZV_CONTEXT_CALL

base::Status Context::Commit(uint64_t seq) {
  NativeError err;
  context_commit(handle_, seq, err.ptr());
  noteWriter();
  return err.Take();
}

base::Result<uint64_t> Context::NumOfDocuments() {
  NativeError err;
  uint64_t n = context_num_of_documents(handle_, err.ptr());
  // The number means something just when no error was stored, so the error is checked first.
  if (auto s = err.Take(); !s) return s.error();
  return n;
}

base::Result<uint64_t> Context::CommittedSequence() {
  NativeError err;
  uint64_t n = context_committed_seq(handle_, err.ptr());
  if (auto s = err.Take(); !s) return s.error();
  return n;
}

base::Result<uint64_t> Context::Count(std::string_view query, bool library_syntax) {
  NativeError err;
  uint64_t n = context_count(handle_, Ptr(query), static_cast<uint32_t>(query.size()),
                             library_syntax ? 1 : 0, err.ptr());
  if (auto s = err.Take(); !s) return s.error();
  return n;
}

base::Status Context::Unref() {
  // fetch_sub returns the value before the decrement: from 2 the result is 1 and the context lives
  // on, from 1 it is 0 and the release follows.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return base::Ok();
  ::Context* h = handle_.exchange(nullptr);
  if (!h) return base::Ok();
  NativeError err;
  context_free(h, err.ptr());
  directory_->Close();
  // Last, so that a file callback made while context_free runs still finds its directory.
  UnregisterDirectory(directory_handle_);
  return err.Take();
}

void Context::noteWriter() {
  // After the release there is no handle to ask, and the last figure stays as it was.
  if (::Context* h = handle_.load()) {
    writer_memory_.store(context_writer_memory(h), std::memory_order_relaxed);
  }
}

int64_t Context::MemoryUsage(bool count_writer) const {
  int64_t n = directory_->MemoryUsage() + kContextMemSize;
  // What the writer holds, not its budget: a writer with a few documents buffered holds a few
  // kilobytes, and counting the whole budget (15 MB by default) for it kept a keyspace with a
  // smaller memory limit over that limit for good, evicting every other key as it was written.
  if (count_writer) n += static_cast<int64_t>(writer_memory_.load(std::memory_order_relaxed));
  return n;
}

}  // namespace kv::search
