// Reading JSON objects into the plain records of this package: member names matched exactly
// or, failing that, without regard to case; unknown members ignored; null leaves a field at
// its zero value; a value of the wrong kind is an error naming the record and the member.
// A JsonObjectReader borrows the object it reads; use it within one thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/types/header_map.h"

namespace zolvex::types {

// Parses `json`; "json: <reason>" on a syntax error.
base::Result<boost::json::value> ParseJson(std::string_view json);

class JsonObjectReader {
 public:
  // Refuses a value that is not an object (null reads as an empty object).
  static base::Result<JsonObjectReader> Of(const boost::json::value& v, std::string_view record);

  // The member, or null when absent.
  const boost::json::value* Find(std::string_view key) const;

  base::Status String(std::string_view key, std::string* out) const;
  base::Status Int64(std::string_view key, int64_t* out) const;
  base::Status Int32(std::string_view key, int32_t* out) const;
  base::Status Uint64(std::string_view key, uint64_t* out) const;
  base::Status Double(std::string_view key, double* out) const;
  base::Status Bool(std::string_view key, bool* out) const;
  // Standard Base64 text decoded to bytes.
  base::Status Bytes(std::string_view key, std::string* out) const;
  base::Status Headers(std::string_view key, HeaderMap* out) const;
  base::Status Strings(std::string_view key, std::vector<std::string>* out) const;

  base::Error TypeError(std::string_view key, const boost::json::value& v,
                        std::string_view type) const;

 private:
  JsonObjectReader(const boost::json::object* obj, std::string_view record)
      : obj_(obj), record_(record) {}
  const boost::json::object* obj_;
  std::string record_;
};

// The JSON kind name used in decoding errors ("string", "number", "object", ...).
const char* JsonKindName(const boost::json::value& v);

}  // namespace zolvex::types
