// The set commands (SADD, SINTER, SSCAN, ...).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterSetCommands() {}

}  // namespace kv::engine
