// The script modules every sandboxed state offers beside the standard libraries: bit (32-bit
// integer operations), os (only clock), struct (fixed byte layouts), cmsgpack (MessagePack) and
// cjson (JSON). Each loader installs one global table of host functions that keep no state of
// their own (os keeps the run's start time in the state's registry). A state and its modules
// are used by one thread at a time.
#pragma once

#include <chrono>

#include "lua/state.h"

namespace kv::scripting {

// Deepest nesting of tables that the JSON and MessagePack readers and the JSON writer accept.
inline constexpr int kMaxNestingDepth = 1000;

void LoadBitModule(lua::LState* L);
// Registers "os" with the one function "clock"; returns the loader's error.
base::Status LoadOsModule(lua::LState* L);
// Stores the current time as the start of the run that os.clock measures from.
void SetStartTime(lua::LState* L);
// The same with the run's start as its runner read it (no second reading of the clock).
void SetStartTime(lua::LState* L, std::chrono::steady_clock::time_point start);
void LoadStructModule(lua::LState* L);
void LoadMsgpackModule(lua::LState* L);
// The loader of the JSON module (for require "json"): pushes the table with encode and decode.
int OpenJsonModule(lua::LState* L);

}  // namespace kv::scripting
