// The storage interface of the full-text index library. An index keeps every file through a
// Directory: paged files written once front to back and then read by byte ranges, and atomic
// files written and read whole. Locks are asked for by descriptor. Implementations say how they
// may be shared between threads; the library uses a directory from the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace fts {

// Bytes owned once and shared by every slice cut from them.
using OwnedBytes = std::shared_ptr<const std::string>;

// Read access to one stored file.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual uint64_t Len() const = 0;
  bool IsEmpty() const { return Len() == 0; }
  // The bytes [start, end); throws FtsError when the range is not there.
  virtual OwnedBytes ReadBytes(uint64_t start, uint64_t end) const = 0;
  virtual OwnedBytes ReadBytesAsync(uint64_t start, uint64_t end) const = 0;
};

// A range of a stored file; reading it asks the handle.
class FileSlice {
 public:
  FileSlice(std::shared_ptr<const FileHandle> handle, uint64_t start, uint64_t end)
      : handle_(std::move(handle)), start_(start), end_(end) {}
  uint64_t size() const { return end_ - start_; }
  OwnedBytes Read() const { return handle_->ReadBytes(start_, end_); }

 private:
  std::shared_ptr<const FileHandle> handle_;
  uint64_t start_;
  uint64_t end_;
};

// Writes one file front to back.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Flush() = 0;
  // Called once the file is complete.
  virtual void Terminate() = 0;
};

// Names a lock file and whether the caller waits for it.
struct LockSpec {
  std::string path;
  bool wait;
};
inline const LockSpec& MetaLockSpec() {
  static const LockSpec lock{".meta.lock", true};
  return lock;
}
inline const LockSpec& WriterLockSpec() {
  static const LockSpec lock{".writer.lock", false};
  return lock;
}

// Proof that a lock is held; releasing the object releases the lock.
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
};

// Keeps a change watch registered; empty when the directory reports no changes.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<void> inner) : inner_(std::move(inner)) {}
  bool empty() const { return inner_ == nullptr; }

 private:
  std::shared_ptr<void> inner_;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // A directory over the same storage that shares this one's locks.
  virtual std::shared_ptr<Directory> Clone() const = 0;
  virtual std::shared_ptr<const FileHandle> GetFileHandle(const std::string& path) const = 0;
  // A slice over the whole file.
  virtual FileSlice OpenRead(const std::string& path) const {
    std::shared_ptr<const FileHandle> h = GetFileHandle(path);
    const uint64_t len = h->Len();
    return FileSlice(std::move(h), 0, len);
  }
  virtual std::unique_ptr<FileWriter> OpenWrite(const std::string& path) = 0;
  virtual void Delete(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) const = 0;
  virtual std::string AtomicRead(const std::string& path) const = 0;
  virtual void AtomicWrite(const std::string& path, std::string_view data) = 0;
  virtual void SyncDirectory() = 0;
  virtual std::unique_ptr<DirectoryLock> AcquireLock(const LockSpec& spec) = 0;
  virtual WatchHandle Watch(std::function<void()> callback) = 0;
};

}  // namespace fts
