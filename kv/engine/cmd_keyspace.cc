// The generic key commands (DEL, EXISTS, SCAN, EXPIRE, RENAME, DUMP, ...).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterKeyspaceCommands() {}

}  // namespace kv::engine
