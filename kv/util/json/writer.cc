/*
 * Turns a document value into JSON text by one recursive function that appends to the caller's
 * string. The public writers differ only in the form they pass and in whether they return a new
 * string or extend a given one. Floats take a path of their own, which derives both number layouts
 * from a single conversion.
 */
#include "kv/util/json/writer.h"

#include <charconv>
#include <cmath>

#include "base/json_escape.h"

namespace kv::util::json {

namespace {

// Caps only the tabs, not the nesting: level 31 and deeper are still written, with 30 tabs.
constexpr int kMaxIndentTabs = 30;

void Newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(std::min(level, kMaxIndentTabs)), '\t');
}

// Recurses once per nesting level, so stack use grows with the depth of the document. `level` is
// that of the value itself; its children are placed at level + 1.
void Append(std::string& out, const Value& v, TextForm form, int level) {
  const bool indent = form == TextForm::kIndented;
  const base::JsonEscape mode = base::WithHtml(base::kJsonDocument, indent);
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64: {
      // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot
      // run out of room. It writes no terminating zero; r.ptr marks the end.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::double_:
      AppendJsonFloat(out, v.get_double());
      return;
    case boost::json::kind::string:
      out.push_back('"');
      base::AppendJsonBody(out, v.get_string(), mode);
      out.push_back('"');
      return;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      // Returning early keeps an empty array as "[]" in the indented form too, with no line break
      // between the brackets.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) Newline(out, level + 1);
        Append(out, e, form, level + 1);
      }
      if (indent) Newline(out, level);
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& m : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) Newline(out, level + 1);
        out.push_back('"');
        base::AppendJsonBody(out, m.key(), mode);
        out += indent ? "\": " : "\":";
        Append(out, m.value(), form, level + 1);
      }
      if (indent) Newline(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJsonFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest digits once, in exponent form; the plain form is laid out from them.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  size_t at = e + 1;
  // from_chars accepts a minus sign but no plus, so the "+" of "e+06" has to be skipped first.
  if (at < s.size() && s[at] == '+') ++at;
  int exp = 0;
  std::from_chars(s.data() + at, s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  std::string_view mant = s.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t n = 0;
  for (char c : mant) {
    // Dropping the point leaves the bare digits: 1.2345e+03 becomes "12345" with exp 3.
    if (c != '.') digits[n++] = c;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00125 is 1.25e-03: after "0." come two zeros, then "125".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // 1500 is 1.5e+03: two digits for four integer places, so two zeros are added and no point is
  // written.
  if (n <= int_len) {
    out.append(digits, n);
    out.append(int_len - n, '0');
    return;
  }
  // 1234.5 has the digits "12345" and four integer places, which puts the point before the 5.
  out.append(digits, int_len);
  out.push_back('.');
  out.append(digits + int_len, n - int_len);
}

std::string FormatJsonFloat(double d) {
  std::string out;
  AppendJsonFloat(out, d);
  return out;
}

void AppendJson(std::string& out, const Value& v, TextForm form) { Append(out, v, form, 0); }

std::string WriteCompact(const Value& v) {
  std::string out;
  out.reserve(128);
  Append(out, v, TextForm::kCompact, 0);
  return out;
}

std::string WriteIndented(const Value& v) {
  std::string out;
  Append(out, v, TextForm::kIndented, 0);
  return out;
}

// Escapes "<", ">" and "&", which the compact form does not, so the same string can differ between
// the two.
void AppendLeafString(std::string& out, std::string_view s) {
  out.push_back('"');
  base::AppendJsonBody(out, s, base::WithHtml(base::kJsonDocument));
  out.push_back('"');
}

}  // namespace kv::util::json
