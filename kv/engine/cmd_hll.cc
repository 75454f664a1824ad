// The HyperLogLog commands (PFADD, PFCOUNT, PFMERGE, ...).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterHyperLogLogCommands() {}

}  // namespace kv::engine
