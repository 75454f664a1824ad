// A small HTTP/1.1 server side for one connection: reads requests (request line, headers,
// bodies by Content-Length or chunked) from a Transport and writes responses, with or without
// a known length (chunked streams for server-sent events). The REST routes run on it.
// One thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kv::rest {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

// One accepted connection as the REST server uses it (the network server adapts its own).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<size_t> Read(char* dst, size_t n) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // kNoDeadline: none; a passed deadline makes a blocked read fail at once.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // True once the peer closed or reset the connection.
  virtual bool PeerGone() = 0;
};

inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// Header names compare without case; values keep their bytes.
class Headers {
 public:
  // The first value of the header, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) {
    list_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every value of the header by this one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& List() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

struct Request {
  std::string method;
  std::string target;     // as sent
  std::string raw_path;   // the target's path part, still escaped
  std::string raw_query;  // after "?", without it
  std::string path;       // raw_path percent-decoded
  int minor = 1;          // HTTP/1.minor
  Headers headers;
  // Body framing.
  bool chunked = false;
  int64_t content_length = 0;
  // "Expect: 100-continue": the client may wait for an interim "100 Continue" before it sends
  // the body.
  bool expect_continue = false;
  bool HasBody() const { return chunked || content_length > 0; }
};

// Reads requests from a transport and writes their responses.
class HttpConn {
 public:
  explicit HttpConn(Transport& t) : t_(t) {}

  enum class ReadResult { kOk, kClosed, kBad, kHeaderTooLarge };
  // The next request's line and headers. `idle` is the longest wait for its first byte and
  // `header_timeout` for the whole header once it started.
  // `waiting` (optional) is cleared once the request's first byte is in.
  ReadResult ReadRequest(Request* req, std::chrono::nanoseconds idle,
                         std::chrono::nanoseconds header_timeout,
                         std::atomic<bool>* waiting = nullptr);
  // The body of the current request, at most `limit` bytes: more sets *too_large (the rest is
  // left unread and the connection will close). A read failure is an error.
  base::Result<std::string> ReadBody(const Request& req, int64_t limit, bool* too_large);
  // Skips an unread body so that the next request can be read; false when it cannot.
  bool DiscardBody(const Request& req);
  // Whether bytes of a next request are already buffered.
  bool Buffered() const { return pos_ < buf_.size(); }

  base::Status Write(std::string_view data) { return WriteAll(data); }
  Transport& transport() { return t_; }

  bool body_read() const { return body_read_; }
  bool must_close() const { return must_close_; }
  void set_must_close() { must_close_ = true; }

 private:
  base::Status Fill();  // reads more bytes into the buffer
  base::Status WriteAll(std::string_view data);
  base::Result<std::string> ReadLine(size_t max);

  Transport& t_;
  std::string buf_;
  size_t pos_ = 0;
  bool body_read_ = false;
  bool must_close_ = false;
};

// The status line's reason phrase.
std::string_view StatusText(int status);

// The response header block (status line to the blank line).
std::string ResponseHead(int status, const Headers& headers);

// Percent-decodes; false for an invalid escape.
bool PercentDecode(std::string_view in, std::string* out, bool plus_is_space);
// The path cleaned of repeated slashes and "." and ".." segments (a trailing slash kept).
std::string CleanPath(std::string_view path);
// The query's keys and values in their order ("a=1&b" gives (a,1), (b,"")); pairs whose
// escapes are invalid are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace kv::rest
