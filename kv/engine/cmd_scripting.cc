// The scripting commands (EVAL, EVALSHA, SCRIPT, FUNCTION, FCALL).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterScriptingCommands() {}

}  // namespace kv::engine
