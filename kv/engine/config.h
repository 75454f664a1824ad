// The engine configuration record (with its scripting, persistence and audit parts), its
// defaults and validation, and the resource-size table that sizes the lock manager. Plain
// values: the engine keeps the current Config behind an atomic pointer and replaces it whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "kv/store/config.h"

namespace kv::engine {

struct LuaConfig {
  std::chrono::nanoseconds Timeout{0};
  uint64_t MaxMemory = 0;
  uint64_t LibraryLimit = 0;
  int CacheLimit = 0;
  std::string KeyLocking;  // "strict", "unsafe" or "default"
  std::chrono::nanoseconds CreditsPerMin{0};

  void SetDefaults();
  base::Status validate() const;
};

// Database types of the persistence layer.
inline constexpr const char* kDBTypeMemory = "memory";
inline constexpr const char* kDBTypeLSM = "rocksdb";
inline constexpr const char* kDBTypeBTree = "lmdb";
// The most key slots a server may be given (see Config::KeySlots).
inline constexpr size_t kMaxKeySlots = 65536;

struct PersistenceConfig {
  std::string Dir;
  std::string DBType;
  uint64_t DiskThreshold = 0;
  std::string EvictionPolicy;  // "", "allKeysRandom", "volatileRandom", "optimisticVolatile"
  int64_t ThrottleTimeoutMs = 0;
  int MaxLoadsPerSec = 0;
  std::string ResourceSize;  // "S", "M", "L", "XL", "XXL", "3XL"
  std::string Compression;

  void SetDefaults();
  base::Status validate() const;
};

struct AuditLoggerConfig {
  bool Enabled = false;
  int FileSize = 0;
  std::string S3Bucket;
  void SetDefaults() {}
};

struct Config {
  std::string Password;
  std::string PasswordsHash;
  uint64_t RequestLimit = 0;
  bool Readonly = false;
  store::Config StoreCfg;
  engine::LuaConfig LuaConfig;
  PersistenceConfig PersistenceCfg;
  AuditLoggerConfig AuditLoggerCfg;
  int Parallelism = 0;
  // Key slots of the lock manager (0: the resource size's). Commands whose keys fall in
  // different slots run side by side; a script that declares dozens of keys covers most of a
  // size's 64 slots and so waits for, and holds up, nearly every other command.
  size_t KeySlots = 0;
  bool DisableACL = false;
  // Benchmarks only: the keyspace hands its updates to no persistence at all (nothing is
  // queued or written), the baseline that the write-behind queue's cost is measured against.
  bool WithoutPersistenceQueue = false;

  void SetDefaults();
  base::Status validate() const;
};

struct ResourceSizeInfo {
  size_t slots;
  int parallelism;
  bool large;
};
// The row of the resource-size table; an unrecognised size gives 1 slot and parallelism 1.
ResourceSizeInfo ResourceSizeOf(const std::string& size);
// Parallelism when 1 or more, else the size's default.
int EffectiveParallelism(const Config& c);

}  // namespace kv::engine
