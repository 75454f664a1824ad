// The header maps of the service's JSON records (header name to its values) and their JSON
// form: an object with sorted names, each value an array of texts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/proto/records.h"
#include "service/util/httpconv/header.h"

namespace zolvex::util::jsonutil {
class JsonWriter;
}  // namespace zolvex::util::jsonutil

namespace zolvex::types {

using HeaderMap = util::httpconv::Header;

// The stored header map as a header map with canonical names; names that differ only by case
// are joined, their values in the byte order of the stored names.
HeaderMap FromProtoHeaders(const proto::HeaderMap& h);

// Writes `h`; an empty map is written as null.
void WriteHeaders(util::jsonutil::JsonWriter& w, const HeaderMap& h);

// Writes a list of texts; an empty list is written as null.
void WriteStrings(util::jsonutil::JsonWriter& w, const std::vector<std::string>& v);

}  // namespace zolvex::types
