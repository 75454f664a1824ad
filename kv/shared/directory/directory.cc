/*
 * Maps reads and writes at byte offsets onto numbered pages held in three places: the shared page
 * cache, the pinned pages and the storage. A write takes the exclusive lock, settles pins whose
 * sequence has arrived, then sends each new page to the storage, passes the answer through track
 * and puts the page into the cache. Reads go through GetPage, which tries the three places in that
 * order. The writeSeq kept per file links both paths: it tells a reader how far the storage must
 * have persisted before a page is fetched.
 */
#include "kv/shared/directory/directory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kv::shared::directory {

// Rounds up, so a partial last page counts: 8192 bytes give 1 page and 10000 give (10000 + 8191) /
// 8192 = 2. The marker is tested first because adding to it would wrap around.
uint32_t PageCount(uint64_t size) {
  if (size == 0) return 0;
  if (size == kAtomicMarker) return 1;
  return static_cast<uint32_t>((size + kPageSize - 1) / kPageSize);
}

Directory::Directory(std::shared_ptr<Storage> storage, const DirectoryBuilder* builder,
                     std::shared_ptr<bytecache::PageCache> cache)
    : storage_(std::move(storage)), cache_(std::move(cache)) {
  if (!cache_) cache_ = bytecache::NewPageCache(kDefaultPageCacheBytes);
  if (builder) {
    files_.reserve(builder->files_.size());
    // Entries from the builder carry writeSeq 0, so reading them does not wait for a flush.
    for (const auto& [p, f] : builder->files_) {
      files_.emplace(p, f);
      memory_usage_ += Charge(p);
    }
  }
  dir_id_ = cache_->NewDirID();
}

void Directory::Close() { cache_->DeleteDir(dir_id_); }

// A known sequence makes an older pin of the same page obsolete; leaving it would let GetPage
// serve old bytes after a cache miss. A pending one replaces the pin under a new id and queues a
// Pin. The callback captures only the shared atomic, so it needs neither the lock nor a living
// Directory.
uint64_t Directory::track(const std::string& path, uint32_t page, const Bytes& data, uint64_t seq,
                          uint64_t prev) {
  auto key = std::make_pair(path, page);
  if (seq != kPendingSeq) {
    if (!pinned_.empty()) pinned_.erase(key);
    return seq;
  }
  // A removed page (size 0) is never read: nothing to pin.
  if (!data) return prev;
  const uint64_t id = ++pin_ids_;
  pinned_[key] = Pinned{data, id};
  auto known = std::make_shared<std::atomic<uint64_t>>(0);
  pins_.push_back(Pin{path, page, id, known});
  storage_->WhenSequenced([known](uint64_t s) { known->store(s, std::memory_order_release); });
  return prev;
}

// Needs the exclusive lock. Zero means the sequence is still unknown, and the scan stops at the
// first such pin. The id comparison protects newer data: if page 1 was pinned as id 3 and then as
// id 5, settling 3 leaves the bytes of 5 in place.
void Directory::releasePins() {
  while (!pins_.empty()) {
    Pin& p = pins_.front();
    const uint64_t s = p.seq->load(std::memory_order_acquire);
    if (s == 0) break;
    auto it = pinned_.find(std::make_pair(p.path, p.page));
    if (it != pinned_.end() && it->second.id == p.id) pinned_.erase(it);
    auto f = files_.find(p.path);
    // A later write may already have recorded a higher sequence, which must not go down.
    if (f != files_.end()) f->second.writeSeq = std::max(f->second.writeSeq, s);
    pins_.pop_front();
  }
}

// Page numbers sort within a path, so the range from 0 to the largest number covers the whole
// file. Its entries in pins_ stay until releasePins pops them.
void Directory::unpinFile(const std::string& path) {
  if (pinned_.empty()) return;
  pinned_.erase(pinned_.lower_bound(std::make_pair(path, uint32_t{0})),
                pinned_.upper_bound(std::make_pair(path, ~uint32_t{0})));
}

void Directory::SetFileMetadata(const std::string& path, uint64_t size, uint64_t writeSeq) {
  std::unique_lock lock(mu_);
  auto [it, added] = files_.try_emplace(path);
  if (added) memory_usage_ += Charge(path);
  it->second = {size, writeSeq};
  if (size == kAtomicMarker) cache_->Delete(dir_id_, path, 1);
}

void Directory::DeleteFileMetadata(const std::string& path) {
  std::unique_lock lock(mu_);
  releasePins();
  unpinFile(path);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  uint32_t count = PageCount(it->second.size);
  files_.erase(it);
  cache_->Delete(dir_id_, path, count);
  memory_usage_ -= Charge(path);
}

void Directory::ForEachFile(const std::function<void(const std::string&, uint64_t)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [p, f] : files_) fn(p, f.size);
}

bool Directory::Exists(const std::string& path) const {
  std::shared_lock lock(mu_);
  return files_.contains(path);
}

uint64_t Directory::Len(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second.size;
}

// Pinned pages are looked up before any flush, because the file's writeSeq does not cover them yet
// and the storage may not return them. Callers about to replace the page pass put as false,
// sparing the cache an entry that is overwritten at once.
Bytes Directory::GetPage(const std::string& path, const DirectoryFile& f, uint32_t page,
                         bool put) const {
  Bytes b = cache_->Get(dir_id_, path, page);
  if (b) return b;
  if (!pinned_.empty()) {
    auto it = pinned_.find(std::make_pair(path, page));
    if (it != pinned_.end()) return it->second.data;
  }
  if (storage_->LastPersistedSeq() < f.writeSeq) storage_->Flush(f.writeSeq);
  b = storage_->Read(path, page);
  if (b && put) cache_->Put(dir_id_, path, page, b);
  return b;
}

uint64_t Directory::Read(const std::string& path, uint64_t offset, uint8_t* buf,
                         uint64_t len) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return 0;
  const DirectoryFile& f = it->second;
  if (f.size != kAtomicMarker && f.size <= offset) return 0;
  uint32_t count = PageCount(f.size);
  if (count == 0) return 0;
  uint64_t first = offset / kPageSize;
  // Compared in 64 bits before the narrowing below, so a huge offset cannot wrap to a low page
  // number.
  if (first >= count) return 0;
  auto page = static_cast<uint32_t>(first);
  Bytes b = GetPage(path, f, page, true);
  if (!b) return 0;
  uint64_t in_page = offset % kPageSize;
  if (b->size() <= in_page) return 0;
  uint64_t n = std::min<uint64_t>(len, b->size() - in_page);
  std::memcpy(buf, b->data() + in_page, n);
  uint64_t copied = n;
  for (++page; copied < len && page < count; ++page) {
    b = GetPage(path, f, page, true);
    if (!b) return copied;
    n = std::min<uint64_t>(b->size(), len - copied);
    std::memcpy(buf + copied, b->data(), n);
    copied += n;
  }
  return copied;
}

uint64_t Directory::Write(const std::string& path, std::string_view data) {
  std::unique_lock lock(mu_);
  releasePins();
  auto [it, added] = files_.try_emplace(path);
  if (added) memory_usage_ += Charge(path);
  DirectoryFile& f = it->second;
  // Appending to an atomic file has no meaning; leave it untouched.
  if (f.size == kAtomicMarker) return 0;
  uint64_t seq = f.writeSeq;
  size_t pos = 0;
  // After a full last page this is the number of the next, new page; otherwise the last page is
  // loaded and stored again. Appending 100 bytes to 10000 gives PageCount 2, so page 1 is reloaded
  // with 1808 bytes and written back with 1908.
  uint32_t page = PageCount(f.size);
  std::string buf;
  if (f.size % kPageSize != 0) {
    --page;
    Bytes last = GetPage(path, f, page, false);
    if (!last) return 0;
    buf.reserve(kPageSize);
    buf.assign(*last);
  }
  while (pos < data.size()) {
    size_t n = std::min<size_t>(data.size() - pos, kPageSize - buf.size());
    buf.append(data.substr(pos, n));
    pos += n;
    f.size += n;
    auto bytes = std::make_shared<const std::string>(buf);
    seq = track(path, page, bytes, storage_->Write(path, f.size, page, bytes), seq);
    cache_->Put(dir_id_, path, page, std::move(bytes));
    if (f.size % kPageSize == 0) {
      buf.clear();
      ++page;
    }
  }
  f.writeSeq = seq;
  return pos;
}

uint64_t Directory::WriteAt(const std::string& path, uint64_t offset, std::string_view data) {
  std::unique_lock lock(mu_);
  releasePins();
  auto it = files_.find(path);
  if (it == files_.end()) return 0;
  DirectoryFile& f = it->second;
  if (f.size == kAtomicMarker) return 0;
  // The first test catches a sum that wraps past 64 bits, the second a range running beyond the
  // end: this call never grows a file.
  if (offset + data.size() < offset || f.size < offset + data.size()) return 0;
  auto page = static_cast<uint32_t>(offset / kPageSize);
  uint64_t in_page = offset % kPageSize;
  size_t pos = 0;
  while (pos < data.size()) {
    Bytes b = GetPage(path, f, page, false);
    if (!b) return pos;
    if (b->size() <= in_page) return pos;  // a short stored page: nothing to overwrite
    std::string copy(*b);
    size_t n = std::min<size_t>(data.size() - pos, copy.size() - in_page);
    std::memcpy(copy.data() + in_page, data.data() + pos, n);
    pos += n;
    auto bytes = std::make_shared<const std::string>(std::move(copy));
    f.writeSeq = track(path, page, bytes, storage_->Write(path, f.size, page, bytes), f.writeSeq);
    cache_->Put(dir_id_, path, page, std::move(bytes));
    ++page;
    in_page = 0;
  }
  return pos;
}

void Directory::Reset(const std::string& path) {
  std::unique_lock lock(mu_);
  releasePins();
  unpinFile(path);
  auto it = files_.find(path);
  if (it != files_.end()) {
    // Taken before the record is overwritten below, since the old size tells how many pages to
    // remove.
    uint32_t count = PageCount(it->second.size);
    storage_->Delete(path, count);
    cache_->Delete(dir_id_, path, count);
  } else {
    it = files_.try_emplace(path).first;
    memory_usage_ += Charge(path);
  }
  uint64_t seq = track(path, 0, nullptr, storage_->Write(path, 0, 0, nullptr), it->second.writeSeq);
  it->second = {0, seq};
}

bool Directory::Delete(const std::string& path) {
  std::unique_lock lock(mu_);
  releasePins();
  unpinFile(path);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  uint32_t count = PageCount(it->second.size);
  files_.erase(it);
  storage_->Delete(path, count);
  cache_->Delete(dir_id_, path, count);
  memory_usage_ -= Charge(path);
  return true;
}

void Directory::Flush(const std::string& path) {
  std::unique_lock lock(mu_);
  if (files_.contains(path)) return;
  releasePins();
  uint64_t seq = track(path, 0, nullptr, storage_->Write(path, 0, 0, nullptr), 0);
  files_[path] = {0, seq};
  memory_usage_ += Charge(path);
}

// The storage, the cache and a pin are all given one copy of the blob. The record is created
// before track runs, so that track can hand back the file's previous writeSeq while the sequence
// is pending.
bool Directory::AtomicWrite(const std::string& path, std::string_view data) {
  std::unique_lock lock(mu_);
  releasePins();
  auto copy = std::make_shared<const std::string>(data);
  uint64_t s = storage_->Write(path, kAtomicMarker, 0, copy);
  cache_->Put(dir_id_, path, 0, copy);
  auto [it, added] = files_.try_emplace(path);
  if (added) memory_usage_ += Charge(path);
  it->second = {kAtomicMarker, track(path, 0, copy, s, it->second.writeSeq)};
  return true;
}

Bytes Directory::AtomicRead(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end() || it->second.size != kAtomicMarker) return nullptr;
  return GetPage(path, it->second, 0, true);
}

int64_t Directory::MemoryUsage() const {
  // A writer may hold the lock while it waits for the persistence: the figure of the last
  // reading does then, so that the writers of covered keys never wait for the index.
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return last_usage_.load(std::memory_order_relaxed);
  auto n = static_cast<double>(files_.size());
  // The product is rounded up to whole units of 8 bytes: one file gives ceil(0.206) = 1, hence 8
  // bytes, and an empty table gives 0, leaving the fixed 48.
  auto words = static_cast<int64_t>(std::ceil(n * 1.65 * 0.125));
  const int64_t usage = memory_usage_ + words * 8 + 48;
  last_usage_.store(usage, std::memory_order_relaxed);
  return usage;
}

}  // namespace kv::shared::directory
