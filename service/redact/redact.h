// Redaction of the parts of a stored message that its publisher marked sensitive, when the
// message (or one of its events) is shown again: each value is replaced by "REDACTED:" and the
// SHA-256 of the value, so equal values can still be compared.
//
// Redact fields: "body", "header" (all headers) or "header[Name]" (one header, any case).
// The in-place functions must not run on data another thread reads or writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/proto/fwd.h"
#include "service/util/httpconv/header.h"

namespace zolvex::redact {

inline constexpr char kRedactedPrefix[] = "REDACTED:";

using Fields = std::vector<std::string>;

// "REDACTED:" and the 64 lower-case hexadecimal digits of the SHA-256 of `value`.
std::string HashValue(std::string_view value);

// With "body" among the fields, a non-empty body becomes its redacted value. Null does nothing.
void RedactBody(std::string* body, const Fields& fields);
// The same for a body held as bytes.
void RedactResponseBody(std::string* body, const Fields& fields);

// Replaces header values as the fields say: "header" hashes every value and ends the walk;
// "header[Name]" hashes the values of every header named Name ignoring case. Null does nothing.
void RedactHeaders(util::httpconv::Header* headers, const Fields& fields);
void RedactHeaders(proto::HeaderMap* headers, const Fields& fields);

// The redact fields of a stored record.
Fields FieldsOf(const google::protobuf::RepeatedPtrField<std::string>& f);

}  // namespace zolvex::redact
