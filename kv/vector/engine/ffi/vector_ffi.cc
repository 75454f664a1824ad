/*
 * Exposes the vector index to callers through C functions. Calls that can fail run their body
 * inside a guard, which turns a returned error or a thrown exception into a fallback value and a
 * text in *err, so that neither crosses the C boundary. Contexts and query results are handed out
 * as owning pointers, and each must go back to its own free function. Bytes and floats come in as
 * pointer and length and are passed on as views, without a copy made here.
 */
#include "kv/vector/engine/ffi/vector_ffi.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kv/vector/engine/error.h"
#include "kv/vector/engine/spann/index/vector_context.h"
#include "kv/vector/engine/storage/kv_callbacks.h"
#include "kv/vector/engine/storage/redis_vector_store.h"

namespace ve = kv::vector::engine;
using ve::spann::index::ScoredExternal;

// The C handle, a global type distinct from the engine's class of the same name, which it owns.
struct VectorContext {
  std::unique_ptr<ve::spann::index::VectorContext> impl;
};

// Owns the hits of one query; id pointers given to the caller point into this vector.
struct CQueryResult {
  std::vector<ScoredExternal> hits;
};

namespace {

// Marks texts that come from an exception, so a caller can tell them from ordinary errors.
constexpr const char* kFaultPrefix = "vector engine: unrecoverable internal fault: ";

// Allocates with malloc, so the text must be released with free, not delete. If err is null or the
// allocation fails, no text is delivered and the caller has only the fallback value.
void SetError(char** err, const std::string& text) {
  if (err == nullptr) return;
  // Texts hold no zero byte; one that did would be cut at it, never left empty.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  *err = out;
}

// Runs `body` (returning a VectorResult<T>) and turns an error or a fault into a text and
// `failure`.
template <typename T, typename F>
T Guard(char** err, T failure, F&& body) {
  // *err is written only on failure, so a caller that tests it must set it to null beforehand.
  // This matters where the fallback is also a valid result, such as 0 from a count.
  try {
    auto r = body();
    if (r.ok()) return std::move(r).value();
    SetError(err, r.error().ToString());
  } catch (const std::exception& e) {
    SetError(err, std::string(kFaultPrefix) + e.what());
  } catch (...) {
    SetError(err, std::string(kFaultPrefix) + "unknown panic payload");
  }
  return failure;
}

// For functions with no return value: the text in *err is the only sign of failure.
template <typename F>
void GuardVoid(char** err, F&& body) {
  try {
    ve::VectorStatus s = body();
    if (!s.ok()) SetError(err, s.error().ToString());
  } catch (const std::exception& e) {
    SetError(err, std::string(kFaultPrefix) + e.what());
  } catch (...) {
    SetError(err, std::string(kFaultPrefix) + "unknown panic payload");
  }
}

// A zero length drops the pointer, so whatever the caller passes with it, the view is simply
// empty.
ve::ByteView View(const uint8_t* p, uint64_t n) { return ve::ByteView(n ? p : nullptr, n); }

}  // namespace

extern "C" {

uint64_t vector_max_dimension() { return ve::kMaxDimension; }

VectorContext* vector_context_create(uint64_t kv_handle, uint64_t dimension, uint8_t metric,
                                     uint64_t write_concurrency, char** err) {
  return Guard<VectorContext*>(err, nullptr, [&]() -> ve::VectorResult<VectorContext*> {
    std::optional<ve::Metric> m = ve::MetricFromCode(metric);
    // The text reaches the caller with that kind's prefix: "vector store I/O error: invalid
    // metric".
    if (!m) return ve::VectorError::StoreIo("invalid metric");
    auto store = std::make_shared<ve::storage::RedisVectorStore>(kv_handle);
    ZV_VEC_ASSIGN(auto impl,
                  ve::spann::index::VectorContext::create(store, dimension, *m, write_concurrency));
    return new VectorContext{std::move(impl)};
  });
}

// Takes no dimension or metric, unlike create; both can be read back through the getters below.
VectorContext* vector_context_open(uint64_t kv_handle, uint64_t write_concurrency, char** err) {
  return Guard<VectorContext*>(err, nullptr, [&]() -> ve::VectorResult<VectorContext*> {
    auto store = std::make_shared<ve::storage::RedisVectorStore>(kv_handle);
    ZV_VEC_ASSIGN(auto impl, ve::spann::index::VectorContext::open(store, write_concurrency));
    return new VectorContext{std::move(impl)};
  });
}

void vector_context_free(VectorContext* ctx, char** err) {
  GuardVoid(err, [&]() -> ve::VectorStatus {
    // Deleting null does nothing. Afterwards no other call may use the handle.
    delete ctx;
    return {};
  });
}

// Returns 1 for a new id and 0 for one that was already there; 0 is also the failure value, so
// *err has to be checked.
uint8_t vector_context_upsert(VectorContext* ctx, const uint8_t* id, uint32_t id_len,
                              const float* values, uint64_t count, char** err) {
  return Guard<uint8_t>(err, 0, [&]() -> ve::VectorResult<uint8_t> {
    ZV_VEC_ASSIGN(bool is_new,
                  ctx->impl->upsert(View(id, id_len), std::span<const float>(values, count)));
    return is_new ? 1 : 0;
  });
}

uint8_t vector_context_delete(VectorContext* ctx, const uint8_t* id, uint32_t id_len, char** err) {
  return Guard<uint8_t>(err, 0, [&]() -> ve::VectorResult<uint8_t> {
    ZV_VEC_ASSIGN(bool was, ctx->impl->remove(View(id, id_len)));
    return was ? 1 : 0;
  });
}

uint8_t vector_context_get(VectorContext* ctx, const uint8_t* id, uint32_t id_len, float* out,
                           uint64_t out_count, char** err) {
  return Guard<uint8_t>(err, 0, [&]() -> ve::VectorResult<uint8_t> {
    // Read into scratch first: an absent id leaves the caller's output untouched.
    std::vector<float> tmp(out_count);
    ZV_VEC_ASSIGN(bool found, ctx->impl->get(View(id, id_len), tmp));
    if (!found) return uint8_t{0};
    // Four bytes per float. With a count of 0 the copy is skipped, so out may then be null.
    if (out_count) std::memcpy(out, tmp.data(), 4 * out_count);
    return uint8_t{1};
  });
}

CQueryResult* vector_context_query(VectorContext* ctx, const float* values, uint64_t count,
                                   uint64_t top_k, uint8_t profile, char** err) {
  return Guard<CQueryResult*>(err, nullptr, [&]() -> ve::VectorResult<CQueryResult*> {
    std::optional<ve::spann::QueryParams> params = ve::spann::ProfileParamsFromCode(profile);
    // The error keeps only a view of its text, so this has to be a literal or another static
    // string.
    if (!params) return ve::VectorError::InvalidConfig("unknown query profile");
    ZV_VEC_ASSIGN(auto hits,
                  ctx->impl->query(std::span<const float>(values, count), top_k, *params));
    // The hits move into the handle, which the caller owns until vector_query_result_free.
    return new CQueryResult{std::move(hits)};
  });
}

// Runs without a guard and never sets an error; r must not be null.
uint32_t vector_query_result_hits_len(const CQueryResult* r, char** /*err*/) {
  return static_cast<uint32_t>(r->hits.size());
}

// The pointer stays valid until the result is freed. The bytes have no terminator, so read them
// with the length from vector_query_result_hit_id_len.
const uint8_t* vector_query_result_hit_id_ptr(const CQueryResult* r, uint32_t i, char** err) {
  static const uint8_t kEmpty = 0;
  return Guard<const uint8_t*>(err, nullptr, [&]() -> ve::VectorResult<const uint8_t*> {
    if (i >= r->hits.size()) return ve::VectorError::StoreIo("query hit index out of range");
    const ve::Bytes& id = r->hits[i].id;
    // An empty vector's data() may be null, which here means failure, so an empty id gets the
    // address of a static byte instead.
    return id.empty() ? &kEmpty : id.data();
  });
}

uint32_t vector_query_result_hit_id_len(const CQueryResult* r, uint32_t i, char** err) {
  return Guard<uint32_t>(err, 0, [&]() -> ve::VectorResult<uint32_t> {
    // Valid indexes run from 0 to the hit count minus 1; on an empty result even 0 is refused.
    if (i >= r->hits.size()) return ve::VectorError::StoreIo("query hit index out of range");
    return static_cast<uint32_t>(r->hits[i].id.size());
  });
}

float vector_query_result_hit_score(const CQueryResult* r, uint32_t i, char** err) {
  return Guard<float>(err, 0.0f, [&]() -> ve::VectorResult<float> {
    if (i >= r->hits.size()) return ve::VectorError::StoreIo("query hit score out of range");
    return r->hits[i].score;
  });
}

void vector_query_result_free(CQueryResult* r, char** /*err*/) { delete r; }

// An exception from this or the next getters gives 0 and a text.
uint64_t vector_context_count(VectorContext* ctx, char** err) {
  return Guard<uint64_t>(err, 0,
                         [&]() -> ve::VectorResult<uint64_t> { return ctx->impl->count(); });
}

uint64_t vector_context_dimension(VectorContext* ctx, char** err) {
  return Guard<uint64_t>(err, 0,
                         [&]() -> ve::VectorResult<uint64_t> { return ctx->impl->dimension(); });
}

uint8_t vector_context_metric(VectorContext* ctx, char** err) {
  return Guard<uint8_t>(
      err, 0, [&]() -> ve::VectorResult<uint8_t> { return ve::MetricCode(ctx->impl->metric()); });
}

uint64_t vector_context_memory_usage(VectorContext* ctx, char** err) {
  return Guard<uint64_t>(err, 0,
                         [&]() -> ve::VectorResult<uint64_t> { return ctx->impl->memory_usage(); });
}

uint64_t vector_context_drain_maintenance(VectorContext* ctx, uint64_t budget, uint64_t* remaining,
                                          char** err) {
  return Guard<uint64_t>(err, 0, [&]() -> ve::VectorResult<uint64_t> {
    ZV_VEC_ASSIGN(auto r, ctx->impl->drain_maintenance(budget));
    // The second number goes out through remaining, which may be null; on failure it is left
    // unwritten.
    if (remaining) *remaining = r.second;
    return r.first;
  });
}

void vector_context_maintenance_cursor(VectorContext* ctx, uint64_t* head, uint64_t* tail,
                                       char** err) {
  GuardVoid(err, [&]() -> ve::VectorStatus {
    // Both values are fetched before either output is written, so a fault leaves head and tail
    // untouched.
    auto [h, t] = ctx->impl->maintenance_cursor();
    if (head) *head = h;
    if (tail) *tail = t;
    return {};
  });
}

void vector_context_apply_commit(VectorContext* ctx, const uint8_t* value, uint32_t len,
                                 char** err) {
  GuardVoid(err, [&]() -> ve::VectorStatus {
    // A null value means no record and is passed as nullopt, while a non-null value of length 0 is
    // passed as an empty view.
    if (value == nullptr) return ctx->impl->apply_commit(std::nullopt);
    return ctx->impl->apply_commit(View(value, len));
  });
}

void vector_context_apply_root(VectorContext* ctx, const uint8_t* value, uint32_t len, char** err) {
  // The engine's status is returned from the lambda as it is, so its error text reaches *err; the
  // next three functions do the same.
  GuardVoid(err, [&] { return ctx->impl->apply_root(View(value, len)); });
}

void vector_context_apply_id_counter(VectorContext* ctx, const uint8_t* value, uint32_t len,
                                     char** err) {
  GuardVoid(err, [&] { return ctx->impl->apply_id_counter(View(value, len)); });
}

void vector_context_apply_live_count(VectorContext* ctx, const uint8_t* value, uint32_t len,
                                     char** err) {
  GuardVoid(err, [&] { return ctx->impl->apply_live_count(View(value, len)); });
}

void vector_context_apply_maintenance_meta(VectorContext* ctx, const uint8_t* value, uint32_t len,
                                           char** err) {
  GuardVoid(err, [&] { return ctx->impl->apply_maintenance_meta(View(value, len)); });
}

void vector_context_apply_tree_link(VectorContext* ctx, const uint8_t* key, uint32_t key_len,
                                    const uint8_t* value, uint32_t value_len, char** err) {
  GuardVoid(err, [&] {
    // Here a null value and a value of length 0 both arrive as an empty view. Testing the pointer
    // first keeps a null with a nonzero length from becoming a view.
    return ctx->impl->apply_tree_link(View(key, key_len),
                                      value ? View(value, value_len) : ve::ByteView());
  });
}

void vector_context_evict_tree_record(VectorContext* ctx, const uint8_t* key, uint32_t key_len,
                                      char** err) {
  // The body reports success, so only an exception can set *err.
  GuardVoid(err, [&]() -> ve::VectorStatus {
    ctx->impl->evict_tree_record(View(key, key_len));
    return {};
  });
}

}  // extern "C"
