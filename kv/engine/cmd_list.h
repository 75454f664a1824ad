// The list command family: LPUSH, RPUSH, LPUSHX, RPUSHX, LPOP, RPOP, LLEN, LRANGE, LINDEX, LSET,
// LINSERT, LREM, LTRIM and LPOS on one key; LMPOP, LMOVE and RPOPLPUSH across keys; and the
// blocking forms BLPOP, BRPOP, BLMPOP, BLMOVE and BRPOPLPUSH, which wait through the engine's
// blocking executor until a push onto one of their keys can serve them.
//
// Handlers parse their arguments on the connection's thread, then hand a closure to one
// executor of the engine, which runs it under the key locks; the closure calls the list store,
// writes the one reply, records the keyspace notifications and names the keys whose change may
// serve blocked clients.
#pragma once

#include <span>
#include <string_view>

#include "kv/engine/command_env.h"

namespace kv::engine {

// Registers every handler of the family with RegisterCmd (and the list value kind); only
// while the handler table is being built.
void RegisterListCommands();

// The family's command names with their handlers, in registration order, for tests that
// install them through testing::OverrideHandlerForTesting.
std::span<const NamedHandler> ListCommandHandlers();

}  // namespace kv::engine
