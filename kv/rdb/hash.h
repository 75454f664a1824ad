// The hash kind's payload. This system writes type 4 (a count, then each field and its value)
// for a hash whose fields have no expiry of their own, and type 24 (a base time of 0, a count,
// then per field its expiry in Unix milliseconds plus 1, or 0 for none, the field and the
// value) for one where some field has. It reads types 4, 9 (zipmap), 13 (ziplist),
// 16 (listpack), 24 and 25 (listpack of field, value, expiry triples).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "kv/rdb/writer.h"

namespace kv::rdb {

struct HashField {
  std::string_view Name;
  std::string_view Value;
  int64_t ExpireMillis = 0;  // Unix milliseconds; 0: no expiry of its own
};

// Type 4: the fields' names and values (expiries are not looked at).
base::Status WriteHashValue(Writer& w, std::span<const HashField> fields);
// Type 24: names, values and expiries.
base::Status WriteHashWithMetadata(Writer& w, std::span<const HashField> fields);

}  // namespace kv::rdb
