// FormatFloat gives the one text form of a double used in replies and stored float results:
// "inf", "-inf", "nan", else printf's %.17g ("1.5", "0.10000000000000001", "1e+17", "-0").
// Pure function, safe from any thread.
#pragma once

#include <string>

namespace kv::shared::strutil {

std::string FormatFloat(double value);

// Appends the same text to `out` without an intermediate string. Returns the bytes appended.
size_t AppendFloat(std::string& out, double value);

}  // namespace kv::shared::strutil
