// The standard libraries' openers. Each is a host function: called with the library name,
// it registers its module and returns the module table. OpenLibs opens them all in order.
#pragma once

#include "lua/state.h"

namespace lua {

void OpenLibs(LState* L);

int OpenPackage(LState* L);
int OpenBase(LState* L);
int OpenTable(LState* L);
int OpenIo(LState* L);
int OpenOs(LState* L);
int OpenString(LState* L);
int OpenMath(LState* L);
int OpenDebug(LState* L);
int OpenChannel(LState* L);
int OpenCoroutine(LState* L);

// tostring of a value (with __tostring), as a Lua value.
LValue ToStringValue(LState* L, const LValue& v);

}  // namespace lua
