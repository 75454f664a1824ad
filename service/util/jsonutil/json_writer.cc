/*
 * Writes JSON text piece by piece into one string, placing commas from a record of the open
 * containers. Each value or key first passes through BeforeValue, which decides on the comma, and
 * then appends its own text; Value walks a boost::json tree through the same calls. A number JSON
 * cannot hold does not stop the writing: the first such error is kept in the status, which the
 * marshalling helpers check before they hand out the text.
 */
#include "service/util/jsonutil/json_writer.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/json_escape.h"
#include "service/util/base64/base64.h"
#include "service/util/utf8/utf8.h"

namespace zolvex::util::jsonutil {

void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  base::AppendJsonString(*out, s, base::WithHtml(base::kJsonService, escape_html));
}

base::Status AppendDouble(std::string* out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return base::Error("json: unsupported value: " +
                       std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  // Fixed notation stays below 1e21, so it needs at most 21 digits before the point, and 64 bytes
  // hold either form.
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded by hand, as it is below 1e-6 and would otherwise come out with an exponent.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (!exp_form) {
    out->append(text);
    return base::Ok();
  }
  // Exponents as "e-7" rather than "e-07".
  size_t e = text.find('e');
  // Keeps the "e" and its sign, then the digits without leading zeros: "1e-07" becomes "1e-7",
  // while "1e+21" is unchanged.
  out->append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  out->append(digits);
  return base::Ok();
}

void JsonWriter::BeforeValue() {
  // The value after a key follows the colon directly; its comma, if one was due, went before the
  // key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.clearBack();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push(true);
  return *this;
}

// No BeforeValue here: a closing bracket takes no comma, and the parent's flag was cleared when
// this container began.
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  first_.pop();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(&out_, key, escape_html_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(&out_, s, escape_html_);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  auto st = AppendDouble(&out_, v);
  // AppendDouble appends nothing when it fails, so null fills the place and the text stays well
  // formed.
  if (!st.ok()) {
    out_ += "null";
    if (status_.ok()) status_ = st;
  }
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::Bytes(std::string_view bytes) {
  BeforeValue();
  out_.push_back('"');
  out_ += base64::Encode(bytes);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Null();
    case boost::json::kind::bool_:
      return Bool(v.get_bool());
    case boost::json::kind::int64:
      return Int(v.get_int64());
    case boost::json::kind::uint64:
      return Uint(v.get_uint64());
    case boost::json::kind::double_:
      return Double(v.get_double());
    case boost::json::kind::string:
      return String(v.get_string());
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      return EndArray();
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(kv.key());
        Value(kv.value());
      }
      return EndObject();
  }
  return *this;
}

base::Result<std::string> MarshalWithoutHtmlEscape(const boost::json::value& v) {
  JsonWriter w(/*escape_html=*/false);
  w.Value(v);
  if (!w.status().ok()) return w.status().error();
  return w.Take();
}

std::pair<std::string, std::string> ConvertToJsonSafeString(std::string_view bytes) {
  // Empty input is valid UTF-8, so both parts come back empty.
  if (utf8::Valid(bytes)) return {std::string(bytes), std::string()};
  return {std::string(), base64::Encode(bytes)};
}

base::Result<std::string> CastToStringForJsonAny(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  JsonWriter w;
  w.Value(v);
  if (!w.status().ok()) return w.status().error();
  return w.Take();
}

}  // namespace zolvex::util::jsonutil
