/*
 * Keeps key-value pairs in memory, spread over shards that each have their own map and lock. A
 * call hashes the key to pick its shard, takes that shard's lock for reading or writing, and works
 * on the map with the key copied into a string. Calls on different shards do not block each other,
 * and no method holds two shard locks at once. Values are copied in and out, so callers never hold
 * a pointer into a map.
 */
#include "kv/vector/engine/storage/memory_vector_store.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace kv::vector::engine::storage {
namespace {

// Two seeds keep the shard choice apart from the hash used inside a map. With one shared seed, all
// keys in a shard would have the same top six hash bits.
constexpr uint64_t kShardSeed = 0x5a17c0de0f5e7a11ull;
constexpr uint64_t kMapSeed = 0x3c6ef372fe94f82bull;

std::string ToKey(ByteView key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

size_t MemoryVectorStore::KeyHash::operator()(const std::string& s) const {
  return static_cast<size_t>(XXH3_64bits_withSeed(s.data(), s.size(), kMapSeed));
}

// The reference is bound to the array that the store itself owns, so the owner has to be
// initialised before it.
MemoryVectorStore::MemoryVectorStore()
    : owned_(std::make_unique<std::array<Shard, kShards>>()), shards_(*owned_) {}

size_t MemoryVectorStore::ShardOf(ByteView key) {
  // Shifting a 64-bit hash right by 58 leaves the top six bits, a value from 0 to 63, so the array
  // needs at least 64 shards.
  return static_cast<size_t>(XXH3_64bits_withSeed(key.data(), key.size(), kShardSeed) >> 58);
}

std::unique_ptr<MemoryVectorStore> MemoryVectorStore::clone() const {
  auto out = std::make_unique<MemoryVectorStore>();
  for (size_t i = 0; i < kShards; ++i) {
    // Locks one source shard at a time, so the copy is exact per shard, but writes made meanwhile
    // may show in a later shard and not in an earlier one. The new store needs no lock, as no
    // other thread can see it yet.
    PoisonReadLock l(shards_[i].lock);
    out->shards_[i].map = shards_[i].map;
  }
  return out;
}

VectorResult<bool> MemoryVectorStore::read_into(ByteView key, Bytes& dest) {
  Shard& s = shards_[ShardOf(key)];
  PoisonReadLock l(s.lock);
  auto it = s.map.find(ToKey(key));
  if (it == s.map.end()) return false;
  // Appends after whatever `dest` already holds; a missing key leaves it unchanged.
  dest.insert(dest.end(), it->second.begin(), it->second.end());
  return true;
}

VectorResult<ReadExactOutcome> MemoryVectorStore::read_exact_into(ByteView key,
                                                                  std::span<uint8_t> buf) {
  Shard& s = shards_[ShardOf(key)];
  PoisonReadLock l(s.lock);
  auto it = s.map.find(ToKey(key));
  if (it == s.map.end()) return ReadExactOutcome::Missing();
  // Checked before copying, so a value that is too long leaves the buffer untouched instead of
  // partly filled.
  if (it->second.size() > buf.size()) return ReadExactOutcome::TooLarge();
  if (!it->second.empty()) std::memcpy(buf.data(), it->second.data(), it->second.size());
  return ReadExactOutcome::Found(it->second.size());
}

VectorResult<ReadExactOutcome> MemoryVectorStore::read_exact_uncached_into(ByteView key,
                                                                           std::span<uint8_t> buf) {
  // There is no cache here, so the uncached calls share the ordinary path.
  return read_exact_into(key, buf);
}

// Keys lie end to end, and key i owns found[i] and the value_len bytes from i * value_len: with a
// length of 16, key 2 writes from byte 32. A value slot is written only for a stored value of
// exactly that length; otherwise only the status byte changes. Each key takes its own lock, so the
// batch is not one snapshot.
VectorStatus MemoryVectorStore::read_exact_many_uncached_into(ByteView keys, size_t key_len,
                                                              size_t value_len,
                                                              std::span<uint8_t> values,
                                                              std::span<uint8_t> found) {
  // Guards the division that follows.
  ZV_VEC_CHECK(key_len > 0, "batch read with a key length of zero");
  size_t count = keys.size() / key_len;
  ZV_VEC_CHECK(found.size() >= count && values.size() >= count * value_len,
               "batch read buffers are shorter than the key count");
  for (size_t i = 0; i < count; ++i) {
    ByteView key = keys.subspan(i * key_len, key_len);
    Shard& s = shards_[ShardOf(key)];
    PoisonReadLock l(s.lock);
    auto it = s.map.find(ToKey(key));
    if (it == s.map.end()) {
      found[i] = kBatchAbsent;
    } else if (it->second.size() != value_len) {
      found[i] = kBatchOtherLength;
    } else {
      if (value_len > 0) std::memcpy(values.data() + i * value_len, it->second.data(), value_len);
      found[i] = kBatchFound;
    }
  }
  return {};
}

VectorStatus MemoryVectorStore::set(ByteView key, ByteView value) {
  // Both strings are built before the lock is taken, so copying a large value does not hold up
  // other users of the shard.
  std::string k = ToKey(key);
  std::string v(reinterpret_cast<const char*>(value.data()), value.size());
  Shard& s = shards_[ShardOf(key)];
  PoisonWriteLock l(s.lock);
  s.map.insert_or_assign(std::move(k), std::move(v));
  return {};
}

VectorStatus MemoryVectorStore::set_uncached(ByteView key, ByteView value) {
  return set(key, value);
}

VectorStatus MemoryVectorStore::delete_key(ByteView key) {
  Shard& s = shards_[ShardOf(key)];
  PoisonWriteLock l(s.lock);
  // Erasing an absent key does nothing and still reports success.
  s.map.erase(ToKey(key));
  return {};
}

}  // namespace kv::vector::engine::storage
