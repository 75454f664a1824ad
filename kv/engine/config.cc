/*
 * Fills unset engine settings, rejects unsupported ones and maps a resource size to lock slots and
 * parallelism. A zero or empty field counts as unset, so an explicit zero cannot be told from a
 * missing value. RedisEngine::New fills defaults and then validates, while Reconfigure validates
 * first, so the checks must accept unset fields.
 */
#include "kv/engine/config.h"

#include <sys/stat.h>

#include <limits>

#include "absl/strings/str_format.h"

namespace kv::engine {

void LuaConfig::SetDefaults() {
  if (Timeout.count() == 0) Timeout = std::chrono::milliseconds(250);
  if (MaxMemory == 0) MaxMemory = 536870912;
  if (LibraryLimit == 0) LibraryLimit = 104857600;
  if (CacheLimit == 0) CacheLimit = 1000;
  if (KeyLocking.empty()) KeyLocking = "default";
}

base::Status LuaConfig::validate() const {
  if (!KeyLocking.empty() && KeyLocking != "strict" && KeyLocking != "unsafe" &&
      KeyLocking != "default") {
    return base::Error("invalid key locking mode: " + KeyLocking);
  }
  // "unsafe" would let a key-locking script touch keys whose locks it does not hold.
  if (KeyLocking == "unsafe") {
    return base::Error("key locking mode unsafe is not supported: use default or strict");
  }
  return base::Ok();
}

namespace {
// Any stat failure, not only a missing file, counts as absent.
bool DirHolds(const std::string& dir, const char* name) {
  struct stat st;
  return ::stat((dir + "/" + name).c_str(), &st) == 0;
}
}  // namespace

void PersistenceConfig::SetDefaults() {
  if (DiskThreshold == 0) DiskThreshold = 1073741824;
  if (ThrottleTimeoutMs == 0) ThrottleTimeoutMs = 60000;
  if (MaxLoadsPerSec == 0) MaxLoadsPerSec = 100000;
  if (ResourceSize.empty()) ResourceSize = "S";
  if (DBType.empty()) {
    if (Dir.empty()) {
      DBType = kDBTypeMemory;
    } else if (!DirHolds(Dir, "data.mdb") && DirHolds(Dir, "lsm/CURRENT")) {
      DBType = kDBTypeLSM;
    } else {
      DBType = kDBTypeBTree;
    }
  }
}

base::Status PersistenceConfig::validate() const {
  if (!EvictionPolicy.empty() && EvictionPolicy != "allKeysRandom" &&
      EvictionPolicy != "volatileRandom" && EvictionPolicy != "optimisticVolatile") {
    return base::Error(absl::StrFormat("invalid eviction policy \"%s\"", EvictionPolicy));
  }
  return base::Ok();
}

void Config::SetDefaults() {
  // LocalDispatch reads the maximum as no limit and skips its quota checks.
  if (RequestLimit == 0) RequestLimit = std::numeric_limits<uint64_t>::max();
  StoreCfg.SetDefaults();
  LuaConfig.SetDefaults();
  PersistenceCfg.SetDefaults();
  // A value equal to the size's own is stored as 0, meaning "follow the size": "L" with 2 becomes
  // 0, and EffectiveParallelism still returns 2.
  if (Parallelism == ResourceSizeOf(PersistenceCfg.ResourceSize).parallelism) Parallelism = 0;
}

base::Status Config::validate() const {
  // Zero passes and leaves the slot count to the resource size; 65536 is still accepted.
  if (KeySlots > kMaxKeySlots) {
    return base::Error("KeySlots must be at most " + std::to_string(kMaxKeySlots));
  }
  ZV_RETURN_IF_ERROR(PersistenceCfg.validate());
  return LuaConfig.validate();
}

ResourceSizeInfo ResourceSizeOf(const std::string& s) {
  if (s == "S") return {1, 1, false};
  if (s == "M") return {8, 1, false};
  if (s == "L") return {64, 2, false};
  if (s == "XL") return {512, 3, true};
  if (s == "XXL") return {2048, 5, true};
  if (s == "3XL") return {4096, 10, true};
  // Sizes match case-sensitively, so "xl" lands here and gets the "S" row.
  return {1, 1, false};
}

int EffectiveParallelism(const Config& c) {
  return c.Parallelism >= 1 ? c.Parallelism
                            : ResourceSizeOf(c.PersistenceCfg.ResourceSize).parallelism;
}

}  // namespace kv::engine
