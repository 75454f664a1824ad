// The geo commands (GEOADD, GEOSEARCH, ...).
#include "kv/engine/handlers.h"

namespace kv::engine {

void RegisterGeoCommands() {}

}  // namespace kv::engine
