/*
 * Splits RESP bytes into a flat item list in one forward pass, without recursion. ParseRawResponse
 * hands the buffer to a Parser, whose Run calls One until the bytes end; One reads a type byte and
 * takes the rest through Line, for a text line, or Body, for a length-prefixed block. They share
 * the position p_, which each moves past what it consumed, terminator included. The first
 * malformed item fails the whole parse.
 */
#include "kv/clients/raw_response.h"

namespace kv::clients {

namespace {

class Parser {
 public:
  Parser(std::string_view d, bool resp3) : d_(d), resp3_(resp3) {}

  bool Run(std::vector<Response>& out) {
    // An aggregate yields just its header; later turns of this loop pick up its elements. Empty
    // input succeeds with an empty list.
    while (p_ < d_.size()) {
      if (!One(out)) return false;
    }
    return p_ == d_.size();
  }

 private:
  // The text from the current position up to "\r"; skips the "\r" and the byte after it.
  bool Line(std::string_view& text) {
    size_t cr = d_.find('\r', p_);
    if (cr == std::string_view::npos) return false;
    text = d_.substr(p_, cr - p_);
    p_ = cr + 2;
    // Input that ends at the "\r" puts p_ one past the end; refusing it here lets callers subtract
    // p_ from the size without wrapping.
    return p_ <= d_.size();
  }
  // A decimal length line, then that many bytes and "\r\n".
  bool Body(std::string_view& body) {
    std::string_view len;
    if (!Line(len) || len.empty()) return false;
    size_t n = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return false;
      // This also keeps the multiplication from overflowing: with 25 bytes the bound is 3, so 4
      // followed by another digit, at least 40, is refused.
      if (n > (d_.size() + 10) / 10) return false;  // cannot fit in the buffer anyway
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    // The first test keeps the second one's subtraction from wrapping. For "$3\r\nfoo\r\n", p_ is
    // 4 of 9 bytes, which leaves three for the body and two for its terminator.
    if (n > d_.size() - p_ || d_.size() - p_ - n < 2) return false;
    body = d_.substr(p_, n);
    p_ += n + 2;
    return true;
  }

  bool One(std::vector<Response>& out) {
    const char t = d_[p_++];
    std::string_view v;
    auto push = [&](RespType type, std::string_view value) {
      out.push_back(Response{type, value});
      return true;
    };
    auto r3 = [&](RespType three, RespType two) { return resp3_ ? three : two; };
    switch (t) {
      case '+':
        if (!Line(v)) return false;
        return push(v == "OK" ? RespType::kOK : RespType::kSimpleString, v);
      case '-':
        if (!Line(v)) return false;
        return push(RespType::kError, v);
      case ':':
        if (!Line(v)) return false;
        return push(RespType::kInteger, v);
      case '$':
      case '*':
        if (p_ < d_.size() && d_[p_] == '-') {
          // A null takes five bytes counted from its type byte, as in "$-1\r\n"; p_ is already
          // past that byte, so it moves four.
          if (d_.size() - (p_ - 1) < 5) return false;
          p_ += 4;
          return push(RespType::kNull, {});
        }
        if (t == '*') {
          if (!Line(v)) return false;
          return push(RespType::kArrayHeader, v);
        }
        if (!Body(v)) return false;
        return push(RespType::kBulkString, v);
      case '!':
        if (!Body(v)) return false;
        return push(RespType::kError, v);
      case '=':
        if (!Body(v) || v.size() < 4) return false;
        if (resp3_) return push(RespType::kVerbatimString, v.substr(4));
        return push(RespType::kBulkString, v);
      case '%':
        if (!Line(v)) return false;
        return push(r3(RespType::kMapHeader, RespType::kArrayHeader), v);
      case '~':
        if (!Line(v)) return false;
        return push(r3(RespType::kSetHeader, RespType::kArrayHeader), v);
      case '>':
        if (!Line(v)) return false;
        return push(r3(RespType::kPushHeader, RespType::kArrayHeader), v);
      case ',':
        if (!Line(v)) return false;
        return push(r3(RespType::kDouble, RespType::kSimpleString), v);
      case '(':
        if (!Line(v)) return false;
        return push(r3(RespType::kBigNumber, RespType::kSimpleString), v);
      case '#': {
        if (d_.size() - p_ < 3) return false;
        bool yes = d_[p_] == 't';
        p_ += 3;
        // This value views a string literal, not the parsed buffer.
        return push(r3(RespType::kBoolean, RespType::kSimpleString), yes ? "true" : "false");
      }
      case '_':
        if (d_.size() - p_ < 2) return false;
        p_ += 2;
        return push(RespType::kNull, {});
      default:
        return false;
    }
  }

  std::string_view d_;
  bool resp3_;
  size_t p_ = 0;
};

}  // namespace

base::Result<std::vector<Response>> ParseRawResponse(std::string_view data, unsigned version) {
  static const base::Error kErr{std::string(kUnableToParseRawResponse)};
  std::vector<Response> out;
  Parser p(data, version == 3);
  if (!p.Run(out)) return kErr;
  return out;
}

}  // namespace kv::clients
