// The printf-style formatter behind string.format. It never fails: faulty directives print
// markers ("%!d(MISSING)", "%!(NOVERB)", "%!f(string=abc)", "%!(EXTRA int=60)"). Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lua/value.h"

namespace lua {

// Formats `args` by `fmt`. Values of other kinds than number and string print through their
// text for the verbs s, v, q, x and X (and booleans for t).
std::string FormatValues(std::string_view fmt, const std::vector<LValue>& args);

// How many arguments string.format hands over: the "%" count minus the "%%" pairs.
size_t FormatArgCount(std::string_view fmt);

}  // namespace lua
