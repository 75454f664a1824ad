#include "service/types/header_map.h"

#include "service/proto/message.pb.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::types {

HeaderMap FromProtoHeaders(const proto::HeaderMap& h) {
  HeaderMap out;
  for (const auto& [name, hv] : h) out[name].assign(hv.values().begin(), hv.values().end());
  return out;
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
