// Reading JSON text into document values, and the merge patch.
//
// Parse reads the first JSON value of a text (what follows it is not looked at) and turns each
// number into an integer when its exact text is a base-10 signed 64-bit integer, else into a
// double ("ERR value is not a valid float" when it is neither, as 1e400). Containers nested
// deeper than kMaxJsonDepth are refused. Strings may hold bytes that are not valid UTF-8; the
// writers escape them. Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "kv/util/json/value.h"

namespace kv::util::json {

inline constexpr std::string_view kErrNotAFloat = "ERR value is not a valid float";
inline constexpr std::string_view kErrTooDeep =
    "ERR JSON value is nested too deeply (the limit is 512 levels)";
inline constexpr std::string_view kErrTrailing = "trailing content after JSON value";

base::Result<Value> Parse(std::string_view text);

// As Parse, but the whole text must be exactly one JSON value (white space may follow it).
base::Result<Value> UnmarshalWithNumber(std::string_view text);

// The merge patch: when both are objects, the current value's members merged into a copy of
// the patch (a null patch member removes the member), else the patch. Neither input changes.
Value MergeValues(const Value& current, const Value& patch);

// A copy of an object in which nested objects are copied too.
Object CopyMap(const Object& o);

}  // namespace kv::util::json
