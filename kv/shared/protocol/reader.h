// Reader is the buffered request reader of one connection, with a byte budget per request, and
// ReadRequest reads one RESP array or inline request through it. A Reader is used by one thread
// at a time (the connection's handler, or its reading thread in async mode); the network server
// pools readers and rebinds them with Reset.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/shared/protocol/io.h"

namespace kv::shared::protocol {

inline constexpr std::string_view kTooLargeRequest = "too large request";
inline constexpr std::string_view kInvalidRequest = "RESP protocol error: invalid request";
inline constexpr std::string_view kNotAnInteger = "ERR value is not an integer or out of range";
inline constexpr std::string_view kNoProto = "NOPROTO unsupported protocol version";

// Sentinels, compared by identity (base::Error::Is).
const base::Error& ErrTooLargeRequest();
const base::Error& ErrInvalidRequest();
const base::Error& ErrBufferFull();         // "buffer full": no delimiter within the buffer
const base::Error& ErrInvalidUnreadByte();  // nothing to unread

class Reader {
 public:
  static constexpr int64_t kNoLimit = INT64_MAX;
  static constexpr int64_t kDefaultLimit = 524288000;  // 500 MiB
  static constexpr size_t kMinBufferSize = 1024;
  static constexpr size_t kNetworkBufferSize = 32768;

  // NewReader: a buffer of max(buffer_size, 1024) bytes over `source` (nullptr: a source that is
  // always at its end). The reader does not own the source.
  explicit Reader(ByteSource* source, size_t buffer_size = kNetworkBufferSize);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void ResetLimit(int64_t n) { limit_ = rem_ = n; }
  int64_t Remaining() const { return limit_ == kNoLimit ? kNoLimit : rem_; }

  base::Result<uint8_t> ReadByte();
  base::Status UnreadByte();
  // Reads at most min(Remaining(), n) bytes.
  base::Result<size_t> Read(char* dst, size_t n);
  // Reads up to and including `delim` into *out (cleared first). On failure *out holds what was
  // gathered.
  base::Status ReadBytes(char delim, std::string* out);
  base::Result<std::string> ReadString(char delim);
  // Rebinds to a new source (nullptr: the empty source), keeping the buffer; restores the
  // budget to the last limit and forgets any failed request.
  void Reset(ByteSource* source);
  size_t Buffered() const { return w_ - r_; }
  // Whether the buffer holds more than blank lines (spaces, tabs, line ends), which the next
  // request's read would skip and then wait for more input: a connection answers what it has
  // served once this is false, not once the buffer is empty. Stops at the first other byte,
  // usually the first.
  bool HoldsRequestBytes() const {
    for (size_t i = r_; i < w_; ++i) {
      const char c = buf_[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
    }
    return false;
  }
  // While set, the time spent waiting for the source is added to *nanos (steady clock).
  void SetWaitClock(int64_t* nanos) { wait_ns_ = nanos; }
  // Takes every buffered byte and sets the remaining budget to 0.
  base::Result<std::string> Drain();

 private:
  friend class RequestParser;

  // Buffered-reader primitives (no budget).
  struct Slice {
    std::string_view bytes;
    const base::Error* err;  // nullptr when the delimiter ends `bytes`
  };
  void Fill();
  // The bytes up to and including `delim`, valid until the next read; on ErrBufferFull or a
  // source failure, the bytes buffered so far.
  Slice ReadSlice(char delim);
  std::string_view Peek(size_t n);
  void Discard(size_t n);
  base::Error TakeErr();

  ByteSource* source_;
  std::string buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  int last_byte_ = -1;
  std::optional<base::Error> err_;
  std::optional<base::Error> slice_err_;
  int64_t limit_ = kDefaultLimit;
  int64_t rem_ = kDefaultLimit;
  // Set once ReadRequest failed: the reader's place in the stream is lost, so every later
  // request read fails the same way instead of parsing the middle of a refused request.
  std::optional<base::Error> failed_;
  int64_t* wait_ns_ = nullptr;
};

// Turns the bytes of a known command name into the table's canonical name (see
// kv::commands::Canonical). With one given, ReadRequest hands every command name normalised:
// the canonical name of a known command, the ASCII upper case of any other. nullptr: names are
// left as sent.
using InternFunc = std::optional<std::string_view> (*)(std::string_view);

struct Request {
  // Arguments, command name first. Each string owns its bytes.
  std::vector<std::string> args;
  // Sum of the declared bulk lengths, or the bytes of the inline lines read.
  int64_t size = 0;
  // Strings of earlier requests beyond this one's count, kept with their storage for the next
  // longer request (the last one pushed is handed out first; at most kMaxSpareArgs, none above
  // kMaxSpareArgBytes).
  std::vector<std::string> spare;
};

inline constexpr size_t kMaxSpareArgs = 16;
inline constexpr size_t kMaxSpareArgBytes = 1024;

inline constexpr int64_t kUnauthenticatedLimit = 1048576;
// The size limit a request is read under: before login, the smaller pre-login limit.
inline int64_t RequestSizeLimit(int64_t max_request_size, bool authenticated) {
  return authenticated ? max_request_size : std::min(max_request_size, kUnauthenticatedLimit);
}
inline constexpr int64_t kUnauthenticatedMaxArgs = 10;
inline constexpr int64_t kUnauthenticatedMaxBulk = 16384;
inline constexpr int64_t kMaxHeaderBudget = 65536;

// Reads one request into *req (its argument list is cleared first; its strings' storage is
// reused, through req->spare for the arguments beyond the previous request's count).
// On failure req->args is empty and req->size is what was counted up to the failure.
base::Status ReadRequest(Reader& reader, int64_t max_request_size, bool authenticated,
                         InternFunc intern, Request* req);

// The protocol version argument of HELLO: 2 or 3.
base::Result<int> ParseVersion(std::string_view text);

}  // namespace kv::shared::protocol
