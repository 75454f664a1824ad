/*
 * Forwards each call to the engine held by reference, adding no state, lock or check of its own,
 * so results and errors are the engine's, and the engine must outlive this object.
 */
#include "kv/engine/lifecycle.h"

#include <utility>

#include "kv/engine/engine.h"

namespace kv::engine {

bool Lifecycle::Pause() { return e_.Pause(); }

std::optional<base::Error> Lifecycle::Resume() { return e_.Resume(); }

void Lifecycle::StopRun(const std::function<void()>& fn) { e_.StopRun(fn); }

void Lifecycle::EvictAll() { e_.EvictAll(); }

void Lifecycle::RunMemoryMaintenance() { e_.runMemoryMaintenance(); }

void Lifecycle::AddIdleResource(std::function<void()> release, std::function<void()> restore) {
  e_.AddIdleResource(std::move(release), std::move(restore));
}

}  // namespace kv::engine
