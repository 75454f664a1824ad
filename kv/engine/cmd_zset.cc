// The sorted-set commands (ZADD, ZRANGE, the blocking pops, ...).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterSortedSetCommands() {}

}  // namespace kv::engine
