/*
 * Forwards each step to the engine held by reference, which must outlive this object.
 */
#include "kv/engine/exec_steps.h"

#include "kv/engine/engine.h"

namespace kv::engine {

std::optional<base::Error> ExecSteps::ErrorIfReadonly(const Context& ctx) const {
  return e_.ErrorIfReadonly(ctx);
}

base::Status ExecSteps::CheckDataSize() { return e_.CheckDataSize(); }

// A wait of up to 100 ms passes without probing the connection.
bool ExecSteps::CheckClientIsAlive(Client& client, Duration waited) {
  return e_.CheckClientIsAlive(client, waited);
}

void ExecSteps::NotifyIfNeeded(Context& ctx) { e_.NotifyIfNeeded(ctx); }

// A refusal also marks a started transaction as failed.
bool ExecSteps::CheckKeys(Client& client, Context& ctx, std::span<const std::string> keys) {
  return e_.checkKeys(client, ctx, keys);
}

}  // namespace kv::engine
