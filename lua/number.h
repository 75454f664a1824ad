// Number parsing and printing shared by the whole interpreter: the one text-to-number rule
// (parseNumber, where a leading zero means octal), the number text rule and the shortest
// digits of a double. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lua {

// parseNumber: trims blanks, tabs and line feeds, then reads the integer form (with 0x, 0b,
// 0o and leading-zero octal prefixes, single underscores between digits) and otherwise the
// floating-point form (decimal, hexadecimal with a "p" exponent, inf, infinity, nan).
// Returns nothing when the text is not a number.
std::optional<double> ParseNumber(std::string_view text);

// The integer form of ParseNumber alone (prefixes, leading-zero octal, underscores, the signed
// 64-bit range), without falling back to the floating-point form.
std::optional<double> ParseIntegerForm(std::string_view text);

// The shortest decimal digits that read back as x (x finite, not zero, taken as |x|):
// digits d1..dn without a point, and the exponent e with x = d1.d2..dn * 10^e.
void ShortestDigits(double x, std::string* digits, int* exp10);

// Truncation towards zero into int64 where values outside the range (and NaN) give INT64_MIN.
int64_t TruncToInt64(double x);

}  // namespace lua
