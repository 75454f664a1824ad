// HTTPResponseReader takes in the HTTP response of one delivery attempt exactly once: the body
// (at most maxMessageSize bytes, decompressed by its Content-Encoding), the status and the
// headers. Later calls return the same values without touching the response again.
//
// One reader belongs to one delivery attempt and is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/util/httpconv/header.h"

namespace zolvex::util {

inline constexpr char kErrReadingBody[] = "Error reading response body";
inline constexpr char kErrDecompressingBody[] = "error decompressing response body";
inline constexpr char kErrClosingBody[] = "Error closing response body";

// The response of one attempt as the HTTP client hands it over.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int Status() const = 0;
  virtual httpconv::Header Header() const = 0;
  // The headers handed over once, for a reader that keeps them: moved out where the response
  // can (Header() then finds none), else a copy.
  virtual httpconv::Header TakeHeader() { return Header(); }
  // Reads up to `n` body bytes into `buf`; 0 at the end of the body.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status Close() = 0;
};

class HTTPResponseReader {
 public:
  // `res` may be null (the request failed); `cancel` cancels the attempt's request context.
  HTTPResponseReader(std::unique_ptr<HttpResponse> res, logging::Logger logger,
                     std::function<void()> cancel, int64_t max_message_size)
      : res_(std::move(res)),
        logger_(std::move(logger)),
        cncl_(std::move(cancel)),
        max_message_size_(max_message_size) {}
  HTTPResponseReader(const HTTPResponseReader&) = delete;
  HTTPResponseReader& operator=(const HTTPResponseReader&) = delete;

  // What Read returns when there is no response.
  void SetFallback(std::string body, int status, httpconv::Header header) {
    body_ = std::move(body);
    status_ = status;
    header_ = std::move(header);
  }

  struct Values {
    const std::string& body;
    int status;
    const httpconv::Header& header;
  };
  // The first call reads; every later call returns the same values.
  Values Read();

  // Cancels the request context, then closes the body; a close failure is only logged.
  void Close();

  // How long the attempt took (kept for the task handler).
  std::chrono::nanoseconds took{0};

 private:
  std::unique_ptr<HttpResponse> res_;
  logging::Logger logger_;
  std::function<void()> cncl_;
  int64_t max_message_size_;
  bool ready_ = false;
  std::string body_;
  int status_ = 0;
  httpconv::Header header_;
};

}  // namespace zolvex::util
