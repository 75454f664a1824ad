// The sparse array kind's payload (type 28, this system's own) and the text functions that
// make every array value text come back unchanged: a value is stored as an integer, a float, a
// short string or a string by the text it has, and printed back to the same text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/rdb/writer.h"

namespace kv::rdb {

inline constexpr uint64_t kNoArrayCursor = ~uint64_t{0};

enum ArrayValueKind : uint64_t {
  kArrayString = 0,
  kArrayInt = 1,
  kArrayFloat = 2,
  kArraySmallString = 3,
};

struct ArrayValue {
  ArrayValueKind kind = kArraySmallString;
  int64_t integer = 0;
  double number = 0;
};

ArrayValue encodeArrayValue(std::string_view text);
bool parseArrayInt(std::string_view text, int64_t* out);
bool parseArrayFloat(std::string_view text, double* out);
std::string formatArrayFloat(double d);
std::string d2string(double d);

// Writes the type byte and the array body: indexes and values pairwise, the insert cursor
// (kNoArrayCursor for none).
base::Status WriteArrayValue(Writer& w, std::span<const uint64_t> indexes,
                             std::span<const std::string> values, uint64_t insert_cursor);

}  // namespace kv::rdb
