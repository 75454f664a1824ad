/*
 * Passes a string value between the payload and the handler or writer: reading forwards the
 * decoded bytes to HandleString, writing puts the type byte first.
 */
#include "kv/rdb/string.h"

#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"

namespace kv::rdb {

base::Status ReadStringObject(ValueReader& r, std::string_view key, ValueHandler& h) {
  ZV_ASSIGN_OR_RETURN(Str s, r.ReadString());
  return h.HandleString(key, s.view());
}

base::Status WriteStringValue(Writer& w, std::string_view value) {
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeString));
  return w.WriteString(value);
}

}  // namespace kv::rdb
