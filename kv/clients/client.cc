#include "kv/clients/client.h"

#include <stdexcept>

namespace kv::clients {

void BaseClient::ImplementMe() { throw std::logic_error(kImplementMe); }

void BaseClient::RunCloseHooks() {
  std::vector<std::function<void()>> hooks;
  hooks.swap(onClose_);
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

}  // namespace kv::clients
