/*
 * Replaces values in place with the marker that HashValue builds, a body as a whole and headers
 * value by value. Both header map types share RedactHeaderMap, which applies the fields in list
 * order. Nothing records that a value was already replaced, so a second pass hashes the marker
 * itself.
 */
#include "service/redact/redact.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "service/proto/message.pb.h"

namespace zolvex::redact {
namespace {

bool HasBody(const Fields& fields) {
  return std::find(fields.begin(), fields.end(), "body") != fields.end();
}

// Walks the fields over any header map; `values_of` gives the mutable value list of an entry.
template <typename Map, typename ValuesOf>
void RedactHeaderMap(Map* headers, const Fields& fields, ValuesOf values_of) {
  if (headers == nullptr) return;
  for (const auto& f : fields) {
    if (f == "header") {
      for (auto& entry : *headers) {
        for (auto& v : values_of(entry.second)) v = HashValue(v);
      }
      // Ends the walk so that a later "header[Name]" does not hash a marker again; values matched
      // by a named field earlier in the list have by now been hashed twice.
      return;
    }
    if (f.size() >= 8 && f.rfind("header[", 0) == 0 && f.back() == ']') {
      // "header[X-A]" has 11 characters, so this takes 3 from position 7: "X-A".
      std::string_view name = std::string_view(f).substr(7, f.size() - 8);
      for (auto& entry : *headers) {
        if (!base::EqualsIgnoreCase(entry.first, name)) continue;
        for (auto& v : values_of(entry.second)) v = HashValue(v);
      }
    }
  }
}

}  // namespace

std::string HashValue(std::string_view value) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out = kRedactedPrefix;
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void RedactBody(std::string* body, const Fields& fields) {
  // An empty body stays empty, whereas an empty header value is hashed like the rest.
  if (body == nullptr || body->empty() || !HasBody(fields)) return;
  *body = HashValue(*body);
}

void RedactResponseBody(std::string* body, const Fields& fields) { RedactBody(body, fields); }

void RedactHeaders(util::httpconv::Header* headers, const Fields& fields) {
  // The explicit reference return type matters: without it the lambda returns a copy and the
  // hashes never reach the map.
  RedactHeaderMap(headers, fields,
                  [](std::vector<std::string>& v) -> std::vector<std::string>& { return v; });
}

void RedactHeaders(google::protobuf::Map<std::string, proto::HeaderValues>* headers,
                   const Fields& fields) {
  RedactHeaderMap(headers, fields,
                  [](proto::HeaderValues& hv) -> google::protobuf::RepeatedPtrField<std::string>& {
                    return *hv.mutable_values();
                  });
}

Fields FieldsOf(const google::protobuf::RepeatedPtrField<std::string>& f) {
  return Fields(f.begin(), f.end());
}

}  // namespace zolvex::redact
