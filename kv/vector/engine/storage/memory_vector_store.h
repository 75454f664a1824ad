// MemoryVectorStore: a VectorStore that keeps every record in memory, in 64 independently
// locked shards, so the engine can run without a host (tests, tools). The shard of a key is
// fixed by a seeded hash of its bytes.
//
// Safe for concurrent use: reads of one shard run side by side, a write excludes only its own
// shard, and no operation holds two shard locks at once. A fault while a shard is held for
// writing poisons that shard: later operations on it, and clones of the store, fault too.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "kv/vector/engine/storage/vector_store.h"
#include "kv/vector/engine/sync.h"

namespace kv::vector::engine::storage {

class MemoryVectorStore final : public VectorStore {
 public:
  static constexpr size_t kShards = 64;

  MemoryVectorStore();
  MemoryVectorStore(const MemoryVectorStore&) = delete;
  MemoryVectorStore& operator=(const MemoryVectorStore&) = delete;

  // A new store holding copies of every shard's map, taken shard by shard in order (not one
  // consistent snapshot across shards).
  std::unique_ptr<MemoryVectorStore> clone() const;

  // The shard a key lands in.
  static size_t ShardOf(ByteView key);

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

  // Runs `f` while holding the key's shard for writing; a fault thrown by `f` poisons the
  // shard. For tests of the poison rule.
  template <typename F>
  void WithShardWriteLocked(ByteView key, F&& f) {
    Shard& s = shards_[ShardOf(key)];
    PoisonWriteLock l(s.lock);
    f();
  }

 private:
  struct KeyHash {
    size_t operator()(const std::string& s) const;
  };
  struct Shard {
    mutable PoisonSharedMutex lock;
    std::unordered_map<std::string, std::string, KeyHash> map;
  };

  std::unique_ptr<std::array<Shard, kShards>> owned_;
  std::array<Shard, kShards>& shards_;
};

}  // namespace kv::vector::engine::storage
