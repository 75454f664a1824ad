// The bitmap commands (SETBIT, BITCOUNT, BITPOS, BITOP, BITFIELD).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterBitmapCommands() {}

}  // namespace kv::engine
