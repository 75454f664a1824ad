// RedisDirectory: the index library's directory over the host's paged directory, reached
// through the search_directory_* callbacks. Nothing is cached here: every read and length is a
// callback. The library's two locks are in-memory flags shared by all clones of one directory.
// A directory and its clones may be used from several threads; callbacks run on the caller's
// thread and the host serialises its own directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kv/search/engine/fts/directory.h"

namespace search {

inline constexpr size_t kWriteBufferSize = 8192;
inline constexpr int kLockRetries = 100;

class RedisDirectory : public fts::Directory {
 public:
  explicit RedisDirectory(uint64_t directory_handle);

  std::shared_ptr<fts::Directory> Clone() const override;
  std::shared_ptr<const fts::FileHandle> GetFileHandle(const std::string& path) const override;
  fts::FileSlice OpenRead(const std::string& path) const override;
  std::unique_ptr<fts::FileWriter> OpenWrite(const std::string& path) override;
  void Delete(const std::string& path) override;
  bool Exists(const std::string& path) const override;
  std::string AtomicRead(const std::string& path) const override;
  void AtomicWrite(const std::string& path, std::string_view data) override;
  void SyncDirectory() override {}
  std::unique_ptr<fts::DirectoryLock> AcquireLock(const fts::LockSpec& spec) override;
  fts::WatchHandle Watch(std::function<void()> callback) override;

  uint64_t directory_handle() const { return directory_handle_; }

  // The sleep between lock attempts; tests shorten it.
  static std::atomic<int>& LockSleepMillis();

 private:
  RedisDirectory(uint64_t handle, std::shared_ptr<std::atomic<bool>> meta,
                 std::shared_ptr<std::atomic<bool>> writer)
      : directory_handle_(handle),
        meta_locked_(std::move(meta)),
        writer_locked_(std::move(writer)) {}

  uint64_t directory_handle_;
  std::shared_ptr<std::atomic<bool>> meta_locked_;
  std::shared_ptr<std::atomic<bool>> writer_locked_;
};

// The read handle of one stored file.
class RedisFileHandle : public fts::FileHandle {
 public:
  RedisFileHandle(uint64_t directory_handle, std::string path)
      : directory_handle_(directory_handle), path_(std::move(path)) {}
  uint64_t Len() const override;
  fts::OwnedBytes ReadBytes(uint64_t start, uint64_t end) const override;
  fts::OwnedBytes ReadBytesAsync(uint64_t start, uint64_t end) const override;

 private:
  uint64_t directory_handle_;
  std::string path_;
};

// Appends to one stored file; used behind the buffered writer that OpenWrite returns.
class RedisFileWriter {
 public:
  RedisFileWriter(uint64_t directory_handle, std::string path)
      : directory_handle_(directory_handle), path_(std::move(path)) {}
  size_t Write(std::string_view bytes);
  void Flush();
  const std::string& path() const { return path_; }

 private:
  uint64_t directory_handle_;
  std::string path_;
};

}  // namespace search
