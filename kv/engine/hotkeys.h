// Hotkeys: the hot keys of a large engine on disk. When the engine clears its memory (pause,
// stop) it writes the names of its recently used resident keys to the file "hotkeys" in the
// data directory; when it starts or resumes, a background thread loads those keys back from
// the disk database until the memory budget is used.
//
// Thread safety: Write runs under the engine's global lock; StartRestore and Join are called
// by the engine's run-state transitions; the restore thread takes the keys' write locks.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "kv/disk/database.h"

namespace kv::engine {

class RedisEngine;

class Hotkeys {
 public:
  explicit Hotkeys(RedisEngine& e) : e_(e) {}
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Writes the hot keys' file (removes it when there is nothing to keep).
  void Write();
  // The keys of a current file (which it removes when it is stale or unreadable).
  std::vector<std::string> Read();
  // Starts the background restore (after joining an earlier one); none for memory engines.
  void StartRestore();
  // Waits for the restore thread, unless called from it.
  void Join();
  // Loads the records `opts` selects into memory until the memory threshold; returns how many.
  base::Result<int> RestoreKeys(const disk::ForEachRecordOpts& opts);

 private:
  void restore();

  RedisEngine& e_;
  std::jthread thread_;
};

}  // namespace kv::engine
