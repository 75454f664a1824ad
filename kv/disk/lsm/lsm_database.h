// The LSM adapter of the disk storage contract, on RocksDB: one flat byte-ordered key space that
// holds every key's main value ("#:" + key), its fields ("#:" + key + separator + field), the
// numbers of the database ("SQ:...") and the update queue ("U:" + sequence). Kept in memory
// (RocksDB on an in-memory file system) when Options.InMemory is set.
//
// Keys are stored escaped: every zero byte of a key is written as the two bytes 00 01, so the
// field separator (00 24 00 24 00) can only ever be the separator, and the escaping keeps the
// byte order and the prefixes of the keys.
//
// Thread safety: as the contract says (kv/disk/database.h). Process-wide compaction statistics
// are safe for concurrent use. RocksDB headers stay inside the adapter's .cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/disk/database.h"

namespace kv::disk::lsm {

// The DBType text of the LSM kind, and the directory inside Path that holds the database.
inline constexpr std::string_view kType = "rocksdb";
inline constexpr std::string_view kSubdir = "lsm";

base::Result<std::unique_ptr<Database>> NewDatabaseWith(Options opts);
// An in-memory file system for Options.MemoryFileSystem; it lives as long as its last holder.
std::shared_ptr<void> NewMemoryFileSystem();
// The bytes of the files an in-memory file system holds for the store at Options.Path `path`.
uint64_t MemoryFileSystemBytes(const std::shared_ptr<void>& fs, const std::string& path);
// Whether dir holds an LSM database (in its LSM subdirectory).
bool HasDatabase(const std::string& dir);

// Compaction statistics of one database name (the last element of its path).
struct Compactions {
  int Running = 0;
  int64_t Completed = 0;
  int64_t DurationMs = 0;
  uint64_t InputMB = 0;
  uint64_t OutputMB = 0;
};
Compactions CompactionsOf(const std::string& name);
void RestoreCompactions(const std::string& name, const Compactions& c);
void ResetCompactions(const std::string& name);
// Compactions running in every database of the process.
int RunningCompactions();

// Block-cache bytes the default provider gives a database of this size.
uint64_t CacheBytesFor(std::string_view size);

// The stored key of a main value and the escaping behind it (exposed for tests).
std::string EscapeKey(std::string_view key);
std::string UnescapeKey(std::string_view stored);

}  // namespace kv::disk::lsm
