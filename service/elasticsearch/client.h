// Client is the handle of one Elasticsearch node: HTTP on libcurl with basic authentication,
// a trusted CA or a pinned certificate fingerprint, reused connections, and the retry policy of
// the back ends (429, 502, 503 and 504 and failures without a response are retried up to ten
// times with a growing, jittered pause). Every operation of this directory is a free function
// that takes a Client; the Client keeps no state but its settings and a free list of
// connection handles, and may be used from any number of threads at once.
//
// The password is handed to libcurl as an option and never enters a URL, a log line or an
// error text.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/elasticsearch/settings.h"
#include "service/util/context/context.h"

namespace zolvex::elasticsearch {

using util::context::Context;

inline constexpr char kErrAddressNotSpecified[] = "elasticsearch address not specified";
inline constexpr char kErrOpenCaFile[] = "failed to open ca cert file of elastic search";
inline constexpr char kErrCreateClient[] = "failed to create elasticsearch client";

// Statuses the client sends again, and how often at most.
inline constexpr int kMaxRetries = 10;
bool IsRetriedStatus(int status);

// The pause before retry `n` (1 for the first): min(500 ms * 2^(n-1), 60 s) plus a uniform
// random extra in [0, 500 ms).
std::chrono::nanoseconds DefaultBackoff(int n);

// "document already exists": an insert found its id taken (status 409).
const base::Error& ErrDocumentAlreadyExists();

// One query parameter of a request.
using Param = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // "GET", "PUT", "POST", "DELETE", "HEAD"
  // Path segments, each percent-encoded on its own, so that a name holding "/" or "?" stays
  // one segment. {"idx", "_doc", "a/b"} becomes "/idx/_doc/a%2Fb".
  std::vector<std::string> segments;
  std::vector<Param> params;
  std::string body;
  std::string content_type = "application/json";
};

// A whole answer. TextForm() is the form every "error ...: %s" carries:
// "[404 Not Found] {}", the body left out when the operation has read it already.
struct Response {
  int status = 0;
  std::string body;
  bool ok() const { return status < 300; }
  std::string TextForm(bool with_body = true) const;
};

// The reason phrase of an HTTP status ("Not Found").
std::string_view ReasonPhrase(int status);

class Client {
 public:
  // Test hook: the pause before retry n. Defaults to DefaultBackoff.
  using Backoff = std::function<std::chrono::nanoseconds(int n)>;

  // Builds the client; sends nothing. Errors: kErrAddressNotSpecified, kErrOpenCaFile: <cause>,
  // kErrCreateClient: <cause>.
  static base::Result<std::shared_ptr<Client>> New(const Settings& settings,
                                                   Backoff backoff = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` with the retry policy; a response of any status is a success here. Without a
  // response after the retries: the transport error ("... connection refused"), or the
  // context's error when it ended first.
  base::Result<Response> Perform(const Context& ctx, const Request& req) const;

  const std::string& Address() const { return address_; }

 private:
  Client() = default;
  struct Handle;
  std::unique_ptr<Handle> TakeHandle() const;
  void GiveBack(std::unique_ptr<Handle> h) const;
  base::Result<Response> PerformOnce(const Context& ctx, Handle& h, const std::string& url,
                                     const Request& req) const;

  std::string address_;
  std::string username_;
  std::string password_;
  std::string ca_bytes_;
  std::string fingerprint_;  // lower-case hex without separators
  Backoff backoff_;
  mutable base::Mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> free_ ZV_GUARDED_BY(mu_);
};

// The percent-encoded form of one path segment (unreserved characters kept).
std::string EscapePathSegment(std::string_view s);

// The JSON text of a request body: object members sorted by name at every depth, "<", ">" and
// "&" escaped as \u003c, \u003e and \u0026, and a newline at the end. NaN and infinities give
// an error.
base::Result<std::string> EncodeBody(const boost::json::value& v);

// The in-flight limit of bulk inserts: 209,715,200 bytes in the whole process, served in
// arrival order. Acquire of more than that fails at once with "max in-flight size exceeded".
inline constexpr int64_t kMaxInFlightBytes = 209715200;
const base::Error& ErrMaxInFlightSizeExceeded();
base::Status AcquireInFlight(int64_t n);
void ReleaseInFlight(int64_t n);
int64_t InFlightUsed();
size_t InFlightWaiting();

}  // namespace zolvex::elasticsearch
