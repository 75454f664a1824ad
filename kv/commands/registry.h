// Internal: the family registration functions, run in ID order while the table is built.
#pragma once

#include "kv/commands/table.h"

namespace kv::commands::internal {

void RegisterAll(Registrar& r);

}  // namespace kv::commands::internal
