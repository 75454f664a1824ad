// Reading JSON text into document values, and the merge patch.
//
// Parse reads the first JSON value of a text (what follows it is not looked at) and turns each
// number into an integer when its exact text is a base-10 signed 64-bit integer, else into a
// double ("ERR value is not a valid float" when it is neither, as 1e400). Containers nested
// deeper than kMaxJsonDepth are refused. Strings may hold bytes that are not valid UTF-8; the
// writers escape them. Pure functions, safe from any thread.
//
// UnmarshalWithNumber reads the same way but converts no number: each keeps its exact text, so a
// reader that wants a number of some kind (an unsigned 64-bit integer, say) converts the text
// itself, and a number of any size reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/util/json/value.h"

namespace kv::util::json {

inline constexpr std::string_view kErrNotAFloat = "ERR value is not a valid float";
inline constexpr std::string_view kErrTooDeep =
    "ERR JSON value is nested too deeply (the limit is 512 levels)";
inline constexpr std::string_view kErrTrailing = "trailing content after JSON value";

base::Result<Value> Parse(std::string_view text);

// A JSON value read with its numbers kept as text. In `value` every number stands as an unsigned
// integer, the index of its text in `numbers` (Parse never makes unsigned integers, so the kind
// is free to mark them); everything else is as Parse reads it.
struct NumberTextValue {
  Value value;
  std::vector<std::string> numbers;

  // The text of a number of `value`, or nullptr for any other value.
  const std::string* NumberText(const Value& v) const {
    if (!v.is_uint64() || v.get_uint64() >= numbers.size()) return nullptr;
    return &numbers[v.get_uint64()];
  }
};

// The whole text must be exactly one JSON value (white space may follow it); numbers keep their
// texts, so no number makes it fail.
base::Result<NumberTextValue> UnmarshalWithNumber(std::string_view text);

// The merge patch: when both are objects, the current value's members merged into a copy of
// the patch (a null patch member removes the member), else the patch. Neither input changes.
Value MergeValues(const Value& current, const Value& patch);

// A copy of an object in which nested objects are copied too.
Object CopyMap(const Object& o);

}  // namespace kv::util::json
