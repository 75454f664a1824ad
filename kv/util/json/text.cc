/*
 * Turns JSON text into document values and merges one value into another. The parser reports
 * events to a Builder, which assembles the value on a stack of open containers, and Run maps
 * failures to the module's errors. Parse converts numbers and ignores whatever follows the
 * document; UnmarshalWithNumber refuses trailing text and keeps number texts in a list, with their
 * positions standing in the value. If an exponent is too large for the parser, it reads the text
 * again with zeros in place of the numbers. Merging works on a copy of the patch.
 */
#include "kv/util/json/text.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kv::util::json {

namespace {

using boost::system::error_code;

// Builds document values from the parser's events, keeping the exact text of each number.
class Builder {
 public:
  // The parser reads these limits from its handler. At the largest size_t they never bite, which
  // leaves the nesting depth set in Run as the limit on a document's shape.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool number_failed = false;
  Value result;
  // Where number texts go when they are kept as text; null to convert them.
  std::vector<std::string>* numbers = nullptr;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    // Both stacks grow and shrink together, so keys_.back() belongs to the container at
    // stack_.back(). An array gets an unused key slot to keep them level.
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
    // The parser may deliver one string in several pieces, and this call carries the last of them.
    // Earlier pieces are already in str_, which must be empty again before the next string starts.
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
    // A moved-from string has an unspecified value, so it is cleared before the next key is
    // appended to it.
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
  // The parser's own converted number is ignored and the collected text decides. In text mode the
  // value gets the number's position in the list: "[1.50,7]" becomes [0,1] with the texts "1.50"
  // and "7".
  bool Number(std::string_view s, error_code& ec) {
    num_.append(s);
    if (numbers) {
      Value index(static_cast<uint64_t>(numbers->size()));
      numbers->push_back(std::move(num_));
      num_.clear();
      return Put(std::move(index));
    }
    int64_t i = 0;
    auto [p, err] = std::from_chars(num_.data(), num_.data() + num_.size(), i);
    Value v;
    // The whole text must be consumed for an integer. For "1.0" from_chars stops at the dot, and
    // 9223372036854775808 is out of range, so both go on to become doubles.
    if (err == std::errc() && p == num_.data() + num_.size()) {
      v = i;
    } else {
      errno = 0;
      char* end = nullptr;
      const double d = std::strtod(num_.c_str(), &end);
      // Overflow fails; a value too small for a double reads as the nearest one (zero).
      if (end != num_.c_str() + num_.size() || !std::isfinite(d)) {
        // The flag lets Run tell this failure from an ordinary syntax error, since the code set
        // here is the same.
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
      // A repeated key overwrites the earlier value: {"a":1,"a":2} gives {"a":2}.
      top.get_object().insert_or_assign(keys_.back(), std::move(v));
    }
    return true;
  }
  // The container's key slot must go before Put runs, so that the finished value is stored under
  // the parent's pending key.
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

base::Result<Value> Run(std::string_view text, bool strict,
                        std::vector<std::string>* numbers = nullptr,
                        error_code* failure = nullptr) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> p(opts);
  p.handler().numbers = numbers;
  error_code ec;
  // Passing false says no more text will follow, so a document cut short is an error. Text after a
  // complete document is not; "{} x" gets through here and fails in the strict check below.
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (failure) *failure = ec;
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

// Builds the result inside the patch, which the caller gives up. Members missing from the patch
// are copied in from current, a null removes a key that current has, and two objects merge member
// by member. Anything else in the patch, arrays included, replaces the current value whole.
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

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether a text is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone, so "01" leaves the 1 unread and fails the final length test.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The parser refuses a number whose exponent it cannot count (beyond about 2^31), although its
// text is valid JSON. For a reading that keeps number texts: the text with every number outside
// strings replaced by 0, their own texts collected in order; nullopt when one of them is not a
// JSON number, so that the replacement never makes bad input acceptable.
std::optional<std::string> ZeroNumbers(std::string_view text, std::vector<std::string>& numbers) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    size_t j = i + 1;
    if (c == '"') {
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // An unterminated string, or one ending in a backslash, can push j past the end; the clamp
      // keeps i within the text.
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      while (j < text.size() && IsNumberChar(text[j])) ++j;
      std::string_view number = text.substr(i, j - i);
      // Without this check "01" would turn into "0" and be accepted.
      if (!IsNumberText(number)) return std::nullopt;
      numbers.emplace_back(number);
      out.push_back('0');
    } else {
      out.push_back(c);
    }
    i = j;
  }
  return out;
}

}  // namespace

base::Result<Value> Parse(std::string_view text) { return Run(text, false); }

base::Result<NumberTextValue> UnmarshalWithNumber(std::string_view text) {
  NumberTextValue out;
  error_code failure;
  auto v = Run(text, true, &out.numbers, &failure);
  // A trailing-text error leaves failure unset, so it never leads to a second reading.
  if (!v && failure == boost::json::error::exponent_overflow) {
    std::vector<std::string> texts;
    std::optional<std::string> zeroed = ZeroNumbers(text, texts);
    if (!zeroed) return v.error();
    // The first run may have collected some numbers before it failed.
    out.numbers.clear();
    v = Run(*zeroed, true, &out.numbers);
    // Positions in the value come from the second run and the texts from ZeroNumbers, so both must
    // have counted alike. "[1e99999999999,2]" is read as "[0,0]", giving the value [0,1] and the
    // two original texts.
    if (v && out.numbers.size() != texts.size()) {
      return base::Error(boost::json::make_error_code(boost::json::error::syntax).message());
    }
    out.numbers = std::move(texts);
  }
  if (!v) return v.error();
  out.value = std::move(*v);
  return out;
}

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

// Neither argument changes, because the merge edits a copy of the patch. Merging
// {"a":null,"b":{"d":3}} into {"a":1,"b":{"c":2}} gives {"b":{"d":3,"c":2}}. Unless both are
// objects the patch is the result, even when it is null.
Value MergeValues(const Value& current, const Value& patch) {
  if (current.is_object() && patch.is_object()) {
    return MergeRecursive(current, Value(CopyMap(patch.get_object())));
  }
  return patch;
}

}  // namespace kv::util::json
