// Directory is the in-memory file system of one search index. It keeps the table of the index's
// files (path, size, sequence of the last write) and cuts every file into pages of 8192 bytes
// that it hands to a Storage; recently used pages stay in a PageCache shared by the directories
// of one database, so a page is read from the Storage only on a cache miss.
//
// A file is either paged (only appended to; every page full but the last) or atomic (one blob
// written and read whole, stored as page 0, recorded with the size kAtomicMarker). The directory
// reports no errors: operations answer a count, a flag or empty data.
//
// A page written while the storage has no sequence for it yet (kPendingSeq: a command's updates
// staged to join the persistence queue together) stays pinned in the directory until the
// sequence is known, so that a reader gets it even when the page cache has let it go.
//
// Thread safety: one reader-writer lock per directory. Storage calls, including a blocking Flush
// before a read of an unpersisted page, are made while the lock is held. ForEachFile calls its
// function under the shared lock; that function must not call an exclusive operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kv/shared/bytecache/page_cache.h"

namespace kv::shared::directory {

using Bytes = bytecache::Bytes;

inline constexpr uint64_t kPageSize = 8192;
// The recorded size of an atomic file.
inline constexpr uint64_t kAtomicMarker = ~uint64_t{0};
// What Storage::Write returns while the change has no sequence yet: the change is staged with
// the rest of a command's updates, and the storage tells the sequence to the function given to
// WhenSequenced once they join the persistence queue.
inline constexpr uint64_t kPendingSeq = ~uint64_t{0};
// The cache a directory makes for itself when it is given none.
inline constexpr int64_t kDefaultPageCacheBytes = 8 * 1024 * 1024;
// The charge of one file in the table beside its path: its record and its key header.
inline constexpr int64_t kFileCharge = 48;

// The number of pages of a file of the given size.
uint32_t PageCount(uint64_t size);

// The page store behind a directory.
class Storage {
 public:
  virtual ~Storage() = default;
  // Removes the file's size record and its pages 0 to pages - 1.
  virtual void Delete(const std::string& path, uint32_t pages) = 0;
  // Returns once LastPersistedSeq has reached seq.
  virtual void Flush(uint64_t seq) = 0;
  // The highest sequence up to which changes are readable through Read.
  virtual uint64_t LastPersistedSeq() = 0;
  // The bytes of one page; null when absent or unreadable.
  virtual Bytes Read(const std::string& path, uint32_t page) = 0;
  // Stores data as the page (null data removes it) and records size as the file's size;
  // returns the sequence under which the change will be persisted (later writes: higher), or
  // kPendingSeq.
  virtual uint64_t Write(const std::string& path, uint64_t size, uint32_t page, Bytes data) = 0;
  // After a Write that returned kPendingSeq: calls fn, once, with the change's sequence when it
  // is known. A storage whose Write never returns kPendingSeq need not keep it.
  virtual void WhenSequenced(std::function<void(uint64_t)> fn) { (void)fn; }
};

struct DirectoryFile {
  uint64_t size = 0;
  uint64_t writeSeq = 0;
};

// Collects the file table of an index while its stored metadata loads, before its directory
// exists. Not synchronised.
class DirectoryBuilder {
 public:
  void SetFileMetadata(const std::string& path, uint64_t size) { files_[path] = {size, 0}; }
  void DeleteFileMetadata(const std::string& path) { files_.erase(path); }
  void ForEachFile(const std::function<void(const std::string&, uint64_t)>& fn) const {
    for (const auto& [p, f] : files_) fn(p, f.size);
  }
  size_t size() const { return files_.size(); }

 private:
  friend class Directory;
  std::unordered_map<std::string, DirectoryFile> files_;
};

class Directory {
 public:
  // The builder (copied) and the page cache may be null.
  Directory(std::shared_ptr<Storage> storage, const DirectoryBuilder* builder,
            std::shared_ptr<bytecache::PageCache> cache);
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Drops this directory's pages from the page cache; the table and storage stay.
  void Close();

  void SetFileMetadata(const std::string& path, uint64_t size, uint64_t writeSeq);
  void DeleteFileMetadata(const std::string& path);
  void ForEachFile(const std::function<void(const std::string&, uint64_t)>& fn) const;

  bool Exists(const std::string& path) const;
  uint64_t Len(const std::string& path) const;
  uint64_t Read(const std::string& path, uint64_t offset, uint8_t* buf, uint64_t len) const;
  uint64_t Write(const std::string& path, std::string_view data);
  uint64_t WriteAt(const std::string& path, uint64_t offset, std::string_view data);
  void Reset(const std::string& path);
  bool Delete(const std::string& path);
  void Flush(const std::string& path);
  bool AtomicWrite(const std::string& path, std::string_view data);
  // The blob of an atomic file; null when there is none.
  Bytes AtomicRead(const std::string& path) const;
  // The file table's memory; never waits (while the table is being changed, the last figure).
  int64_t MemoryUsage() const;

  uint64_t dir_id() const { return dir_id_; }
  const std::shared_ptr<bytecache::PageCache>& page_cache() const { return cache_; }

 private:
  static int64_t Charge(const std::string& path) {
    return kFileCharge + static_cast<int64_t>(path.size());
  }
  // The page from the cache, else from the storage (waiting for the file's last write to be
  // persisted first); a page fetched from the storage is put into the cache when `put`.
  Bytes GetPage(const std::string& path, const DirectoryFile& f, uint32_t page, bool put) const;
  // Notes the storage's answer `seq` to the write of a page: returns the sequence the file
  // records, `prev` while the change has no sequence yet, when the page stays here (pinned)
  // until the sequence is known, since neither the page cache nor the storage may have it.
  uint64_t track(const std::string& path, uint32_t page, const Bytes& data, uint64_t seq,
                 uint64_t prev);
  // Lets go of the pinned pages whose sequence is known, moving it into their file's record.
  void releasePins();
  void unpinFile(const std::string& path);

  struct Pinned {
    Bytes data;
    uint64_t id = 0;
  };
  struct Pin {
    std::string path;
    uint32_t page = 0;
    uint64_t id = 0;
    // Set (once, by the storage, on the writer's thread) to the change's sequence.
    std::shared_ptr<std::atomic<uint64_t>> seq;
  };

  std::shared_ptr<Storage> storage_;
  std::shared_ptr<bytecache::PageCache> cache_;
  uint64_t dir_id_ = 0;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, DirectoryFile> files_;       // guarded by mu_
  int64_t memory_usage_ = 0;                                   // guarded by mu_
  std::map<std::pair<std::string, uint32_t>, Pinned> pinned_;  // guarded by mu_
  std::deque<Pin> pins_;                                       // guarded by mu_, oldest first
  uint64_t pin_ids_ = 0;                                       // guarded by mu_
  mutable std::atomic<int64_t> last_usage_{48};                // the last MemoryUsage figure
};

}  // namespace kv::shared::directory
