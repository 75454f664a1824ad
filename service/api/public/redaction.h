// Response redaction for admin tokens. A handler whose routes an admin token may read stores its
// response as a RedactValue tree under the request local "zolvex_response"; the middleware then
// writes that tree again through RedactMarshal, which masks every record field that carries the
// redaction marker, writes map keys in sorted order and indents by two spaces. Without a stored
// response an admin token gets only the status and headers.
//
// Values are owned by one request; nothing here is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/api/server/server.h"
#include "service/util/httpconv/header.h"

namespace zolvex::api::publicapi {

// A plain value tree: what a response record becomes for redaction.
struct RedactValue {
  enum class Kind { kNull, kString, kInt, kBool, kDouble, kList, kMap, kRecord };
  struct Field {
    std::string Key;  // JSON key
    bool OmitEmpty = false;
    bool Redact = false;
    bool Embedded = false;  // an embedded record without a key: its fields join the outer ones
    RedactValue* Value() const { return value.get(); }
    std::shared_ptr<RedactValue> value;
  };

  Kind kind = Kind::kNull;
  std::string text;  // kString
  int64_t i = 0;     // kInt
  bool b = false;    // kBool
  double d = 0;      // kDouble
  std::vector<RedactValue> list;
  struct MapEntry;
  std::vector<MapEntry> map;  // walk order as given
  std::vector<Field> fields;  // kRecord, declared order
  bool absent = false;        // kList/kMap: none at all (an empty one is present)

  static RedactValue Null();  // defined below, where the value is complete
  static RedactValue Str(std::string s);
  static RedactValue Int(int64_t v);
  static RedactValue Bool(bool v);
  static RedactValue List(std::vector<RedactValue> v);
  static RedactValue Map(std::vector<MapEntry> v);
  static RedactValue Headers(const util::httpconv::Header& h);
  static RedactValue Record();
  RedactValue& Add(std::string key, RedactValue v, bool redact = false, bool omit_empty = false);
};

// A key and its value in a map. Its own type rather than a std::pair: a pair of a value that is
// still being declared cannot be instantiated (clang refuses it).
struct RedactValue::MapEntry {
  std::string first;
  RedactValue second;
};

inline RedactValue RedactValue::Null() { return {}; }

// "[REDACTED, len=%d, size=%s]" of a text of `len` bytes.
std::string MaskText(size_t len);
// The tree as indented JSON with sorted keys and the marked fields masked.
base::Result<std::string> RedactMarshal(const RedactValue& v);

// Stores the response object for an admin view of this request.
void SetRedactableResponse(server::Ctx& c, RedactValue v);
// The middleware.
base::Status WithResponseRedaction(server::Ctx& c);

}  // namespace zolvex::api::publicapi
