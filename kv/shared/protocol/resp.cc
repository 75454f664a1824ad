/*
 * Turns reply values into RESP2 or RESP3 bytes by appending to the caller's string, so calls made
 * in a row build up one reply. The RESP3 encoder derives from the RESP2 one and overrides the
 * forms that differ, while blobs, integers, simple strings and line errors are inherited. Counts,
 * lengths and integers are formatted by AppendHeader, which AppendInt also borrows for bare
 * decimal text. The encoders keep no state between calls, so matching a Begin call with its
 * elements and its End call is up to the caller.
 */
#include "kv/shared/protocol/resp.h"

#include "kv/shared/strutil/format_float.h"

namespace kv::shared::protocol {
namespace {

constexpr std::string_view kCRLF = "\r\n";

// Appends a header such as "*3\r\n": a type byte and a decimal number.
inline void AppendHeader(std::string& out, char type, int64_t n) {
  // The longest header is for INT64_MIN: type byte, minus sign, 19 digits, CR and LF make 23
  // bytes, so 24 are enough.
  char buf[24];
  char* end = buf + sizeof buf;
  // The buffer is filled from its end because the division yields the lowest digit first; p stays
  // on the first byte in use.
  char* p = end;
  *--p = '\n';
  *--p = '\r';
  // The magnitude is computed unsigned because -INT64_MIN does not fit in int64_t; here the
  // subtraction wraps to 9223372036854775808 as wanted.
  uint64_t v = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // The body runs once even for 0, which must still print one digit.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (n < 0) *--p = '-';
  *--p = type;
  out.append(p, static_cast<size_t>(end - p));
}

// Appends a simple string or error line body with CR and LF turned into blanks.
inline void AppendInline(std::string& out, std::string_view text) {
  // Blanking starts at the new text, since earlier elements in the buffer contain line ends that
  // must survive.
  const size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i) {
    // A raw CR or LF would end the line early, and the client would parse the remainder as another
    // reply.
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

class Resp2Encoder : public RESP {
 public:
  void BeginArray(std::string& out, int64_t n) const override { AppendHeader(out, '*', n); }
  // RESP2 has no map type, so keys and values are counted separately in a flat array: 2 pairs give
  // "*4".
  void BeginMap(std::string& out, int64_t n) const override { AppendHeader(out, '*', 2 * n); }
  void BeginPush(std::string& out, int64_t n) const override { AppendHeader(out, '*', n); }
  void BeginSet(std::string& out, int64_t n) const override { AppendHeader(out, '*', n); }
  void BeginStringStream(std::string& out) const override { WriteError(out, kErrStreamedStrings); }
  void EndCollectionStream(std::string& out) const override {
    WriteError(out, kErrStreamedCollections);
  }
  void EndStringStream(std::string& out) const override { WriteError(out, kErrStreamedStrings); }
  unsigned Version() const override { return 2; }
  void WriteBigNumber(std::string& out, std::string_view digits) const override {
    WriteBlob(out, digits);
  }
  void WriteBlob(std::string& out, std::string_view bytes) const override {
    AppendHeader(out, '$', static_cast<int64_t>(bytes.size()));
    out.append(bytes);
    out.append(kCRLF);
  }
  // A RESP2 error is a single line, so line breaks are lost here: "ERR a\nb" goes out as "-ERR a
  // b".
  void WriteBlobError(std::string& out, std::string_view text) const override {
    WriteError(out, text);
  }
  void WriteBool(std::string& out, bool flag) const override {
    out.append(flag ? ":1\r\n" : ":0\r\n");
  }
  void WriteDouble(std::string& out, double value) const override {
    char buf[40];
    // The number is formatted into a temporary because the blob header needs its length first: 1.5
    // becomes "$3", then "1.5".
    std::string text;
    text.reserve(sizeof buf);
    strutil::AppendFloat(text, value);
    WriteBlob(out, text);
  }
  void WriteError(std::string& out, std::string_view text) const override {
    out.push_back('-');
    AppendInline(out, text);
    out.append(kCRLF);
  }
  void WriteInt(std::string& out, int64_t n) const override { AppendHeader(out, ':', n); }
  // Length -1 sets null apart from the empty blob, which is "$0" followed by an empty body.
  void WriteNull(std::string& out) const override { out.append("$-1\r\n"); }
  void WriteNullArray(std::string& out) const override { out.append("*-1\r\n"); }
  void WriteOK(std::string& out) const override { out.append("+OK\r\n"); }
  void WriteString(std::string& out, std::string_view text) const override {
    out.push_back('+');
    AppendInline(out, text);
    out.append(kCRLF);
  }
  void WriteStringStream(std::string& out, std::string_view) const override {
    WriteError(out, kErrStreamedStrings);
  }
  void WriteVerbatimString(std::string& out, std::string_view,
                           std::string_view text) const override {
    WriteBlob(out, text);
  }
};

class Resp3Encoder final : public Resp2Encoder {
 public:
  void BeginArray(std::string& out, int64_t n) const override { Begin(out, '*', n); }
  void BeginMap(std::string& out, int64_t n) const override { Begin(out, '%', n); }
  void BeginPush(std::string& out, int64_t n) const override { Begin(out, '>', n); }
  void BeginSet(std::string& out, int64_t n) const override { Begin(out, '~', n); }
  void BeginStringStream(std::string& out) const override { out.append("$?\r\n"); }
  void EndCollectionStream(std::string& out) const override { out.append(".\r\n"); }
  void EndStringStream(std::string& out) const override { out.append(";0\r\n"); }
  unsigned Version() const override { return 3; }
  void WriteBigNumber(std::string& out, std::string_view digits) const override {
    out.push_back('(');
    out.append(digits);
    out.append(kCRLF);
  }
  void WriteBlobError(std::string& out, std::string_view text) const override {
    AppendHeader(out, '!', static_cast<int64_t>(text.size()));
    out.append(text);
    out.append(kCRLF);
  }
  void WriteBool(std::string& out, bool flag) const override {
    out.append(flag ? "#t\r\n" : "#f\r\n");
  }
  void WriteDouble(std::string& out, double value) const override {
    out.push_back(',');
    strutil::AppendFloat(out, value);
    out.append(kCRLF);
  }
  void WriteNull(std::string& out) const override { out.append("_\r\n"); }
  void WriteNullArray(std::string& out) const override { out.append("_\r\n"); }
  void WriteStringStream(std::string& out, std::string_view chunk) const override {
    AppendHeader(out, ';', static_cast<int64_t>(chunk.size()));
    // An empty chunk is written as ";0" alone, the same bytes as EndStringStream, so passing one
    // in mid-stream closes the string.
    if (!chunk.empty()) {
      out.append(chunk);
      out.append(kCRLF);
    }
  }
  void WriteVerbatimString(std::string& out, std::string_view format,
                           std::string_view text) const override {
    // The extra 4 counts the three-byte format and the colon: "hi" as "txt" is sent as "=6", then
    // "txt:hi".
    AppendHeader(out, '=', static_cast<int64_t>(text.size() + 4));
    // The format must fill exactly three bytes or the length above would be wrong: "markdown" is
    // cut to "mar", and an empty format becomes three blanks.
    const size_t f = format.size() < 3 ? format.size() : 3;
    out.append(format.substr(0, f));
    out.append(3 - f, ' ');
    out.push_back(':');
    out.append(text);
    out.append(kCRLF);
  }

 private:
  static void Begin(std::string& out, char type, int64_t n) {
    // No count is sent for a stream, so the client reads elements until the "." line of
    // EndCollectionStream.
    if (n < 0) {
      out.push_back(type);
      out.append("?\r\n");
      return;
    }
    AppendHeader(out, type, n);
  }
};

const Resp2Encoder kResp2;
const Resp3Encoder kResp3;

}  // namespace

const RESP& EncoderFor(unsigned version) {
  if (version == 3) return kResp3;
  return kResp2;
}
const RESP& Resp2() { return kResp2; }
const RESP& Resp3() { return kResp3; }

void AppendInt(std::string& out, int64_t n) {
  // The start is remembered because out may already hold text: -42 is first added as " -42\r\n",
  // then trimmed to "-42".
  const size_t before = out.size();
  AppendHeader(out, ' ', n);
  // Drop the type byte and the line end that AppendHeader adds around the digits.
  out.erase(before, 1);
  out.resize(out.size() - 2);
}

}  // namespace kv::shared::protocol
