// Lifecycle: the run-state transitions of an engine beyond Start and Stop, as the embedding
// server and the administration families drive them: pausing (memory cleared, disk database
// closed, resources released) and resuming, the final stop with the embedder's own shutdown
// step, the eviction of every resident key, one round of memory maintenance, and the resources
// an idle engine releases. The state itself is RedisEngine::RunState() (run_state.h).
//
// Thread safety: every method may be called from any thread; the transitions take the engine's
// global lock. AddIdleResource is called while the embedder builds the engine, before Start.
#pragma once

#include <functional>
#include <optional>

#include "base/result.h"

namespace kv::engine {

class RedisEngine;

class Lifecycle {
 public:
  explicit Lifecycle(RedisEngine& e) : e_(e) {}
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Pauses a running engine; false when it could not (already paused, operations in flight,
  // clients blocked).
  bool Pause();
  // Resumes a paused engine; the error of reopening its disk database.
  std::optional<base::Error> Resume();
  // Stops the engine for good: fn (the embedder's own shutdown step) runs once the engine
  // refuses new work and before the persistence stops.
  void StopRun(const std::function<void()>& fn);
  // Drops every resident key that the disk database can load back.
  void EvictAll();
  // Runs the periodic memory maintenance once (the periodic loop, and tests).
  void RunMemoryMaintenance();
  // A resource released when the engine pauses and restored when it resumes.
  void AddIdleResource(std::function<void()> release, std::function<void()> restore);

 private:
  RedisEngine& e_;
};

}  // namespace kv::engine
