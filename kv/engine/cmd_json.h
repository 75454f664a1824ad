// The JSON command family's handlers (see cmd_json.cc).
#pragma once

#include <span>

#include "kv/engine/command_env.h"

namespace kv::engine {

// Registers every handler of the family with RegisterCmd (and its value kind); only while the
// handler table is being built.
void RegisterJsonCommands();

// The family's command names with their handlers, in registration order, for tests that
// install them through testing::OverrideHandlerForTesting.
std::span<const NamedHandler> JsonCommandHandlers();

}  // namespace kv::engine
