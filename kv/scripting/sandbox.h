// The sandboxed Lua state every script runs in: fixed standard libraries and script modules,
// the loaders and introspection functions replaced by functions that raise an error, every
// table reachable from the globals frozen, the per-kind metatables hidden and frozen, and two
// environments behind the read-only global table, each with its own `redis` table: the run
// environment (scripts and library functions) and the restricted environment (a library's
// body registering its functions). A state switches between them without being rebuilt.
//
// A state is used by one thread at a time (the registry hands it out exclusively); nothing here
// is shared between states or locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "lua/state.h"

namespace kv::scripting {

inline constexpr const char* kRunEnvKey = "_nelvora_run_env";
inline constexpr const char* kRestrictedEnvKey = "_nelvora_restricted_env";
inline constexpr const char* kCurrentModeKey = "_nelvora_current_mode";
inline constexpr const char* kStateVersionKey = "_nelvora_state_version";
inline constexpr const char* kFuncKeyPrefix = "__func_";
inline constexpr const char* kRedisModule = "redis";
inline constexpr const char* kRedisVersion = "8.4.0";
inline constexpr double kRedisVersionNum = 525312;  // 0x080400
inline constexpr const char* kSandboxMarker = "sandbox";
inline constexpr const char* kReadonlyMarker = "readonly";

// A set of host functions by name.
using FunctionSet = std::vector<std::pair<std::string, lua::LGClosure>>;

// Builds a state in run mode. A library or module that fails to load is returned as
// "ERR Error running script: <cause>".
base::Result<std::unique_ptr<lua::LState>> NewLuaState(const FunctionSet& run,
                                                       const FunctionSet& restricted,
                                                       int64_t maxMemory);

// Installs the environment under envKey (whose table must hold the module) behind the globals.
base::Status switchModuleEnv(lua::LState* L, std::string_view module, const char* envKey);
inline base::Status RunMode(lua::LState* L) { return switchModuleEnv(L, kRedisModule, kRunEnvKey); }
// Stores a value (a table is frozen first) in an environment, past its read-only flag. The
// name is one of a few fixed ones (KEYS, ARGV): it is interned for good.
base::Status setEnvGlobal(lua::LState* L, const char* envKey, std::string_view name,
                          const lua::LValue& value);
base::Status ClearRunGlobals(lua::LState* L, std::initializer_list<std::string_view> names);
// The run environment's table (null when the registry holds none), looked up once for the runs
// that one state serves one after another.
lua::LTable* RunEnvTable(lua::LState* L);
// Sets KEYS and ARGV of the run environment `env` (RunEnvTable's) to string tables made
// read-only ahead (their freezing is then no part of the call).
void SetFrozenRunTables(lua::LState* L, lua::LTable* env, lua::LTable* keys, lua::LTable* argv);
// The library version stored when the state was built; 0 when absent.
int64_t stateVersion(lua::LState* L);
void setStateVersion(lua::LState* L, int64_t version);
// Freezes a table and every table reachable from its values.
void freezeTable(lua::LState* L, lua::LTable* t, std::unordered_set<lua::LTable*>* visited);
// Calls require(module) and stores its result as the global `name`.
base::Status RequireGlobal(lua::LState* L, std::string_view name, std::string_view module);

// A name kept for the process's lifetime (a fixed string of the interpreter's pool), usable
// as a table key in every state without allocating per use: the run globals and registry keys
// that every run writes.
lua::LString* StaticName(std::string_view name);

// Registry access past the read-only flag (the registry is never frozen, but the helpers keep
// host writes uniform).
lua::LValue registryGet(lua::LState* L, std::string_view key);
void registrySet(lua::LState* L, std::string_view key, const lua::LValue& v);

}  // namespace kv::scripting
