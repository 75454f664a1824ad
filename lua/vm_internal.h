// Language operations of the virtual machine that the libraries and the state API share.
#pragma once

#include <cstdint>

#include "lua/value.h"

namespace lua {

LValue ObjectArith(LState* L, uint32_t op, const LValue& lhs, const LValue& rhs);
// Concatenates `count` consecutive stack slots ending at absolute slot `last`.
LValue StringConcat(LState* L, int count, int last);
bool EqualsValues(LState* L, const LValue& lhs, const LValue& rhs, bool raw);
bool LessThanValues(LState* L, const LValue& lhs, const LValue& rhs);
bool LessEqualValues(LState* L, const LValue& lhs, const LValue& rhs);

}  // namespace lua
