// The per-vector records of an index and the engine operations on them, one record at a time:
// forward and reverse id maps ("x/", "i/"), vector records ("v/", uncached), location records
// ("l/"), the internal id counter ("idseq", ids reserved in blocks of 1024) and the live count
// ("live"). A vector is visible exactly while its "i/" record exists.
//
// Thread-safe: the id state and the live count sit under their own leaf locks; everything
// else goes straight to the store, which is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/id.h"
#include "kv/vector/engine/storage/vector_store.h"
#include "kv/vector/engine/sync.h"

namespace kv::vector::engine::spann::index {

inline constexpr uint64_t kIdBlock = 1024;
// Most ids in one batched read of vector records.
inline constexpr size_t kMaxBatchRead = 128;

// Posting ids as 8 little-endian bytes each, no count.
Bytes encode_pids(std::span<const uint64_t> pids);
// Every complete group of 8 bytes is one id; a short trailing group is ignored.
std::vector<uint64_t> decode_pids(ByteView bytes);

// Reads a u64 record that must be exactly 8 bytes; absent gives none.
VectorResult<std::optional<uint64_t>> read_u64_record(storage::VectorStore& store, ByteView key,
                                                      const char* wrong_length_text);

// The maintenance queue bounds of an "mqueue" value: exactly 16 bytes, 1 <= head <= tail.
struct QueueBounds {
  uint64_t head;
  uint64_t tail;
};
VectorResult<QueueBounds> decode_queue_bounds(ByteView value);

class VectorRecords {
 public:
  // Reads "idseq" (absent: ids start at 1). `live_count` is the count read from "live".
  static VectorResult<std::unique_ptr<VectorRecords>> open(storage::VectorStore& store,
                                                           uint64_t dimension, uint64_t live_count);
  // Reads "live": absent gives 0.
  static VectorResult<uint64_t> read_live_count(storage::VectorStore& store);

  VectorRecords(const VectorRecords&) = delete;
  VectorRecords& operator=(const VectorRecords&) = delete;

  uint64_t dimension() const { return dimension_; }

  VectorResult<VectorId> allocate_id();
  VectorResult<std::optional<VectorId>> lookup_external_id(ByteView external_id);
  // Writes "l/", "x/" and last "i/" (counting a new vector in "live"); stops at the first
  // failed write.
  VectorStatus publish_vector(ByteView external_id, VectorId id,
                              std::span<const uint64_t> posting_ids, bool is_new);
  // Writes the vector record (uncached).
  VectorStatus write_vector(VectorId id, std::span<const float> v);
  // REQUIRES nothing of dest's size: a size other than the dimension is DimensionMismatch.
  VectorResult<bool> read_vector(ByteView external_id, std::span<float> dest);
  // Resizes dest to n floats and fills it from exactly 4n bytes; absent gives false.
  VectorResult<bool> read_f32_record(ByteView key, size_t n, std::vector<float>& dest);
  // One batched uncached read of at most 128 vector records.
  VectorStatus read_vectors_uncached(std::span<const VectorId> ids, std::vector<float>& values,
                                     std::vector<uint8_t>& found);
  VectorResult<std::vector<uint64_t>> load_locations(VectorId id);
  // Deletes "i/" + id; when `leaving`, under the live lock with the live count lowered (never
  // below 0) and "live" rewritten.
  VectorStatus remove_mapping(VectorId id, bool leaving);
  // Deletes "x/" + external id, "l/" + id and "v/" + id, in this order.
  VectorStatus delete_vector_records(ByteView external_id, VectorId id);

  uint64_t count() const;
  uint64_t next_id() const;
  uint64_t reserved_id_limit() const;

  // Host notices of replaced records; a refused notice changes nothing.
  VectorStatus apply_id_counter(ByteView value);
  VectorStatus apply_live_count(ByteView value);

 private:
  VectorRecords(storage::VectorStore& store, uint64_t dimension, uint64_t next, uint64_t live)
      : store_(store),
        dimension_(dimension),
        next_id_(next),
        reserved_id_limit_(next),
        live_(live) {}

  storage::VectorStore& store_;
  const uint64_t dimension_;
  mutable PoisonMutex id_mu_;
  uint64_t next_id_;
  uint64_t reserved_id_limit_;
  mutable PoisonMutex live_mu_;
  uint64_t live_;
};

}  // namespace kv::vector::engine::spann::index
