/*
 * Parses a request body token by token into a command name and its arguments. JsonReader keeps one
 * position and a stack of open containers; Next uses the stack to check commas and closing
 * brackets, then leaves scalars and opening brackets to Value. The array helpers pull tokens from
 * a shared reader and turn each into text, so they must be called in the order of the input.
 * Errors travel up as results, and a body cut at the size limit keeps its own error all the way.
 */
#include "kv/rest/body.h"

#include <charconv>
#include <cmath>

#include "base/json_escape.h"
#include "base/utf8.h"
#include "kv/shared/unicode/unicode.h"

namespace kv::rest {

const base::Error& ErrEmptyCommand() {
  static const base::Error e("ERR empty command");
  return e;
}
const base::Error& ErrBodyTooLarge() {
  static const base::Error e("http: request body too large");
  return e;
}
// Matches by message prefix, because the unsupported-type message goes on with the offending
// bracket.
bool IsArgParseError(const base::Error& e) {
  const std::string& m = e.Message();
  return m.starts_with(kNullArgs) || m.starts_with(kUnsupportedArg);
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable ASCII is shown as itself; other bytes become hex, so a newline reads '\x0a'. That is
// six characters and a terminator, which fits the buffer.
std::string CharText(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "'\\x%02x'", static_cast<unsigned char>(c));
    return buf;
  }
  return std::string("'") + c + "'";
}

}  // namespace

// The size limit is tested first, so a body cut in the middle of a string reports the limit and
// not broken JSON.
base::Error JsonReader::EndError() const {
  if (too_large_) return ErrBodyTooLarge();
  return base::Error(started_ ? "unexpected EOF" : "EOF");
}

// Reads the byte at pos_, so callers must rule out the end of input and first move pos_ to the
// byte to be named.
base::Error JsonReader::SyntaxError(std::string_view what) const {
  return base::Error("invalid character " + CharText(in_[pos_]) + " " + std::string(what));
}

void JsonReader::SkipBlanks() {
  while (pos_ < in_.size() && IsBlank(in_[pos_])) ++pos_;
}

bool JsonReader::AtEnd() {
  SkipBlanks();
  return pos_ >= in_.size();
}

base::Result<char> JsonReader::Peek() {
  SkipBlanks();
  if (pos_ >= in_.size()) return EndError();
  return in_[pos_];
}

// Expects pos_ on the opening quote and leaves it just after the closing one.
base::Result<std::string> JsonReader::String() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (pos_ >= in_.size()) return EndError();
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) return SyntaxError("in string literal");
    if (c != '\\') {
      // Invalid UTF-8 reads as U+FFFD, as JSON decoders do.
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
        ++pos_;
      } else {
        char32_t cp;
        const size_t n = base::DecodeUtf8(in_, pos_, &cp);
        if (n == 0) {
          out += "\xEF\xBF\xBD";
          ++pos_;
        } else {
          // A valid sequence is copied whole, so a later byte of it is never examined on its own.
          out.append(in_.substr(pos_, n));
          pos_ += n;
        }
      }
      continue;
    }
    if (pos_ + 1 >= in_.size()) return EndError();
    const char e = in_[pos_ + 1];
    pos_ += 2;
    if (const int b = base::UnescapeJsonByte(e); b >= 0) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    switch (e) {
      case 'u': {
        char32_t cp;
        switch (base::ReadUnicodeEscape(in_, pos_, &cp)) {
          case base::UnicodeEscape::kOk:
            break;
          case base::UnicodeEscape::kTruncated:
            return EndError();
          case base::UnicodeEscape::kBadHex:
            return base::Error("invalid character in \\u hexadecimal character escape");
        }
        base::AppendUtf8(out, cp);
        break;
      }
      default:
        // pos_ is already past the backslash and the letter; one step back makes the error name
        // the letter, so \q reports 'q'.
        pos_ -= 1;
        return SyntaxError("in string escape code");
    }
  }
}

// Needs a non-blank byte at pos_, which Next ensures. An opening bracket is pushed with no value
// read yet, so the first element needs no comma.
base::Result<JsonToken> JsonReader::Value() {
  JsonToken t;
  const char c = in_[pos_];
  if (c == '[' || c == '{') {
    ++pos_;
    stack_.push_back({c, false});
    t.kind = JsonToken::kDelim;
    t.delim = c;
    return t;
  }
  if (c == '"') {
    auto s = String();
    if (!s.ok()) return s.error();
    t.kind = JsonToken::kString;
    t.text = std::move(*s);
    return t;
  }
  auto word = [&](std::string_view w) -> bool {
    if (in_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  };
  if (c == 't' || c == 'f' || c == 'n') {
    std::string_view w = c == 't' ? "true" : c == 'f' ? "false" : "null";
    if (!word(w)) {
      // Find the first byte that differs.
      size_t k = 0;
      while (k < w.size() && pos_ + k < in_.size() && in_[pos_ + k] == w[k]) ++k;
      // Input that ends inside the word, such as tru, is an end error; trux instead moves to the x
      // and reports that e was expected.
      if (pos_ + k >= in_.size()) return EndError();
      pos_ += k;
      return SyntaxError(std::string("in literal ") + std::string(w) + " (expecting " +
                         CharText(w[k]) + ")");
    }
    t.kind = c == 'n' ? JsonToken::kNull : JsonToken::kBool;
    t.flag = c == 't';
    return t;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    const size_t start = pos_;
    size_t p = pos_;
    auto digits = [&] {
      size_t n = 0;
      while (p < in_.size() && in_[p] >= '0' && in_[p] <= '9') ++p, ++n;
      return n;
    };
    if (in_[p] == '-') ++p;
    if (p >= in_.size()) {
      pos_ = p;
      return EndError();
    }
    // A leading zero ends the integer part, so in [01] the token is 0 and the following 1 is
    // refused for lack of a comma.
    if (in_[p] == '0') {
      ++p;
    } else if (digits() == 0) {
      pos_ = p;
      return SyntaxError("in numeric literal");
    }
    if (p < in_.size() && in_[p] == '.') {
      ++p;
      if (digits() == 0) {
        pos_ = p;
        if (p >= in_.size()) return EndError();
        return SyntaxError("after decimal point in numeric literal");
      }
    }
    if (p < in_.size() && (in_[p] == 'e' || in_[p] == 'E')) {
      ++p;
      if (p < in_.size() && (in_[p] == '+' || in_[p] == '-')) ++p;
      if (digits() == 0) {
        pos_ = p;
        if (p >= in_.size()) return EndError();
        return SyntaxError("in exponent of numeric literal");
      }
    }
    pos_ = p;
    std::string_view num = in_.substr(start, p - start);
    double v = 0;
    auto [q, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // The grammar was checked above, so what fails here is mainly range: 1e400 is well formed but
    // does not fit a double.
    if (ec != std::errc() || q != num.data() + num.size() || std::isinf(v)) {
      return base::Error("json: cannot unmarshal number " + std::string(num) +
                         " into Go value of type float64");
    }
    t.kind = JsonToken::kNumber;
    t.number = v;
    return t;
  }
  return SyntaxError("looking for beginning of value");
}

base::Result<JsonToken> JsonReader::Next() {
  SkipBlanks();
  if (pos_ >= in_.size()) return EndError();
  if (stack_.empty()) {
    if (started_) {
      // A second top-level value: the stream reader allows it.
    }
    started_ = true;
    return Value();
  }
  auto& [open, had_value] = stack_.back();
  const char c = in_[pos_];
  // Held by value because pop_back destroys the stack entry that open refers to, while the token
  // still needs the bracket.
  const char close = open == '[' ? ']' : '}';
  if (c == close) {
    ++pos_;
    stack_.pop_back();
    // The closed container counts as a value of its parent, so [[1] 2] is refused for the missing
    // comma.
    if (!stack_.empty()) stack_.back().second = true;
    JsonToken t;
    t.kind = JsonToken::kDelim;
    t.delim = close;
    return t;
  }
  if (had_value) {
    if (c != ',') {
      return SyntaxError(open == '[' ? "after array element" : "after object key:value pair");
    }
    ++pos_;
    // c still holds the comma after this point, so the code below looks at in_[pos_] afresh. In
    // [1,] that byte is the bracket, which Value refuses.
    SkipBlanks();
    if (pos_ >= in_.size()) return EndError();
  }
  if (open == '{') {
    // An object member: its key, a colon, then the value token is returned after the key.
    if (in_[pos_] != '"') return SyntaxError("looking for beginning of object key string");
    auto key = String();
    if (!key.ok()) return key.error();
    SkipBlanks();
    if (pos_ >= in_.size()) return EndError();
    if (in_[pos_] != ':') return SyntaxError("after object key");
    ++pos_;
    SkipBlanks();
    if (pos_ >= in_.size()) return EndError();
    stack_.back().second = true;
    JsonToken t;
    t.kind = JsonToken::kString;
    t.text = std::move(*key);
    return t;
  }
  stack_.back().second = true;
  if (c == ']' || c == '}') return SyntaxError("looking for beginning of value");
  return Value();
}

base::Result<std::string> StringifyJsonToken(const JsonToken& t) {
  switch (t.kind) {
    case JsonToken::kString:
      return t.text;
    case JsonToken::kNumber: {
      char buf[512];
      // Without a precision this gives the shortest digits that read back as the same double: 1.50
      // becomes 1.5 and 1e3 becomes 1000. The largest double has 309 integer digits, well within
      // the buffer.
      auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), t.number, std::chars_format::fixed);
      if (ec != std::errc()) return base::Error("number out of range");
      return std::string(buf, p);
    }
    case JsonToken::kBool:
      return std::string(t.flag ? "true" : "false");
    case JsonToken::kNull:
      return base::Error(std::string(kNullArgs));
    case JsonToken::kDelim:
      break;
  }
  // Only bracket tokens get here, and the message names the bracket found.
  return base::Error(std::string(kUnsupportedArg) + "\"" + t.delim + "\": json.Delim");
}

base::Status ReadJsonArrayStart(JsonReader& r) {
  auto t = r.Next();
  if (!t.ok()) return t.error();
  if (t->kind == JsonToken::kDelim && t->delim == '[') return base::Ok();
  return base::Error("expected JSON array");
}

base::Status ReadJsonArrayEnd(JsonReader& r) {
  auto t = r.Next();
  if (!t.ok()) return t.error();
  if (t->kind == JsonToken::kDelim && t->delim == ']') return base::Ok();
  return base::Error("missing closing JSON array delimiter");
}

base::Status EnsureJsonEof(JsonReader& r) {
  if (r.AtEnd()) {
    // Next cannot succeed at the end; it is called for its error, which tells a cut body from a
    // complete one.
    auto t = r.Next();  // the end, or the body limit
    if (!t.ok() && t.error().Is(ErrBodyTooLarge())) return t.error();
    return base::Ok();
  }
  auto t = r.Next();
  if (!t.ok()) return t.error();
  return base::Error("unexpected trailing JSON input");
}

base::Status FinishJsonArray(JsonReader& r) {
  if (auto st = ReadJsonArrayEnd(r); !st.ok()) return st;
  return EnsureJsonEof(r);
}

// On failure size keeps the total of the strings read so far.
base::Result<std::vector<std::string>> ReadStringArgsArray(JsonReader& r, int64_t* size) {
  *size = 0;
  if (auto st = ReadJsonArrayStart(r); !st.ok()) return st.error();
  std::vector<std::string> out;
  out.reserve(4);
  for (;;) {
    auto p = r.Peek();
    // The end of input and a stray brace also leave the loop; ReadJsonArrayEnd then meets the same
    // position and returns the proper error.
    if (!p.ok() || *p == ']' || *p == '}') break;
    auto t = r.Next();
    if (!t.ok()) return t.error();
    auto s = StringifyJsonToken(*t);
    if (!s.ok()) return s.error();
    *size += static_cast<int64_t>(s->size());
    out.push_back(std::move(*s));
  }
  if (auto st = ReadJsonArrayEnd(r); !st.ok()) return st.error();
  return out;
}

// A local count is used so that size stays 0 on every failure, including an empty array.
base::Result<CmdAndArgs> ParseCmdAndArgsArray(JsonReader& r, int64_t* size) {
  int64_t n = 0;
  auto list = ReadStringArgsArray(r, &n);
  *size = 0;
  if (!list.ok()) return list.error();
  if (list->empty()) return ErrEmptyCommand();
  CmdAndArgs out;
  const std::string& name = (*list)[0];
  out.cmd.reserve(name.size());
  for (size_t p = 0; p < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[p]);
    if (c < 0x80) {
      // ASCII letters skip the Unicode tables: a is 97, and 97 - 32 is 65, A.
      out.cmd.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
      ++p;
    } else {
      // The decoder must advance p, as nothing else in this branch does.
      unicode::AppendUtf8(out.cmd, unicode::ToUpper(unicode::DecodeUtf8(name, p)));
    }
  }
  out.args.assign(std::make_move_iterator(list->begin() + 1), std::make_move_iterator(list->end()));
  *size = n;
  return out;
}

// On success size is the total string length, 3 + 1 + 1 = 5 for ["SET","k","v"]. On failure it is
// the number of bytes consumed, or 0 if the limit was hit inside the array.
base::Result<CmdAndArgs> ParseBodyAsCmdAndArgs(std::string_view body, bool too_large,
                                               int64_t* size) {
  JsonReader r(body, too_large);
  auto c = ParseCmdAndArgsArray(r, size);
  if (!c.ok()) {
    *size = c.error().Is(ErrBodyTooLarge()) ? 0 : r.Offset();
    return c.error();
  }
  auto st = EnsureJsonEof(r);
  if (!st.ok()) {
    const int64_t off = r.Offset();
    *size = off;
    // The limit error passes through unchanged; other trailing input gets one general message.
    if (st.error().Is(ErrBodyTooLarge())) return st.error();
    return base::Error("ERR failed to parse command");
  }
  return c;
}

}  // namespace kv::rest
