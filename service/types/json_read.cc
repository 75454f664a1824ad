/*
 * Parses JSON text and copies the members of an object into typed C++ fields. A caller runs
 * ParseJson, wraps the value with JsonObjectReader::Of and then calls one typed getter per field.
 * Each getter looks its member up through Find, returns success with `out` untouched when the
 * member is absent or null, and otherwise checks the kind of the value. The reader keeps only a
 * pointer to the object, so the parsed value has to outlive it.
 */
#include "service/types/json_read.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

#include "service/util/base64/base64.h"

namespace zolvex::types {

const char* JsonKindName(const boost::json::value& v) {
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

base::Result<boost::json::value> ParseJson(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::Error("json: " + ec.message());
  return v;
}

base::Result<JsonObjectReader> JsonObjectReader::Of(const boost::json::value& v,
                                                    std::string_view record) {
  // Null is read through one shared empty object, so every lookup misses. It is static because the
  // reader keeps the pointer after this call returns.
  static const boost::json::object kEmpty;
  if (v.is_null()) return JsonObjectReader(&kEmpty, record);
  if (!v.is_object()) {
    return base::Error(std::string("json: cannot unmarshal ") + JsonKindName(v) +
                       " into value of type " + std::string(record));
  }
  return JsonObjectReader(&v.get_object(), record);
}

const boost::json::value* JsonObjectReader::Find(std::string_view key) const {
  if (auto it = obj_->find(key); it != obj_->end()) return &it->value();
  // With no exact match the members are scanned in order and the first that matches without case
  // wins: for the key "url", an object holding "URL" and then "Url" gives the value of "URL".
  for (const auto& kv : *obj_) {
    std::string_view k = kv.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // tolower is undefined for negative values, which a plain char can hold for non-ASCII
          // bytes, hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &kv.value();
    }
  }
  return nullptr;
}

base::Error JsonObjectReader::TypeError(std::string_view key, const boost::json::value& v,
                                        std::string_view type) const {
  return base::Error(std::string("json: cannot unmarshal ") + JsonKindName(v) + " into field " +
                     record_ + "." + std::string(key) + " of type " + std::string(type));
}

base::Status JsonObjectReader::String(std::string_view key, std::string* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return TypeError(key, *v, "string");
  *out = std::string(v->get_string());
  return base::Ok();
}

base::Status JsonObjectReader::Int64(std::string_view key, int64_t* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  // Boost.JSON parses 5 as int64, but 5.0 as double and an integer above INT64_MAX as uint64; the
  // last two are refused here.
  if (v->is_int64()) {
    *out = v->get_int64();
    return base::Ok();
  }
  return TypeError(key, *v, "int64");
}

base::Status JsonObjectReader::Int32(std::string_view key, int32_t* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  // 2147483648 fits int64 but not int32, so it gets the type error instead of wrapping to a
  // negative number.
  if (v->is_int64() && v->get_int64() >= INT32_MIN && v->get_int64() <= INT32_MAX) {
    *out = static_cast<int32_t>(v->get_int64());
    return base::Ok();
  }
  return TypeError(key, *v, "int32");
}

base::Status JsonObjectReader::Uint64(std::string_view key, uint64_t* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  // The parser yields uint64 only for integers too large for int64; smaller ones arrive as int64
  // and are taken below when not negative.
  if (v->is_uint64()) {
    *out = v->get_uint64();
    return base::Ok();
  }
  if (v->is_int64() && v->get_int64() >= 0) {
    *out = static_cast<uint64_t>(v->get_int64());
    return base::Ok();
  }
  return TypeError(key, *v, "uint64");
}

base::Status JsonObjectReader::Double(std::string_view key, double* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_number()) return TypeError(key, *v, "float64");
  *out = v->to_number<double>();
  return base::Ok();
}

base::Status JsonObjectReader::Bool(std::string_view key, bool* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_bool()) return TypeError(key, *v, "bool");
  *out = v->get_bool();
  return base::Ok();
}

base::Status JsonObjectReader::Bytes(std::string_view key, std::string* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return TypeError(key, *v, "[]uint8");
  auto decoded = util::base64::Decode(v->get_string());
  // A Base64 error is passed on as it is, without the record or member name.
  if (!decoded.ok()) return decoded.error();
  *out = std::move(decoded).value();
  return base::Ok();
}

base::Status JsonObjectReader::Headers(std::string_view key, HeaderMap* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_object()) return TypeError(key, *v, "http.Header");
  // Cleared only now, so an absent or null member keeps what `out` held. An error on a later
  // element leaves the part read so far in `out`.
  out->clear();
  for (const auto& kv : v->get_object()) {
    // The entry is made before the null check, so {"X-A": null} gives the name with an empty list.
    // Names go in as written, not canonicalised.
    auto& values = (*out)[std::string(kv.key())];
    if (kv.value().is_null()) continue;
    if (!kv.value().is_array()) return TypeError(key, kv.value(), "[]string");
    for (const auto& e : kv.value().get_array()) {
      if (!e.is_string()) return TypeError(key, e, "string");
      values.emplace_back(e.get_string());
    }
  }
  return base::Ok();
}

base::Status JsonObjectReader::Strings(std::string_view key, std::vector<std::string>* out) const {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  out->clear();
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return TypeError(key, e, "string");
    out->emplace_back(e.get_string());
  }
  return base::Ok();
}

}  // namespace zolvex::types
