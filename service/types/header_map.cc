#include "service/types/header_map.h"

#include "service/proto/message.pb.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::types {

HeaderMap FromProtoHeaders(const proto::HeaderMap& h) {
  // Header maps are looked up by canonical name, but a stored map may hold a name as a user
  // wrote it in JSON (a waiter's timeout headers, or records kept before names were
  // canonicalised on the way in). The sorted copy joins such names in a fixed order.
  HeaderMap sorted = util::httpconv::ProtoToHttpHeader(h);
  for (const auto& entry : sorted) {
    if (util::httpconv::CanonicalHeaderKey(entry.first) != entry.first) {
      return util::httpconv::Clone(sorted);
    }
  }
  return sorted;
}

void WriteHeaders(util::jsonutil::JsonWriter& w, const HeaderMap& h) {
  if (h.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [name, values] : h) {
    w.Key(name);
    WriteStrings(w, values);
  }
  w.EndObject();
}

void WriteStrings(util::jsonutil::JsonWriter& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace zolvex::types
