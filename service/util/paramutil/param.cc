/*
 * Parses a JSON text and flattens it into a list, so that a lone value and an array reach the
 * caller in the same form. Both decoders check kinds strictly after parsing: nothing is converted
 * between text and number, and one bad element fails the whole call. SplitCommaList works on a
 * list that is already decoded and has no error result.
 */
#include "service/util/paramutil/param.h"

#include <boost/json.hpp>
#include <cmath>

namespace zolvex::util::paramutil {
namespace {

base::Result<boost::json::value> Parse(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::Error("json: " + ec.message());
  return v;
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// A number written with a fraction or exponent is held as a double and refused even when whole,
// such as 5.0. 4294967296 arrives as int64 and is caught by the range check, which must come
// before the narrowing cast.
base::Result<int32_t> ToInt32(const boost::json::value& v) {
  int64_t x = 0;
  if (v.is_int64()) {
    x = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= INT32_MAX) {
    x = static_cast<int64_t>(v.get_uint64());
  } else {
    return base::Error(std::string("json: cannot unmarshal ") + KindName(v) +
                       " into value of type int32");
  }
  if (x < INT32_MIN || x > INT32_MAX) {
    return base::Error("json: cannot unmarshal number " + std::to_string(x) +
                       " into value of type int32");
  }
  return static_cast<int32_t>(x);
}

}  // namespace

base::Result<std::vector<std::string>> DecodeStringSlice(std::string_view json) {
  ZV_ASSIGN_OR_RETURN(boost::json::value v, Parse(json));
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      // A null inside the array is refused too, though a bare null means the empty list.
      if (!e.is_string()) {
        return base::Error(std::string("json: cannot unmarshal ") + KindName(e) +
                           " into value of type string");
      }
      out.emplace_back(e.get_string());
    }
    return out;
  }
  if (!v.is_string()) {
    return base::Error(std::string("json: cannot unmarshal ") + KindName(v) +
                       " into value of type string");
  }
  // Only a lone empty text is dropped; [""] keeps its one empty element.
  if (!v.get_string().empty()) out.emplace_back(v.get_string());
  return out;
}

base::Result<std::vector<int32_t>> DecodeInt32Slice(std::string_view json) {
  std::vector<int32_t> out;
  // Compared before parsing, so null with spaces around it gets past this line and fails in
  // ToInt32.
  if (json == "null") return out;
  ZV_ASSIGN_OR_RETURN(boost::json::value v, Parse(json));
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      ZV_ASSIGN_OR_RETURN(int32_t x, ToInt32(e));
      out.push_back(x);
    }
    return out;
  }
  ZV_ASSIGN_OR_RETURN(int32_t x, ToInt32(v));
  out.push_back(x);
  return out;
}

std::vector<std::string> SplitCommaList(const std::vector<std::string>& list) {
  if (list.size() != 1 || list[0].find(',') == std::string::npos) return list;
  std::vector<std::string> out;
  std::string_view s = list[0];
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view piece =
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves start at the end of the text, where substr still yields an empty
    // piece: "a," gives "a" and "".
    start = comma + 1;
  }
  return out;
}

}  // namespace zolvex::util::paramutil
