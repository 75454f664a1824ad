// The string command family: SET with its options, SETNX, SETEX, PSETEX, GETSET, GETDEL,
// GETEX, MSET, MSETNX, MSETEX, GET, MGET, STRLEN, GETRANGE (and SUBSTR), DIGEST, the INCR and
// DECR family, INCRBYFLOAT, APPEND, SETRANGE and DELEX. Handlers parse their arguments on the
// connection's thread, then hand a closure to one executor of the engine, which runs it under
// the key locks; the closure calls the string store, writes the one reply and records the
// keyspace notifications.
#pragma once

#include <span>
#include <string_view>

#include "kv/engine/command_env.h"

namespace kv::engine {

// Registers every handler of the family with RegisterCmd; only while the handler table is
// being built.
void RegisterStringCommands();

// The family's command names with their handlers (SUBSTR shares GETRANGE's), for tests that
// install them through testing::OverrideHandlerForTesting.
std::span<const NamedHandler> StringCommandHandlers();

}  // namespace kv::engine
