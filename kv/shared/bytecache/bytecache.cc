/*
 * Implements the two typed caches as thin layers over Cache: each method builds the composite key
 * from its arguments and passes it on. What differs is the key and the cost function given to the
 * constructor.
 */
#include "kv/shared/bytecache/kv_cache.h"
#include "kv/shared/bytecache/page_cache.h"

namespace kv::shared::bytecache {

KvCache::KvCache(int64_t capacity)
    : c_(std::make_unique<Cache<kvKey>>(capacity, [](const kvKey& k, const std::string& v) {
        // A fixed 96 is added per record, so "ab" with 10 bytes costs 2 + 10 + 96 = 108. The
        // result must depend on key and value alone, since Cache calls it again on removal to
        // subtract the same amount.
        return static_cast<uint64_t>(k.key.size() + v.size() + 96);
      })) {}

void KvCache::DeleteOwner(uint64_t owner) {
  c_->DeleteFunc([owner](const kvKey& k) { return k.owner == owner; });
}

Bytes KvCache::Get(uint64_t owner, std::string_view key) {
  // Returns before the key is copied into a string.
  if (!c_->Enabled()) return nullptr;
  return c_->Get(kvKey{owner, std::string(key)});
}

void KvCache::Invalidate(uint64_t owner, std::string_view key) {
  if (!c_->Enabled()) return;
  c_->Delete(kvKey{owner, std::string(key)});
}

void KvCache::Put(uint64_t owner, std::string_view key, Bytes value) {
  if (!c_->Enabled()) return;
  c_->Put(kvKey{owner, std::string(key)}, std::move(value));
}

PageCache::PageCache(int64_t capacity)
    : c_(std::make_unique<Cache<pageID>>(capacity, [](const pageID&, const std::string& v) {
        // Only the page's bytes count, not the file name.
        return static_cast<uint64_t>(v.size());
      })) {}

void PageCache::Delete(uint64_t dir, std::string_view file, uint32_t count) {
  if (!c_->Enabled()) return;
  // One id serves the whole loop, so the name is copied once; count 0 removes nothing.
  pageID id{dir, std::string(file), 0};
  for (uint32_t p = 0; p < count; ++p) {
    id.page = p;
    c_->Delete(id);
  }
}

void PageCache::DeleteDir(uint64_t dir) {
  c_->DeleteFunc([dir](const pageID& p) { return p.dirID == dir; });
}

Bytes PageCache::Get(uint64_t dir, std::string_view file, uint32_t page) {
  if (!c_->Enabled()) return nullptr;
  return c_->Get(pageID{dir, std::string(file), page});
}

void PageCache::Put(uint64_t dir, std::string_view file, uint32_t page, Bytes bytes) {
  if (!c_->Enabled()) return;
  c_->Put(pageID{dir, std::string(file), page}, std::move(bytes));
}

}  // namespace kv::shared::bytecache
