// The printf-style formatter behind string.format. It never fails: faulty directives print
// markers ("%!d(MISSING)", "%!(NOVERB)", "%!f(string=abc)", "%!(EXTRA int=60)"). Pure but for the
// caller's callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lua/value.h"

namespace lua {

// Called with the result so far and the length of the next piece before the piece joins it
// (string.format charges the room against the state's memory limit there).
using BeforeAppendFn = std::function<void(std::string& out, size_t n)>;

// Formats `args` by `fmt`. Values of other kinds than number and string print through their
// text for the verbs s, v, q, x and X (and booleans for t).
std::string FormatValues(std::string_view fmt, const std::vector<LValue>& args,
                         const BeforeAppendFn& before_append = {});

// FormatValues' text for the formats scripts use most (keys and numbers: "key:%04d", "%.0f"),
// written into buf[0, cap) without allocating: literal text, "%%", and directives of the verbs d,
// i and f given a number, and s given a string, with no flag but zeros, an optional width and
// (but for s) an optional precision. `args` are FormatArgCount(fmt) or fewer values. False for
// any other format or argument, for a missing or extra argument, and for a result longer than
// cap: the caller then formats with FormatValues. *len is the result's length.
bool FormatSimple(std::string_view fmt, const LValue* args, size_t nargs, char* buf, size_t cap,
                  size_t* len);

// How many arguments string.format hands over: the "%" count minus the "%%" pairs.
size_t FormatArgCount(std::string_view fmt);

}  // namespace lua
