// PageCache caches pages of the files that search indexes keep in their in-memory directories,
// keyed by directory id, file name and page number. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/hash/hash.h"
#include "concmap/hash.h"
#include "kv/shared/bytecache/cache.h"

namespace kv::shared::bytecache {

struct pageID {
  uint64_t dirID = 0;
  std::string fileName;
  uint32_t page = 0;
  friend bool operator==(const pageID& a, const pageID& b) {
    return a.dirID == b.dirID && a.page == b.page && a.fileName == b.fileName;
  }
  template <typename H>
  friend H AbslHashValue(H h, const pageID& p) {
    return H::combine(std::move(h), p.dirID, p.fileName, p.page);
  }
  friend uint64_t HashWithSeed(const pageID& p, uint64_t seed) {
    uint64_t s = concmap::HashUint64(p.dirID ^ (uint64_t{p.page} << 40), seed);
    return concmap::HashBytes(p.fileName.data(), p.fileName.size(), s);
  }
};

class PageCache {
 public:
  explicit PageCache(int64_t capacity);
  void Clear() { c_->Clear(); }
  // Removes pages 0 to count - 1 of one file.
  void Delete(uint64_t dir, std::string_view file, uint32_t count);
  void DeleteDir(uint64_t dir);
  Bytes Get(uint64_t dir, std::string_view file, uint32_t page);
  int64_t MemoryUsage() const { return c_->MemoryUsage(); }
  uint64_t NewDirID() { return c_->NewOwnerID(); }
  void Put(uint64_t dir, std::string_view file, uint32_t page, Bytes bytes);
  bool Enabled() const { return c_->Enabled(); }

 private:
  std::unique_ptr<Cache<pageID>> c_;
};

inline std::shared_ptr<PageCache> NewPageCache(int64_t capacity) {
  return std::make_shared<PageCache>(capacity);
}
inline void Clear(PageCache* c) {
  if (c) c->Clear();
}
inline int64_t MemoryUsage(const PageCache* c) { return c ? c->MemoryUsage() : 0; }

}  // namespace kv::shared::bytecache
