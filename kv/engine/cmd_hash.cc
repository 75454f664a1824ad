// The hash commands (HSET, HGET, the field-expiry family, HSCAN, ...).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterHashCommands() {}

}  // namespace kv::engine
