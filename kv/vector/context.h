// Context is the host's reference-counted handle of one open native vector index. It turns the
// engine's flat functions into methods with error values (engine texts pass through unchanged)
// and registers the index's KvStore in the handle table for the engine's callbacks.
//
// A Context starts with one reference, held by its owner (the keyspace value). Every operation
// that may outlive its caller's key lock takes one more with Ref and gives it back with Unref;
// the holder whose Unref brings the count to zero frees the native index and releases the
// handle. Once zero, the count never rises again (Ref refuses).
//
// Thread safety: methods may be called from several threads at once while a reference is held;
// the native index locks internally.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kv/vector/kv_store.h"

struct VectorContext;

namespace kv::vector {

// Metric codes of the engine: 0 cosine, 1 Euclidean, 2 dot product.
using Metric = uint8_t;
inline constexpr Metric kMetricCosine = 0;
inline constexpr Metric kMetricEuclidean = 1;
inline constexpr Metric kMetricDot = 2;

// Query effort profiles: 0 balanced, 1 fast, 2 precise.
using QueryProfile = uint8_t;
inline constexpr QueryProfile kProfileBalanced = 0;
inline constexpr QueryProfile kProfileFast = 1;
inline constexpr QueryProfile kProfilePrecise = 2;

struct VectorInfo {
  uint64_t Dimension = 0;
  vector::Metric Metric = 0;
};

struct Options {
  uint64_t Dimension = 0;
  vector::Metric Metric = 0;
  std::shared_ptr<KvStore> Kv;
  uint64_t WriteConcurrency = 0;
};

struct ScoredPoint {
  std::string Id;
  float Score = 0;
};

inline constexpr std::string_view kInvalidMetricText = "invalid metric";

// Checks the dimension (1 to the engine's maximum) and the metric code.
base::Status ValidateOptions(const Options& opts);

class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Creates a new native index over `kv` (which receives its first records).
  static base::Result<std::unique_ptr<Context>> NewContext(uint64_t dimension, Metric metric,
                                                           std::shared_ptr<KvStore> kv,
                                                           uint64_t write_concurrency);
  // Opens an index from the records in `kv`; dimension and metric are read back.
  static base::Result<std::unique_ptr<Context>> OpenContext(uint64_t dimension, Metric metric,
                                                            std::shared_ptr<KvStore> kv,
                                                            uint64_t write_concurrency);

  // Takes a reference while the count is positive.
  bool Ref();
  // Gives one back; the last frees the native index.
  base::Status Unref();
  // Unref, but only while the native index is still open.
  base::Status Free();
  int32_t RefCount() const { return ref_count_.load(std::memory_order_acquire); }
  bool IsOpen() const { return ptr_.load(std::memory_order_acquire) != nullptr; }

  // REQUIRES for the operations below: a reference is held (by the caller or its owner).
  uint64_t MemoryUsage();
  base::Result<bool> Upsert(std::string_view id, std::span<const float> vector);
  base::Result<bool> Delete(std::string_view id);
  // (vector, found).
  base::Result<std::pair<std::vector<float>, bool>> Get(std::string_view id);
  base::Result<std::vector<ScoredPoint>> Query(std::span<const float> vector, uint64_t top_k,
                                               QueryProfile profile);
  base::Result<uint64_t> Count();
  // (jobs run, jobs still queued).
  base::Result<std::pair<uint64_t, uint64_t>> DrainMaintenance(uint64_t budget);
  // (queue head, queue tail).
  base::Result<std::pair<uint64_t, uint64_t>> MaintenanceCursor();
  // Tells the native index that one of its records changed outside its own writes; keys the
  // index keeps nothing in memory for are ignored.
  base::Status SetMetaFieldValue(std::string_view key, std::string_view value);
  base::Status DeleteMetaFieldValue(std::string_view key);
  VectorInfo Info() const { return info_; }

 private:
  Context(VectorContext* ptr, uint64_t handle, VectorInfo info)
      : ptr_(ptr), kv_handle_(handle), info_(info) {}
  VectorContext* native() const { return ptr_.load(std::memory_order_acquire); }

  std::atomic<VectorContext*> ptr_;
  uint64_t kv_handle_;
  VectorInfo info_;
  std::atomic<int32_t> ref_count_{1};
};

}  // namespace kv::vector
