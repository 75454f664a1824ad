// JsonWriter builds JSON text in the exact member order its caller writes, with the escaping of
// the service's JSON bodies: "<", ">" and "&" as \u003c, \u003e, \u0026 unless HTML escaping is
// switched off, U+2028 and U+2029 always escaped, invalid UTF-8 written as U+FFFD.
//
// Also the small JSON helpers of the service: marshalling without HTML escaping, the text or
// Base64 form of bytes, and the text form of any JSON value. A JsonWriter is a plain value owned
// by one thread; the free functions are pure.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zolvex::util::jsonutil {

// Appends `s` to `out` as a JSON string literal, quotes included.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html = true);

// Appends the shortest text that reads back as `v` (fixed notation for 1e-6 <= |v| < 1e21,
// exponent notation otherwise). NaN and infinities are not JSON: they give an error.
base::Status AppendDouble(std::string* out, double v);

class JsonWriter {
 public:
  explicit JsonWriter(bool escape_html = true) : escape_html_(escape_html) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Writes a double; NaN or infinity is recorded as an error (see status()) and written as null.
  JsonWriter& Double(double v);
  // Inserts `json`, which must already be one well-formed JSON value.
  JsonWriter& Raw(std::string_view json);
  // Standard Base64 of `bytes` as a JSON string.
  JsonWriter& Bytes(std::string_view bytes);
  // A boost::json value, objects in their stored member order.
  JsonWriter& Value(const boost::json::value& v);

  // Shorthands for "key": value members.
  template <typename F>
  JsonWriter& Member(std::string_view key, F&& write_value) {
    Key(key);
    write_value(*this);
    return *this;
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Room for a text of about `bytes`, for a writer that knows its size beforehand.
  void Reserve(size_t bytes) { out_.reserve(bytes); }
  base::Status status() const { return status_; }

 private:
  void BeforeValue();

  // Per open container, whether nothing is written in it yet: the innermost 64 in a word (most
  // texts never go deeper, and a writer then allocates nothing but its text), deeper ones after.
  class OpenContainers {
   public:
    bool empty() const { return depth_ == 0; }
    void push(bool first) {
      if (depth_ < 64) {
        bits_ = first ? bits_ | (uint64_t{1} << depth_) : bits_ & ~(uint64_t{1} << depth_);
      } else {
        deeper_.push_back(first);
      }
      ++depth_;
    }
    void pop() {
      --depth_;
      if (depth_ >= 64) deeper_.pop_back();
    }
    bool back() const { return depth_ <= 64 ? ((bits_ >> (depth_ - 1)) & 1) != 0 : deeper_.back(); }
    void clearBack() {
      if (depth_ <= 64) {
        bits_ &= ~(uint64_t{1} << (depth_ - 1));
      } else {
        deeper_.back() = false;
      }
    }

   private:
    uint64_t bits_ = 0;
    size_t depth_ = 0;
    std::vector<bool> deeper_;
  };

  bool escape_html_;
  std::string out_;
  OpenContainers first_;
  bool after_key_ = false;
  base::Status status_;
};

// The JSON text of `v` with "<", ">" and "&" left as they are, without a trailing newline; an
// encoding error (NaN or infinity) gives no text and that error.
base::Result<std::string> MarshalWithoutHtmlEscape(const boost::json::value& v);

// (text, Base64): valid UTF-8 comes back as the text with an empty Base64 part; anything else
// as an empty text and the standard Base64 of the bytes.
std::pair<std::string, std::string> ConvertToJsonSafeString(std::string_view bytes);

// A JSON string value unchanged, any other value as its JSON encoding.
base::Result<std::string> CastToStringForJsonAny(const boost::json::value& v);
// Bytes as their text.
inline std::string CastToStringForJsonAny(std::string_view bytes) { return std::string(bytes); }

}  // namespace zolvex::util::jsonutil
