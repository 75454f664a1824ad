// KvCache caches small records that vector indexes store through the keyspace, keyed by an
// owner id (one per index) and the record's key. Null-safe: Clear and MemoryUsage accept a
// null pointer through the free functions below. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/hash/hash.h"
#include "concmap/hash.h"
#include "kv/shared/bytecache/cache.h"

namespace kv::shared::bytecache {

struct kvKey {
  uint64_t owner = 0;
  std::string key;
  friend bool operator==(const kvKey& a, const kvKey& b) {
    return a.owner == b.owner && a.key == b.key;
  }
  template <typename H>
  friend H AbslHashValue(H h, const kvKey& k) {
    return H::combine(std::move(h), k.owner, k.key);
  }
  friend uint64_t HashWithSeed(const kvKey& k, uint64_t seed) {
    return concmap::HashBytes(k.key.data(), k.key.size(), concmap::HashUint64(k.owner, seed));
  }
};

class KvCache {
 public:
  explicit KvCache(int64_t capacity);
  void Clear() { c_->Clear(); }
  void DeleteOwner(uint64_t owner);
  Bytes Get(uint64_t owner, std::string_view key);
  void Invalidate(uint64_t owner, std::string_view key);
  int64_t MemoryUsage() const { return c_->MemoryUsage(); }
  uint64_t NewOwnerID() { return c_->NewOwnerID(); }
  void Put(uint64_t owner, std::string_view key, Bytes value);
  bool Enabled() const { return c_->Enabled(); }

 private:
  std::unique_ptr<Cache<kvKey>> c_;
};

inline std::shared_ptr<KvCache> NewKvCache(int64_t capacity) {
  return std::make_shared<KvCache>(capacity);
}
inline void Clear(KvCache* c) {
  if (c) c->Clear();
}
inline int64_t MemoryUsage(const KvCache* c) { return c ? c->MemoryUsage() : 0; }

}  // namespace kv::shared::bytecache
