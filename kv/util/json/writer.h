// The JSON text forms of document values that reach replies and stored records.
//
// The compact form has no whitespace; the indented form puts each member and element on its
// own line, one tab per level (at most 30), with a space after each colon, and also escapes
// "<", ">" and "&". Integers are written in decimal; floats (FormatJsonFloat) with the fewest
// digits that read back to the same double, in exponent form when the decimal exponent is below
// -4 or at least 6 (1e+06, 1.5e-07) and in plain form otherwise (100000, 0.0001, 3). Object
// members come in the object's iteration order. Pure functions, safe from any thread.
#pragma once

#include <string>

#include "kv/util/json/value.h"

namespace kv::util::json {

enum class TextForm { kCompact, kIndented };

void AppendJson(std::string& out, const Value& v, TextForm form = TextForm::kCompact);
std::string WriteCompact(const Value& v);
std::string WriteIndented(const Value& v);

// A float as the documents write it; a value that is not finite is written as "null", since
// JSON has no text for it.
void AppendJsonFloat(std::string& out, double d);
std::string FormatJsonFloat(double d);

// A string literal as stored in document records: quotes around the escaped text, "<", ">"
// and "&" escaped too.
void AppendLeafString(std::string& out, std::string_view s);

}  // namespace kv::util::json
