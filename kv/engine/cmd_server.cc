// The server commands (INFO, CONFIG, COMMAND, DBSIZE, FLUSHALL, ...).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterServerCommands() {}

}  // namespace kv::engine
