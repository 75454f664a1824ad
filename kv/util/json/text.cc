#include "kv/util/json/text.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace kv::util::json {

namespace {

using boost::system::error_code;

// Builds document values from the parser's events, keeping the exact text of each number.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool number_failed = false;
  Value result;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    stack_.emplace_back(Array());
    keys_.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) {
    stack_.emplace_back(Object());
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    str_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    str_.append(s);
    auto v = Value(boost::json::string(str_));
    str_.clear();
    return Put(std::move(v));
  }
  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    key_.append(s);
    keys_.back() = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_number_part(std::string_view s, error_code&) {
    num_.append(s);
    return true;
  }
  bool on_int64(int64_t, std::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_uint64(uint64_t, std::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_double(double, std::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_bool(bool b, error_code&) { return Put(Value(b)); }
  bool on_null(error_code&) { return Put(Value(nullptr)); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  bool Number(std::string_view s, error_code& ec) {
    num_.append(s);
    int64_t i = 0;
    auto [p, err] = std::from_chars(num_.data(), num_.data() + num_.size(), i);
    Value v;
    if (err == std::errc() && p == num_.data() + num_.size()) {
      v = i;
    } else {
      errno = 0;
      char* end = nullptr;
      const double d = std::strtod(num_.c_str(), &end);
      // Overflow fails; a value too small for a double reads as the nearest one (zero).
      if (end != num_.c_str() + num_.size() || !std::isfinite(d)) {
        number_failed = true;
        ec = boost::json::error::syntax;
        return false;
      }
      v = d;
    }
    num_.clear();
    return Put(std::move(v));
  }
  bool Put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (auto* a = top.if_array()) {
      a->push_back(std::move(v));
    } else {
      top.get_object().insert_or_assign(keys_.back(), std::move(v));
    }
    return true;
  }
  bool Close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return Put(std::move(v));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string str_, key_, num_;
};

base::Result<Value> Run(std::string_view text, bool strict) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> p(opts);
  error_code ec;
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (p.handler().number_failed) return base::Error(std::string(kErrNotAFloat));
    if (ec == boost::json::error::too_deep) return base::Error(std::string(kErrTooDeep));
    return base::Error(ec.message());
  }
  if (strict) {
    for (size_t i = used; i < text.size(); ++i) {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return base::Error(std::string(kErrTrailing));
      }
    }
  }
  return std::move(p.handler().result);
}

Value MergeRecursive(const Value& current, Value patch) {
  if (!current.is_object() || !patch.is_object()) return patch;
  Object& po = patch.get_object();
  for (const auto& m : current.get_object()) {
    auto it = po.find(m.key());
    if (it == po.end()) {
      po.emplace(m.key(), m.value());
    } else if (it->value().is_null()) {
      po.erase(it);
    } else {
      it->value() = MergeRecursive(m.value(), std::move(it->value()));
    }
  }
  return patch;
}

}  // namespace

base::Result<Value> Parse(std::string_view text) { return Run(text, false); }

base::Result<Value> UnmarshalWithNumber(std::string_view text) { return Run(text, true); }

Object CopyMap(const Object& o) {
  Object out;
  out.reserve(o.size());
  for (const auto& m : o) {
    if (const auto* inner = m.value().if_object()) {
      out.emplace(m.key(), CopyMap(*inner));
    } else {
      out.emplace(m.key(), m.value());
    }
  }
  return out;
}

Value MergeValues(const Value& current, const Value& patch) {
  if (current.is_object() && patch.is_object()) {
    return MergeRecursive(current, Value(CopyMap(patch.get_object())));
  }
  return patch;
}

}  // namespace kv::util::json
