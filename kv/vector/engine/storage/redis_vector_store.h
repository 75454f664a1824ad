// RedisVectorStore: the VectorStore of an index that lives in the key-value server. Every call
// goes to the host through the vector_kv_ callbacks with the handle under which the host
// registered the index's storage; their integer statuses become outcomes and engine errors.
//
// Holds only the handle: safe for concurrent use (the host's store is).
#pragma once

#include <cstdint>

#include "kv/vector/engine/storage/vector_store.h"

namespace kv::vector::engine::storage {

inline constexpr const char* kHostReadFailedText = "key-value read failed on the host side";
inline constexpr const char* kHostBatchReadFailedText =
    "key-value batch read failed on the host side";
inline constexpr const char* kHostReadIntoFailedText =
    "key-value read failed on the host side (storage error or failed push into the destination)";

class RedisVectorStore final : public VectorStore {
 public:
  explicit RedisVectorStore(uint64_t handle) : handle_(handle) {}

  uint64_t handle() const { return handle_; }

  VectorResult<bool> read_into(ByteView key, Bytes& dest) override;
  VectorResult<ReadExactOutcome> read_exact_into(ByteView key, std::span<uint8_t> buf) override;
  VectorResult<ReadExactOutcome> read_exact_uncached_into(ByteView key,
                                                          std::span<uint8_t> buf) override;
  VectorStatus read_exact_many_uncached_into(ByteView keys, size_t key_len, size_t value_len,
                                             std::span<uint8_t> values,
                                             std::span<uint8_t> found) override;
  VectorStatus set(ByteView key, ByteView value) override;
  VectorStatus set_uncached(ByteView key, ByteView value) override;
  VectorStatus delete_key(ByteView key) override;

 private:
  uint64_t handle_;
};

}  // namespace kv::vector::engine::storage
