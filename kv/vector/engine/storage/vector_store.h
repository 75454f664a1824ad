// VectorStore: the record store through which all engine code reads and writes its records
// (byte-string keys and values). Implementations must be safe for concurrent use from any
// number of threads: the engine calls one store from every thread that is inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/error.h"

namespace kv::vector::engine::storage {

// The result of an exact read into a caller's buffer.
struct ReadExactOutcome {
  enum class Kind : uint8_t { kMissing, kFound, kTooLarge };
  Kind kind = Kind::kMissing;
  uint64_t length = 0;  // bytes at the front of the buffer, for kFound

  static ReadExactOutcome Missing() { return {Kind::kMissing, 0}; }
  static ReadExactOutcome Found(uint64_t n) { return {Kind::kFound, n}; }
  static ReadExactOutcome TooLarge() { return {Kind::kTooLarge, 0}; }
  bool found() const { return kind == Kind::kFound; }
  bool operator==(const ReadExactOutcome&) const = default;
};

// Per-key flags of a batched exact read.
inline constexpr uint8_t kBatchAbsent = 0;
inline constexpr uint8_t kBatchFound = 1;
inline constexpr uint8_t kBatchOtherLength = 2;

class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Appends the record's bytes to `dest` when it exists; reports whether it does.
  virtual VectorResult<bool> read_into(ByteView key, Bytes& dest) = 0;
  virtual VectorResult<ReadExactOutcome> read_exact_into(ByteView key, std::span<uint8_t> buf) = 0;
  // As read_exact_into, bypassing the host's byte cache.
  virtual VectorResult<ReadExactOutcome> read_exact_uncached_into(ByteView key,
                                                                  std::span<uint8_t> buf) = 0;
  // `keys` holds count keys of key_len bytes back to back; `values` count x value_len bytes;
  // `found` count bytes: kBatchAbsent, kBatchFound (value copied to slot i) or
  // kBatchOtherLength. REQUIRES: key_len > 0.
  virtual VectorStatus read_exact_many_uncached_into(ByteView keys, size_t key_len,
                                                     size_t value_len, std::span<uint8_t> values,
                                                     std::span<uint8_t> found) = 0;
  virtual VectorStatus set(ByteView key, ByteView value) = 0;
  // Writes a record that the host keeps out of its byte cache.
  virtual VectorStatus set_uncached(ByteView key, ByteView value) = 0;
  virtual VectorStatus delete_key(ByteView key) = 0;
};

}  // namespace kv::vector::engine::storage
