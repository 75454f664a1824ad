// The two number texts of string values and of the data commands' numeric arguments, and the
// one text form of a stored float result.
//
// Decimal integer text: an optional "+" or "-", then one or more ASCII digits (leading zeros
// allowed), nothing else, within the signed 64-bit range.
//
// Float text: an optional sign, then "inf", "infinity" or "nan" in any case, or a decimal
// number (digits with an optional "." and fraction, at least one digit, an optional exponent
// "e"/"E" with an optional sign and digits), or a hexadecimal number ("0x"/"0X", hex digits
// with an optional "." and fraction, then a mandatory "p"/"P" binary exponent). A single "_" may
// stand between two digits, or between the hexadecimal prefix and a digit. No blanks. A number
// whose magnitude lies beyond the double range does not parse (underflow rounds towards 0).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::store {

// The value of decimal integer text, or nullopt.
std::optional<int64_t> ParseDecimalInt(std::string_view text);

// The value of float text (possibly NaN or infinite when the text names one), or nullopt.
std::optional<double> ParseFloatText(std::string_view text);

// The stored text of a float: "inf", "-inf", "nan", else what %.17g prints.
std::string FormatFloatText(double value);

// The shortest decimal text of an integer.
std::string FormatDecimalInt(int64_t value);

}  // namespace kv::store
