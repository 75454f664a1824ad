#include "kv/store/vector_entry.h"

#include <cstdio>
#include <cstdlib>

#include "kv/store/redis_db.h"
#include "kv/store/vector_store.h"

namespace kv::store {

VectorEntry::~VectorEntry() {
  // A value that never entered the keyspace (or was never freed) still stops its loop before
  // the native index goes; the Context frees the index when it is destroyed.
  maintenance.stop();
}

// COPY refuses vector keys before it duplicates anything, so reaching this is a programming
// error: it ends the process rather than share one native index between two keys.
std::shared_ptr<Entry> VectorEntry::Duplicate() const {
  std::fprintf(stderr, "a vector index value is never duplicated: COPY refuses vector keys\n");
  std::abort();
}

int64_t VectorEntry::calculateMemoryCost() const {
  int64_t n =
      static_cast<int64_t>(sizeof(VectorEntry) + sizeof(vectorKV) + sizeof(vector::Context));
  if (context) n += static_cast<int64_t>(context->MemoryUsage());
  if (kv) n += kv->overlayBytes();
  return n;
}

void VectorEntry::Free() {
  if (kv) {
    kv->close();
    // A slice the stop waits for may be waiting for room in the persistence queue behind the
    // steps this thread has numbered: those join it first.
    if (maintenance.state() == vectorMaintenance::kRunning) kv->persistence().JoinNumbered();
  }
  maintenance.stop();
  // The value's own reference is given back once, however often the keyspace frees it.
  if (context && !freed_.exchange(true)) (void)context->Free();
}

base::Status VectorEntry::applyFieldUpdate(const shared::record::Field& update, const Config&) {
  if (!update.field) return base::Error(std::string(kUnexpectedVectorField));
  if (kv) {
    std::optional<std::string_view> v;
    if (update.value) v = *update.value;
    kv->applyFieldUpdate(*update.field, v, update.seq);
  }
  base::Status st;
  if (context && context->IsOpen()) {
    st = update.value ? context->SetMetaFieldValue(*update.field, *update.value)
                      : context->DeleteMetaFieldValue(*update.field);
  }
  cost.store(calculateMemoryCost(), std::memory_order_release);
  return st;
}

base::Status VectorEntry::finalizeRestore(VectorStore& store, const std::string& name) {
  RedisDB& db = store.db();
  auto kvs = std::make_shared<vectorKV>(VectorStorageKey(name), db.persistence(), db.view(),
                                        db.getKvCache());
  auto ctx = vector::Context::OpenContext(
      0, 0, kvs, static_cast<uint64_t>(db.config()->VectorWriteConcurrency));
  if (!ctx.ok()) {
    kvs->close();
    return ctx.error();
  }
  context = std::move(*ctx);
  kv = std::move(kvs);
  maintenance.init(db.uid(), name, context.get(), kv.get());
  cost.store(calculateMemoryCost(), std::memory_order_release);
  return base::Ok();
}

void RegisterVectorEntryKind() {
  RegisterEntryFactory(EntryKind::kVector, [] { return std::make_shared<VectorEntry>(); });
}

}  // namespace kv::store
