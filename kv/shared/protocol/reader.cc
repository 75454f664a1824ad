#include "kv/shared/protocol/reader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "absl/strings/str_format.h"

namespace kv::shared::protocol {

namespace {

// a + b for non-negative sizes, capped at INT64_MAX.
int64_t SaturatingAdd(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// Copies n bytes into a reused argument string. Within the string's capacity (the common case:
// an argument of the connection's previous requests) it only sets the length and copies,
// without the general assignment's overlap checks; a longer one grows the usual way.
inline void CopyInto(std::string* out, const char* data, size_t n) {
  if (n > out->capacity()) {
    out->assign(data, n);
    return;
  }
  // Shrinking only sets the length; growing within the capacity writes the new bytes twice.
  out->resize(n);
  if (n != 0) std::memcpy(out->data(), data, n);
}

// The command name as the rest of the server expects it, done once here: the table's own text
// for a known command, the ASCII upper case of anything else.
void AssignName(std::string* out, std::string_view body, InternFunc intern) {
  if (auto name = intern(body)) {
    CopyInto(out, name->data(), name->size());
    return;
  }
  CopyInto(out, body.data(), body.size());
  for (char& c : *out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// Sets the argument count to n, keeping the storage of the strings it drops for later requests
// and taking theirs first for the ones it adds.
void SizeArgs(Request* req, size_t n) {
  auto& args = req->args;
  auto& spare = req->spare;
  while (args.size() > n) {
    if (spare.size() < kMaxSpareArgs && args.back().capacity() <= kMaxSpareArgBytes) {
      spare.push_back(std::move(args.back()));
    }
    args.pop_back();
  }
  if (args.size() < n) {
    args.reserve(n);
    while (args.size() < n && !spare.empty()) {
      args.push_back(std::move(spare.back()));
      spare.pop_back();
    }
    args.resize(n);
  }
}

// One more argument, with a kept string's storage where there is one.
std::string& AddArg(Request* req) {
  if (req->spare.empty()) return req->args.emplace_back();
  req->args.push_back(std::move(req->spare.back()));
  req->spare.pop_back();
  return req->args.back();
}

}  // namespace

const base::Error& ErrEOF() {
  static const base::Error e("EOF");
  return e;
}
const base::Error& ErrTooLargeRequest() {
  static const base::Error e{std::string(kTooLargeRequest)};
  return e;
}
const base::Error& ErrInvalidRequest() {
  static const base::Error e{std::string(kInvalidRequest)};
  return e;
}
const base::Error& ErrBufferFull() {
  static const base::Error e("buffer full");
  return e;
}
const base::Error& ErrInvalidUnreadByte() {
  static const base::Error e("invalid use of UnreadByte");
  return e;
}

base::Result<size_t> MemorySource::Read(char* dst, size_t n) {
  if (pos_ >= data_.size()) return ErrEOF();
  size_t take = std::min(n, data_.size() - pos_);
  if (chunk_ > 0) take = std::min(take, chunk_);
  std::memcpy(dst, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

namespace {

class EmptySource final : public ByteSource {
 public:
  base::Result<size_t> Read(char*, size_t) override { return ErrEOF(); }
};

EmptySource g_empty_source;

}  // namespace

Reader::Reader(ByteSource* source, size_t buffer_size)
    : source_(source ? source : &g_empty_source),
      buf_(std::max(buffer_size, kMinBufferSize), '\0') {}

void Reader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= buf_.size() || err_) return;
  const auto wait_start = wait_ns_ != nullptr ? std::chrono::steady_clock::now()
                                              : std::chrono::steady_clock::time_point{};
  auto n = source_->Read(buf_.data() + w_, buf_.size() - w_);
  if (wait_ns_ != nullptr) {
    *wait_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - wait_start)
                     .count();
  }
  if (!n) {
    err_ = n.error();
    return;
  }
  w_ += *n;
}

base::Error Reader::TakeErr() {
  base::Error e = *err_;
  err_.reset();
  return e;
}

Reader::Slice Reader::ReadSlice(char delim) {
  size_t searched = 0;  // bytes after r_ already searched
  while (true) {
    const char* start = buf_.data() + r_ + searched;
    const void* hit = std::memchr(start, delim, w_ - r_ - searched);
    if (hit != nullptr) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data()) + 1;
      std::string_view line(buf_.data() + r_, end - r_);
      r_ = end;
      last_byte_ = static_cast<unsigned char>(line.back());
      return {line, nullptr};
    }
    if (err_ || w_ - r_ >= buf_.size()) {
      std::string_view rest(buf_.data() + r_, w_ - r_);
      r_ = w_;
      if (!rest.empty()) last_byte_ = static_cast<unsigned char>(rest.back());
      if (err_) {
        slice_err_ = TakeErr();
        return {rest, &*slice_err_};
      }
      return {rest, &ErrBufferFull()};
    }
    searched = w_ - r_;
    Fill();
  }
}

std::string_view Reader::Peek(size_t n) {
  while (w_ - r_ < n && w_ - r_ < buf_.size() && !err_) Fill();
  last_byte_ = -1;
  return std::string_view(buf_.data() + r_, std::min(n, w_ - r_));
}

void Reader::Discard(size_t n) {
  r_ += n;
  last_byte_ = -1;
}

base::Result<uint8_t> Reader::ReadByte() {
  if (Remaining() <= 0) return ErrTooLargeRequest();
  while (r_ == w_) {
    if (err_) return TakeErr();
    Fill();
  }
  const uint8_t c = static_cast<uint8_t>(buf_[r_++]);
  last_byte_ = c;
  --rem_;
  return c;
}

base::Status Reader::UnreadByte() {
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte();
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;
    buf_[0] = static_cast<char>(last_byte_);
  }
  last_byte_ = -1;
  ++rem_;
  return base::Ok();
}

base::Result<size_t> Reader::Read(char* dst, size_t n) {
  const int64_t remaining = Remaining();
  if (remaining < 0 || (remaining == 0 && n > 0)) return ErrTooLargeRequest();
  if (n == 0) return size_t{0};
  if (static_cast<uint64_t>(remaining) < n) n = static_cast<size_t>(remaining);
  size_t got;
  if (r_ < w_) {
    got = std::min(n, w_ - r_);
    std::memcpy(dst, buf_.data() + r_, got);
    r_ += got;
  } else {
    if (err_) return TakeErr();
    if (n >= buf_.size()) {
      auto direct = source_->Read(dst, n);
      if (!direct) return direct.error();
      got = *direct;
    } else {
      r_ = w_ = 0;
      Fill();
      if (r_ == w_) return TakeErr();
      got = std::min(n, w_ - r_);
      std::memcpy(dst, buf_.data() + r_, got);
      r_ += got;
    }
  }
  last_byte_ = static_cast<unsigned char>(dst[got - 1]);
  rem_ -= static_cast<int64_t>(got);
  return got;
}

base::Status Reader::ReadBytes(char delim, std::string* out) {
  out->clear();
  const int64_t remaining = Remaining();
  if (remaining < 1) return ErrTooLargeRequest();
  while (true) {
    Slice slice = ReadSlice(delim);
    out->append(slice.bytes);
    if (static_cast<int64_t>(out->size()) > remaining) {
      rem_ -= static_cast<int64_t>(out->size());
      return ErrTooLargeRequest();
    }
    if (slice.err == nullptr) break;
    if (slice.err == &ErrBufferFull()) continue;
    rem_ -= static_cast<int64_t>(out->size());
    return *slice.err;
  }
  rem_ -= static_cast<int64_t>(out->size());
  return base::Ok();
}

base::Result<std::string> Reader::ReadString(char delim) {
  std::string out;
  ZV_RETURN_IF_ERROR(ReadBytes(delim, &out));
  return out;
}

void Reader::Reset(ByteSource* source) {
  rem_ = limit_;
  failed_.reset();
  wait_ns_ = nullptr;
  if (source == nullptr) source = &g_empty_source;
  if (buf_.empty()) buf_.assign(4096, '\0');
  if (source == source_) return;
  source_ = source;
  r_ = w_ = 0;
  last_byte_ = -1;
  err_.reset();
}

base::Result<std::string> Reader::Drain() {
  const size_t expected = Buffered();
  std::string out;
  if (expected == 0) {
    rem_ = 0;
    return out;
  }
  out.resize(expected);
  size_t drained = 0;
  if (Remaining() > 0) {
    auto n = Read(out.data(), expected);
    if (n) drained = *n;
  }
  rem_ = 0;
  if (drained < expected) {
    return base::Error(absl::StrFormat(
        "failed to drain all data in buffer, expected: %d, drained: %d, remaining: %d", expected,
        drained, Buffered()));
  }
  return out;
}

// The request grammar over a Reader's budgeted and buffered operations.
class RequestParser {
 public:
  // An integer line after the "*" or "$" type byte: the value and the line's byte count.
  static base::Status ReadIntLine(Reader& r, int64_t* value, int64_t* line_bytes) {
    const int64_t remaining = r.Remaining();
    if (remaining <= 0) return ErrTooLargeRequest();
    Reader::Slice slice = r.ReadSlice('\n');
    std::string_view line = slice.bytes;
    if (slice.err != nullptr) {
      int64_t total = static_cast<int64_t>(line.size());
      const base::Error* err = slice.err;
      while (err == &ErrBufferFull()) {
        if (total > remaining) break;
        Reader::Slice more = r.ReadSlice('\n');
        total += static_cast<int64_t>(more.bytes.size());
        err = more.err == nullptr ? nullptr : more.err;
        if (more.err == nullptr) break;
      }
      r.rem_ -= total;
      if (total > remaining) return ErrTooLargeRequest();
      if (err != nullptr && err != &ErrBufferFull()) return *err;
      return ErrInvalidRequest();
    }
    const int64_t n = static_cast<int64_t>(line.size());
    r.rem_ -= n;
    if (n > remaining) return ErrTooLargeRequest();
    if (n < 3 || line[n - 2] != '\r') return ErrInvalidRequest();
    std::string_view digits = line.substr(0, static_cast<size_t>(n - 2));
    if (digits.empty() || digits.size() > 19) return ErrInvalidRequest();
    int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return ErrInvalidRequest();
      const int64_t d = c - '0';
      if (v > (INT64_MAX - d) / 10) return ErrInvalidRequest();
      v = v * 10 + d;
    }
    *value = v;
    *line_bytes = n;
    return base::Ok();
  }

  static base::Status ReadBulk(Reader& r, bool authenticated, InternFunc intern, int64_t* size,
                               std::string* out) {
    const int64_t budget = r.Remaining();
    r.ResetLimit(std::min(budget, kMaxHeaderBudget));
    int64_t length = 0;
    int64_t line_bytes = 0;
    ZV_RETURN_IF_ERROR(ReadIntLine(r, &length, &line_bytes));
    r.ResetLimit(budget - line_bytes);
    // The declared length may be anything up to 2^63 - 1: the sum saturates rather than wraps,
    // so a refusal reports what the client declared.
    *size = SaturatingAdd(*size, length);
    if (authenticated) {
      // The body and its CRLF must fit the budget; compared without forming length + 2.
      if (length > r.Remaining() - 2) return ErrTooLargeRequest();
    } else if (length > kUnauthenticatedMaxBulk) {
      return ErrInvalidRequest();
    }
    const size_t need = static_cast<size_t>(length) + 2;
    if (r.Remaining() >= static_cast<int64_t>(need)) {
      std::string_view peeked = r.Peek(need);
      if (peeked.size() == need) {
        if (peeked[need - 2] != '\r' || peeked[need - 1] != '\n') return ErrInvalidRequest();
        std::string_view body = peeked.substr(0, need - 2);
        if (intern != nullptr) {
          AssignName(out, body, intern);
        } else {
          CopyInto(out, body.data(), body.size());
        }
        r.Discard(need);
        r.rem_ -= static_cast<int64_t>(need);
        return base::Ok();
      }
    }
    // The storage grows with the bytes that arrive (doubling), never ahead of them by more
    // than what has come: a declared length alone reserves no memory.
    constexpr size_t kFirstChunk = 65536;
    out->clear();
    size_t filled = 0;
    while (filled < need) {
      const size_t room = std::min(need - filled, std::max(kFirstChunk, filled));
      out->resize(filled + room);
      auto n = r.Read(out->data() + filled, room);
      if (!n) {
        out->clear();
        return n.error();
      }
      filled += *n;
      out->resize(filled);
    }
    if ((*out)[need - 2] != '\r' || (*out)[need - 1] != '\n') return ErrInvalidRequest();
    out->resize(need - 2);
    if (intern != nullptr) {
      const std::string body = std::move(*out);
      AssignName(out, body, intern);
    }
    return base::Ok();
  }

  static base::Status ReadArray(Reader& r, bool authenticated, InternFunc intern, Request* req) {
    const int64_t budget = r.Remaining();
    r.ResetLimit(std::min(budget, kMaxHeaderBudget));
    int64_t count = 0;
    int64_t line_bytes = 0;
    ZV_RETURN_IF_ERROR(ReadIntLine(r, &count, &line_bytes));
    if (count < 1 || count > INT32_MAX || (!authenticated && count > kUnauthenticatedMaxArgs)) {
      return ErrInvalidRequest();
    }
    r.ResetLimit(budget - line_bytes);
    req->args.reserve(static_cast<size_t>(std::min<int64_t>(count, 1024)));
    for (int64_t i = 0; i < count; ++i) {
      auto type = r.ReadByte();
      if (!type) return type.error();
      if (*type != '$') return ErrInvalidRequest();
      std::string& arg = AddArg(req);
      ZV_RETURN_IF_ERROR(ReadBulk(r, authenticated, i == 0 ? intern : nullptr, &req->size, &arg));
    }
    return base::Ok();
  }

  static bool IsSpace(uint32_t c) {
    switch (c) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
      case 0x1680:
      case 0x2028:
      case 0x2029:
      case 0x202F:
      case 0x205F:
      case 0x3000:
        return true;
      default:
        return c >= 0x2000 && c <= 0x200A;
    }
  }

  // Decodes one UTF-8 sequence at s[i]; invalid bytes count as one (non-space) character.
  static uint32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    *width = 1;
    if (b0 < 0x80) return b0;
    auto cont = [&](size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
      *width = 2;
      return ((b0 & 0x1Fu) << 6) | at(1);
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
      const uint32_t c = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
      *width = 3;
      return c;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      const uint32_t c = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      if (c < 0x10000 || c > 0x10FFFF) return 0xFFFD;
      *width = 4;
      return c;
    }
    return 0xFFFD;
  }

  static void SplitWords(std::string_view line, std::vector<std::string>* words) {
    size_t i = 0;
    size_t word_start = std::string_view::npos;
    while (i < line.size()) {
      size_t width;
      const uint32_t c = DecodeRune(line, i, &width);
      if (IsSpace(c)) {
        if (word_start != std::string_view::npos) {
          words->emplace_back(line.substr(word_start, i - word_start));
          word_start = std::string_view::npos;
        }
      } else if (word_start == std::string_view::npos) {
        word_start = i;
      }
      i += width;
    }
    if (word_start != std::string_view::npos) words->emplace_back(line.substr(word_start));
  }

  static base::Status ReadInline(Reader& r, bool authenticated, InternFunc intern, Request* req) {
    std::string line;
    for (bool first = true;; first = false) {
      // An empty line is skipped, and what follows it is a request of either form (redis-cli
      // --pipe sends "\r\n" ahead of its closing ECHO array).
      if (!first) {
        auto next = r.ReadByte();
        if (!next) return next.error();
        if (*next == '*') return ReadArray(r, authenticated, intern, req);
        ZV_RETURN_IF_ERROR(r.UnreadByte());
      }
      base::Status st = r.ReadBytes('\n', &line);
      req->size += static_cast<int64_t>(line.size());
      if (!st) return st;
      std::string_view body(line);
      if (body.size() >= 2 && body[body.size() - 2] == '\r') {
        body.remove_suffix(2);
      } else {
        body.remove_suffix(1);
      }
      SplitWords(body, &req->args);
      if (!req->args.empty()) {
        if (intern != nullptr) {
          const std::string name = std::move(req->args[0]);
          AssignName(&req->args[0], name, intern);
        }
        return base::Ok();
      }
    }
  }

  static base::Status ReadRequest(Reader& reader, int64_t max_request_size, bool authenticated,
                                  InternFunc intern, Request* req);

  // The common case: a whole, well-formed array already in the buffer. Parses it in place and
  // consumes it, or returns false having consumed nothing, for the general path to read (and
  // to report any error exactly). Succeeds only where the general path would, with the same
  // arguments, size and remaining budget.
  static bool TryBufferedArray(Reader& r, int64_t limit, bool authenticated, InternFunc intern,
                               Request* req) {
    const char* const start = r.buf_.data() + r.r_;
    const char* const end = r.buf_.data() + r.w_;
    const char* p = start + 1;  // after "*"
    // At most 18 digits, which no int64_t overflows: longer counts and lengths (none a buffered
    // request can have) take the general path.
    auto int_line = [&](int64_t* out) {
      int64_t v = 0;
      const char* q = p;
      const char* const digits_end = p + std::min<ptrdiff_t>(end - p, 18);
      while (q < digits_end && static_cast<unsigned char>(*q - '0') <= 9) {
        v = v * 10 + (*q - '0');
        ++q;
      }
      if (q == p || end - q < 2 || q[0] != '\r' || q[1] != '\n') return false;
      p = q + 2;
      *out = v;
      return true;
    };
    int64_t count = 0;
    if (!int_line(&count) || count < 1 || count > INT32_MAX ||
        (!authenticated && count > kUnauthenticatedMaxArgs)) {
      return false;
    }
    // Every element takes at least 6 bytes ("$0\r\n\r\n").
    if (count > (end - p) / 6) return false;
    auto& args = req->args;
    SizeArgs(req, static_cast<size_t>(count));
    int64_t size = 0;
    for (int64_t i = 0; i < count; ++i) {
      int64_t len = 0;
      if (p >= end || *p != '$') return false;
      ++p;
      // `len` may be close to 2^63: compared with what is buffered without forming len + 2.
      if (!int_line(&len) || (!authenticated && len > kUnauthenticatedMaxBulk) ||
          len > (end - p) - 2 || p[len] != '\r' || p[len + 1] != '\n') {
        return false;
      }
      std::string_view body(p, static_cast<size_t>(len));
      if (i == 0 && intern != nullptr) {
        AssignName(&args[0], body, intern);
      } else {
        CopyInto(&args[static_cast<size_t>(i)], body.data(), body.size());
      }
      size += len;
      p += len + 2;
    }
    const int64_t total = p - start;
    if (total > limit) return false;
    r.r_ += static_cast<size_t>(total);
    r.rem_ = limit - total;
    r.last_byte_ = -1;
    req->size = size;
    return true;
  }
};

base::Status ReadRequest(Reader& reader, int64_t max_request_size, bool authenticated,
                         InternFunc intern, Request* req) {
  return RequestParser::ReadRequest(reader, max_request_size, authenticated, intern, req);
}

base::Status RequestParser::ReadRequest(Reader& reader, int64_t max_request_size,
                                        bool authenticated, InternFunc intern, Request* req) {
  req->size = 0;
  if (reader.failed_) {
    req->args.clear();
    return *reader.failed_;
  }
  const int64_t limit = RequestSizeLimit(max_request_size, authenticated);
  reader.ResetLimit(limit);
  // With nothing buffered (a connection's next request after its batch), the first read the
  // general path would make is made here, so that a request arriving whole is parsed in place.
  if (reader.r_ == reader.w_ && !reader.err_ && limit > 0) reader.Fill();
  if (reader.r_ < reader.w_ && reader.buf_[reader.r_] == '*' &&
      TryBufferedArray(reader, limit, authenticated, intern, req)) {
    return base::Ok();
  }
  SizeArgs(req, 0);
  req->size = 0;
  base::Status st = [&]() -> base::Status {
    auto first = reader.ReadByte();
    if (!first) return first.error();
    if (*first == '*') return RequestParser::ReadArray(reader, authenticated, intern, req);
    ZV_RETURN_IF_ERROR(reader.UnreadByte());
    return RequestParser::ReadInline(reader, authenticated, intern, req);
  }();
  if (!st) {
    req->args.clear();
    if (st.error().Is(ErrTooLargeRequest()) || st.error().Is(ErrInvalidRequest())) {
      reader.failed_ = st.error();
    }
  }
  return st;
}

base::Result<int> ParseVersion(std::string_view text) {
  static const base::Error not_integer{std::string(kNotAnInteger)};
  static const base::Error no_proto{std::string(kNoProto)};
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const char* p = text.data();
  if (p != end && *p == '+') ++p;
  auto [ptr, ec] = std::from_chars(p, end, v);
  if (p == end || ec != std::errc() || ptr != end) return not_integer;
  if (p != text.data() && *p == '-') return not_integer;
  if (v == 2 || v == 3) return static_cast<int>(v);
  return no_proto;
}

}  // namespace kv::shared::protocol
