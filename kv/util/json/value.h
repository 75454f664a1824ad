// The document values of JSON keys: a Boost.JSON value holding an object (members in no fixed
// order), an array, a string, a signed 64-bit integer, a double, a boolean or null. The readers
// of this package never produce unsigned integers, so every number is an int64 or a double.
// Values are plain data: share one between threads only under its key's lock.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kv::util::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// The deepest nesting of containers a document may have. It matches what RESTORE accepts, and
// keeps every recursive walk over a document far from the end of a thread's stack.
inline constexpr int kMaxJsonDepth = 512;

// The name of a value's kind as error texts print it ("object", "array", "string", "integer",
// "number", "boolean", "null"); "none" for a missing value.
std::string_view KindName(const Value* v);

inline bool IsContainer(const Value& v) { return v.is_object() || v.is_array(); }

// Nesting depth of containers: 0 for a scalar, 1 for [] or {}, 2 for [[]] ...
int Depth(const Value& v);

namespace internal {
// Joins texts and integers into one message text.
inline void CatOne(std::string& out, std::string_view s) { out.append(s); }
template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
void CatOne(std::string& out, I v) {
  out += std::to_string(v);
}
template <typename... A>
std::string Cat(const A&... a) {
  std::string out;
  (CatOne(out, a), ...);
  return out;
}
}  // namespace internal

}  // namespace kv::util::json
