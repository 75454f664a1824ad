// File operations behind the server's side files ("acls", "info", "hotkeys"): atomic writes
// through a temporary file and a rename, a CRC-32C (Castagnoli) prefix guarding the content,
// gzip compression, file-name cleaning and questions about files and directories. Side files
// are created with permission bits 0600: "acls" holds password digests.
//
// Functions are safe to call from any thread; a File, Writer or Reader belongs to one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::shared::fileutil {

// The end of a file.
const base::Error& ErrEOF();

inline constexpr std::string_view kTmpSuffix = ".tmp";
inline constexpr unsigned kSideFileMode = 0600;

// An open file descriptor, closed on destruction.
class File {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Writes all of data at the current position.
  base::Status Write(std::string_view data);
  // Reads up to n bytes; ErrEOF at the end of the file.
  base::Result<size_t> Read(char* dst, size_t n);
  base::Status Close();

 private:
  int fd_;
  std::string path_;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes (at least one unless at the end); ErrEOF at the end.
  virtual base::Result<size_t> Read(char* dst, size_t n) = 0;
  // Reads everything left.
  base::Result<std::string> ReadAll();
};

// The CRC-32C hash (Castagnoli polynomial, reflected, initial value and final inversion all
// ones).
class Crc32Hash {
 public:
  Crc32Hash() = default;
  Crc32Hash(const Crc32Hash&) = delete;
  Crc32Hash& operator=(const Crc32Hash&) = delete;
  void Write(std::string_view data);
  uint32_t Sum32() const { return crc_; }
  void Reset() { crc_ = 0; }

 private:
  uint32_t crc_ = 0;
};

Crc32Hash NewCrc32Hash();
uint32_t Crc32c(std::string_view data);
// The CRC-32C of `n` more bytes after `crc` (the crc of some bytes and more bytes is the crc of
// both), with the processor's crc32 instruction when it has one and `instruction` is set (the
// other way, a table, is there for processors without it and for tests).
uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t n, bool instruction = true);

// Writes `path` + ".tmp" (created or truncated, mode 0600) through fn, closes it and renames it
// over `path`. On failure the path is untouched and the temporary file stays.
base::Status WriteAtomic(const std::string& path, const std::function<base::Status(File&)>& fn);

// Flushes the directory's entries (a file created, renamed or removed in it) to stable storage.
base::Status SyncDir(const std::string& dir);
// Removes dir/name (not being there is no error) and syncs the directory.
base::Status RemoveAndSyncDir(const std::string& dir, std::string_view name);

// Reserves 4 bytes, writes the content through fn while hashing it, stores the CRC-32C
// big-endian in the reserved bytes and flushes the file to stable storage.
base::Status WriteWithChecksum(File& file, const std::function<base::Status(Writer&)>& fn);

// Opens the path for reading, calls fn and closes the file in every case.
base::Status ReadFile(const std::string& path, const std::function<base::Status(File&)>& fn);

// Reads the stored CRC-32C, then the content through fn while hashing what fn consumes;
// "crc32 validation error. read: %d, expected: %d" (stored, computed) on a mismatch.
base::Status ReadWithChecksum(File& file, const std::function<base::Status(Reader&)>& fn);

// The whole content of a file written by WriteWithChecksum, its checksum checked.
base::Result<std::string> ReadFileWithChecksum(const std::string& path);

// Compresses the source into the destination with gzip at the default level.
base::Status Gzip(const std::string& src, const std::string& dst);

// Every : \ / * " ? | < > ' , becomes "_".
std::string CleanName(std::string_view name);

bool FileExists(const std::string& path);
// -1 when the path cannot be examined or is a directory.
int64_t FileSize(const std::string& path);
// The zero time point when the path cannot be examined.
std::chrono::system_clock::time_point ModTime(const std::string& path);
// Sum of the sizes of every non-directory entry below the directory; -1 when the walk fails.
int64_t DirSize(const std::string& dir);

}  // namespace kv::shared::fileutil
