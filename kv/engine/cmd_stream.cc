// The stream and consumer-group commands (XADD, XREADGROUP, ...).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterStreamCommands() {}

}  // namespace kv::engine
