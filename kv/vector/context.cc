/*
 * Wraps the native vector index in a reference-counted C++ object and turns its error texts into
 * base errors. NewContext and OpenContext register the key-value store under a handle, pass that
 * handle to the native side and tie both to one Context. The last Unref, or failing that the
 * destructor, frees the index first and releases the handle after it. The data calls in between
 * share one pattern: give the native call an empty error buffer, check it, and only then read the
 * result.
 */
#include "kv/vector/context.h"

#include <cstdlib>
#include <limits>

#include "absl/strings/str_format.h"
#include "kv/vector/engine/ffi/vector_ffi.h"
#include "kv/vector/engine/storage/kv_callbacks.h"
#include "kv/vector/handle_table.h"

namespace kv::vector {
namespace {

// An error buffer for one native call: its text, when set, becomes the call's error.
class ErrBuf {
 public:
  ErrBuf() = default;
  ~ErrBuf() { vector_err_buffer_free(text_); }
  ErrBuf(const ErrBuf&) = delete;
  ErrBuf& operator=(const ErrBuf&) = delete;
  // Use a fresh buffer for each native call: a second text written through the same one would
  // replace the only pointer to the first.
  char** out() { return &text_; }
  bool set() const { return text_ != nullptr; }
  // Copies the text, so the error outlives this buffer. Call it only when set() is true, since a
  // std::string cannot be built from a null pointer.
  base::Error error() const { return base::Error(std::string(text_)); }
  // Drops a set text (for calls whose error is ignored).
  void clear() {
    vector_err_buffer_free(text_);
    text_ = nullptr;
  }

 private:
  char* text_ = nullptr;
};

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Len32(std::string_view s) { return static_cast<uint32_t>(s.size()); }

}  // namespace

base::Status ValidateOptions(const Options& opts) {
  uint64_t max = vector_max_dimension();
  if (opts.Dimension == 0 || opts.Dimension > max) {
    return base::Error(
        absl::StrFormat("vector dimension must be between 1 and %d, got %d", max, opts.Dimension));
  }
  // kMetricDot is the highest metric value accepted.
  if (opts.Metric > kMetricDot) return base::Error(std::string(kInvalidMetricText));
  return base::Ok();
}

base::Result<std::unique_ptr<Context>> Context::NewContext(uint64_t dimension, Metric metric,
                                                           std::shared_ptr<KvStore> kv,
                                                           uint64_t write_concurrency) {
  // The store is copied into the options, not moved, because it is still needed for the
  // registration below. Validating first means a rejected call has no handle to release.
  Options opts{dimension, metric, kv, write_concurrency};
  ZV_RETURN_IF_ERROR(ValidateOptions(opts));
  uint64_t handle = RegisterKvStore(std::move(kv));
  ErrBuf err;
  VectorContext* ptr =
      vector_context_create(handle, dimension, metric, write_concurrency, err.out());
  if (err.set() || ptr == nullptr) {
    // A failed call may still hand back a context. It is freed before its store handle is
    // released, and the error from that free is dropped so that the first one is reported.
    if (ptr != nullptr) {
      ErrBuf ignored;
      vector_context_free(ptr, ignored.out());
    }
    ReleaseKvStore(handle);
    if (err.set()) return err.error();
    return base::Error("vector index could not be created");
  }
  return std::unique_ptr<Context>(new Context(ptr, handle, VectorInfo{dimension, metric}));
}

// The dimension and metric arguments are ignored: an existing index reports its own, which are
// read back below.
base::Result<std::unique_ptr<Context>> Context::OpenContext(uint64_t, Metric,
                                                            std::shared_ptr<KvStore> kv,
                                                            uint64_t write_concurrency) {
  uint64_t handle = RegisterKvStore(std::move(kv));
  ErrBuf err;
  VectorContext* ptr = vector_context_open(handle, write_concurrency, err.out());
  if (err.set() || ptr == nullptr) {
    if (ptr != nullptr) {
      ErrBuf ignored;
      vector_context_free(ptr, ignored.out());
    }
    ReleaseKvStore(handle);
    if (err.set()) return err.error();
    return base::Error("vector index could not be opened");
  }
  VectorInfo info;
  ErrBuf derr;
  info.Dimension = vector_context_dimension(ptr, derr.out());
  ErrBuf merr;
  // The metric is asked for only when the dimension was read, so at most one of the two errors is
  // set and that one is returned.
  if (!derr.set()) info.Metric = vector_context_metric(ptr, merr.out());
  if (derr.set() || merr.set()) {
    ErrBuf ignored;
    vector_context_free(ptr, ignored.out());
    ReleaseKvStore(handle);
    return derr.set() ? derr.error() : merr.error();
  }
  return std::unique_ptr<Context>(new Context(ptr, handle, info));
}

Context::~Context() {
  // An owner that forgot its reference still must not leak the native index.
  if (native() != nullptr) {
    ErrBuf ignored;
    vector_context_free(native(), ignored.out());
    ReleaseKvStore(kv_handle_);
  }
}

// Takes a reference only while the count is above zero, so a context whose last reference is gone
// cannot be revived. A failed exchange reloads n: if two threads both see 1, one makes it 2 and
// the other retries from 2 to 3. If an Unref gets to 0 first, the loop ends and the caller gets
// false.
bool Context::Ref() {
  int32_t n = ref_count_.load(std::memory_order_acquire);
  while (n > 0) {
    if (ref_count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

base::Status Context::Unref() {
  // fetch_sub returns the count before the subtraction: from 2, one is left and the index stays;
  // from 1, none is left and this caller tears it down.
  int32_t left = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left > 0) return base::Ok();
  // Swapping in null hands the pointer to one caller only, so the index is not freed twice, and
  // the destructor then finds nothing to do.
  VectorContext* ptr = ptr_.exchange(nullptr, std::memory_order_acq_rel);
  if (ptr == nullptr) return base::Ok();
  ErrBuf err;
  vector_context_free(ptr, err.out());
  ReleaseKvStore(kv_handle_);
  if (err.set()) return err.error();
  return base::Ok();
}

// Drops one reference rather than forcing the index closed: it lives on while others hold
// references. Once it is gone, further calls return ok.
base::Status Context::Free() {
  if (native() == nullptr) return base::Ok();
  return Unref();
}

// Returns 0 both for a freed index and for a failed call, so a caller cannot tell these apart from
// the number.
uint64_t Context::MemoryUsage() {
  VectorContext* p = native();
  if (p == nullptr) return 0;
  ErrBuf err;
  uint64_t n = vector_context_memory_usage(p, err.out());
  return err.set() ? 0 : n;
}

base::Result<bool> Context::Upsert(std::string_view id, std::span<const float> vector) {
  ErrBuf err;
  uint8_t r =
      vector_context_upsert(native(), U8(id), Len32(id), vector.data(), vector.size(), err.out());
  if (err.set()) return err.error();
  // True only when the native call returned 1; failures have already left through the error
  // buffer.
  return r == 1;
}

base::Result<bool> Context::Delete(std::string_view id) {
  ErrBuf err;
  uint8_t r = vector_context_delete(native(), U8(id), Len32(id), err.out());
  if (err.set()) return err.error();
  return r == 1;
}

base::Result<std::pair<std::vector<float>, bool>> Context::Get(std::string_view id) {
  // The native side writes into this buffer, so it is sized to the index's dimension before the
  // call.
  std::vector<float> out(info_.Dimension);
  ErrBuf err;
  uint8_t r = vector_context_get(native(), U8(id), Len32(id), out.data(), out.size(), err.out());
  if (err.set()) return err.error();
  // An id that is not found is a normal result, an empty vector with false, and not an error.
  if (r != 1) return std::pair<std::vector<float>, bool>({}, false);
  return std::pair<std::vector<float>, bool>(std::move(out), true);
}

base::Result<std::vector<ScoredPoint>> Context::Query(std::span<const float> vector, uint64_t top_k,
                                                      QueryProfile profile) {
  ErrBuf err;
  CQueryResult* r =
      vector_context_query(native(), vector.data(), vector.size(), top_k, profile, err.out());
  if (err.set()) {
    // A result can arrive together with an error, and it must be freed here because the releaser
    // below does not exist yet.
    if (r != nullptr) {
      ErrBuf ignored;
      vector_query_result_free(r, ignored.out());
    }
    return err.error();
  }
  if (r == nullptr) return base::Error("vector query returned no result");
  // Frees the native result on every return from here on, including the error returns inside the
  // loop.
  struct Releaser {
    CQueryResult* r;
    ~Releaser() {
      ErrBuf ignored;
      vector_query_result_free(r, ignored.out());
    }
  } release{r};
  ErrBuf lerr;
  uint32_t n = vector_query_result_hits_len(r, lerr.out());
  if (lerr.set()) return lerr.error();
  std::vector<ScoredPoint> hits;
  hits.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ErrBuf e1, e2, e3;
    const uint8_t* p = vector_query_result_hit_id_ptr(r, i, e1.out());
    if (e1.set()) return e1.error();
    uint32_t len = vector_query_result_hit_id_len(r, i, e2.out());
    if (e2.set()) return e2.error();
    float score = vector_query_result_hit_score(r, i, e3.out());
    if (e3.set()) return e3.error();
    // The id is copied because its bytes belong to the native result, which is freed on return.
    // For a length of 0 the pointer is not touched at all.
    hits.push_back(ScoredPoint{
        len == 0 ? std::string() : std::string(reinterpret_cast<const char*>(p), len), score});
  }
  return hits;
}

base::Result<uint64_t> Context::Count() {
  ErrBuf err;
  uint64_t n = vector_context_count(native(), err.out());
  if (err.set()) return err.error();
  return n;
}

base::Result<std::pair<uint64_t, uint64_t>> Context::DrainMaintenance(uint64_t budget) {
  ErrBuf err;
  uint64_t remaining = 0;
  uint64_t ran = vector_context_drain_maintenance(native(), budget, &remaining, err.out());
  if (err.set()) return err.error();
  // The work done comes first and the work still queued second.
  return std::pair<uint64_t, uint64_t>(ran, remaining);
}

base::Result<std::pair<uint64_t, uint64_t>> Context::MaintenanceCursor() {
  ErrBuf err;
  uint64_t head = 0, tail = 0;
  vector_context_maintenance_cursor(native(), &head, &tail, err.out());
  if (err.set()) return err.error();
  return std::pair<uint64_t, uint64_t>(head, tail);
}

// Passes a changed metadata record on to the native index, with the key choosing the call. Keys
// not listed return ok without a native call, so a caller may pass any key.
base::Status Context::SetMetaFieldValue(std::string_view key, std::string_view value) {
  ErrBuf err;
  VectorContext* p = native();
  if (key == "commit") {
    vector_context_apply_commit(p, U8(value), Len32(value), err.out());
  } else if (key == "root") {
    vector_context_apply_root(p, U8(value), Len32(value), err.out());
  } else if (key == "idseq") {
    vector_context_apply_id_counter(p, U8(value), Len32(value), err.out());
  } else if (key == "live") {
    vector_context_apply_live_count(p, U8(value), Len32(value), err.out());
  } else if (key == "mqueue") {
    vector_context_apply_maintenance_meta(p, U8(value), Len32(value), err.out());
  } else if (key.starts_with("tn/")) {
    // This prefix covers many records, so the key goes along with the value; the fixed keys above
    // need only the value.
    vector_context_apply_tree_link(p, U8(key), Len32(key), U8(value), Len32(value), err.out());
  } else {
    return base::Ok();
  }
  if (err.set()) return err.error();
  return base::Ok();
}

base::Status Context::DeleteMetaFieldValue(std::string_view key) {
  ErrBuf err;
  VectorContext* p = native();
  if (key == "commit") {
    // A deleted commit record is passed on as a null value of length 0 through the same call that
    // sets it. Tree records are evicted by key instead, and other keys are ignored.
    vector_context_apply_commit(p, nullptr, 0, err.out());
  } else if (key.starts_with("tq/") || key.starts_with("tn/")) {
    vector_context_evict_tree_record(p, U8(key), Len32(key), err.out());
  } else {
    return base::Ok();
  }
  if (err.set()) return err.error();
  return base::Ok();
}

}  // namespace kv::vector
