/*
 * Runs the close hooks from a detached list, so a hook can register another without invalidating
 * the iteration.
 */
#include "kv/clients/client.h"

namespace kv::clients {

void BaseClient::RunCloseHooks() {
  std::vector<std::function<void()>> hooks;
  hooks.swap(on_close_);
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

}  // namespace kv::clients
