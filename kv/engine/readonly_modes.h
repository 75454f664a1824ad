// ReadonlyModes: the independent reasons for which an engine refuses writes (its configuration,
// a backup replica, a migration, a shutdown), one bit each of one mode word. Writes are refused
// while any bit is set.
//
// Thread safety: the queries may be called from any thread and read the word without a lock.
// A change takes the exclusive global lock unless its caller holds it (the Locked forms), so
// that no write runs across it; switching a mode on then runs the owner's hook under that lock
// (the engine wakes its blocked clients and prepares its keyspace).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/shared/sync/locks/lock_manager.h"

namespace kv::engine {

// Read-only reasons: bit numbers of the mode word.
enum class ReadonlyMode : int {
  Configuration = 0,
  BackupReplica = 16,
  Migration = 24,
  Shutdown = 32,
};
std::string ToString(ReadonlyMode m);

class ReadonlyModes {
 public:
  // `on_disable` runs under the global lock after a mode was switched on.
  ReadonlyModes(shared::sync::locks::LockManager& locks, std::function<void()> on_disable)
      : locks_(locks), on_disable_(std::move(on_disable)) {}
  ReadonlyModes(const ReadonlyModes&) = delete;
  ReadonlyModes& operator=(const ReadonlyModes&) = delete;

  // Switches a mode on or off, logging the change with its reason; nothing when it already
  // is. DisableLocked is for a caller holding the exclusive global lock.
  void Disable(ReadonlyMode mode, std::string_view reason);
  void DisableLocked(ReadonlyMode mode, std::string_view reason);
  void Allow(ReadonlyMode mode, std::string_view reason);

  // The names of the modes on, in bit order.
  std::vector<std::string> Names() const;
  // Whether any mode is on, and whether this one is (false for a bit outside the word).
  bool Any() const { return bits_.load() != 0; }
  bool For(ReadonlyMode mode) const;
  // The mode word, for a check that tells the modes apart.
  int64_t Bits() const { return bits_.load(std::memory_order_acquire); }

 private:
  bool change(ReadonlyMode mode, bool enable, bool locked);
  void disable(ReadonlyMode mode, std::string_view reason, bool locked);

  shared::sync::locks::LockManager& locks_;
  std::function<void()> on_disable_;
  std::atomic<int64_t> bits_{0};
};

}  // namespace kv::engine
