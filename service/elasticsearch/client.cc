/*
 * Sends HTTP requests to Elasticsearch through libcurl, repeating those that fail in transit or
 * meet an overloaded server, and keeps the process-wide budget of bytes in flight. Client::New
 * fixes the address, credentials and TLS trust, which later calls only read. Perform builds the
 * URL, borrows a curl handle from the client's pool, runs PerformOnce until an answer is final,
 * the retries run out or the context ends, and then returns the handle. An HTTP error status is
 * not an error of Perform: it comes back as a response whose status the caller must check. The
 * budget is separate, and callers reserve and release it themselves.
 */
#include "service/elasticsearch/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "service/util/jsonutil/json_writer.h"

namespace zolvex::elasticsearch {
namespace {

// Must run before the first easy handle is made. The once flag keeps clients created on several
// threads from initialising curl at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Called once per received piece, so it appends. Returning any count other than the bytes given
// would make curl abort the transfer.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A nonzero return aborts the transfer, which is how a cancelled context stops a request already
// under way. PerformOnce then reports the context's error in place of curl's.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// SHA-256 of the certificate in lower-case hex without separators, the form NormalizeFingerprint
// gives the configured pin. It is empty if the digest fails, which matches no pin because the
// check is installed only for a nonempty one.
std::string HexDigest(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Replaces the chain check: the server's own certificate must have the pinned digest.
int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const auto* want = static_cast<const std::string*>(arg);
  if (leaf != nullptr && HexDigest(leaf) == *want) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Curl calls this after applying its own TLS options. Peer verification has to be switched on
// again here because PerformOnce turns curl's check off, and in OpenSSL's no-verify mode a client
// goes on with the handshake even when the callback rejects the certificate.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, arg);
  return CURLE_OK;
}

// Lets the pin be written in the usual styles: "AB:CD 0F" becomes "abcd0f".
std::string NormalizeFingerprint(std::string_view f) {
  std::string out;
  for (char c : f) {
    if (c == ':' || c == ' ') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Writes members in key order at every depth, so equal values give the same bytes however they
// were built. It sorts pointers, leaving the value untouched and its members uncopied. Signed,
// unsigned and floating numbers have separate cases so that large integers do not pass through a
// double.
void WriteSorted(util::jsonutil::JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (const auto* kv : members) {
        w.Key(kv->key());
        WriteSorted(w, kv->value());
      }
      w.EndObject();
      return;
    }
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteSorted(w, e);
      w.EndArray();
      return;
    case boost::json::kind::string:
      w.String(v.get_string());
      return;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      return;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case boost::json::kind::null:
      w.Null();
      return;
  }
}

// The process's in-flight byte budget: holders take and give back weights; waiters are served
// strictly in arrival order, so a heavy one at the front holds lighter ones behind it back and
// nobody starves.
class InFlightBudget {
 public:
  explicit InFlightBudget(int64_t capacity) : capacity_(capacity) {}
  // Blocks until this caller is first in line and its weight fits. With a capacity of 10 and 8
  // used, a waiter for 5 also holds back a later one for 1. The weight must not exceed the
  // capacity, or the caller would wait forever with everybody behind it; AcquireInFlight refuses
  // such weights.
  void Acquire(int64_t n) {
    base::MutexLock lock(mu_);
    uint64_t ticket = next_ticket_++;
    line_.push_back(ticket);
    while (!(line_.front() == ticket && used_ + n <= capacity_)) cv_.wait(mu_);
    line_.pop_front();
    used_ += n;
    cv_.notify_all();  // the next in line may fit as well
  }
  void Release(int64_t n) {
    base::MutexLock lock(mu_);
    used_ -= n;
    // Wakes all waiters because only the one at the front may go on; a single wake-up could reach
    // another, which would go back to sleep.
    cv_.notify_all();
  }
  int64_t Used() const {
    base::MutexLock lock(mu_);
    return used_;
  }
  size_t Waiting() const {
    base::MutexLock lock(mu_);
    return line_.size();
  }

 private:
  const int64_t capacity_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  int64_t used_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ ZV_GUARDED_BY(mu_) = 0;
  std::deque<uint64_t> line_ ZV_GUARDED_BY(mu_);
};

// Built on first use and shared by all clients in the process.
InFlightBudget& Limiter() {
  static InFlightBudget budget(kMaxInFlightBytes);
  return budget;
}

}  // namespace

// Owns one curl handle. Destroying it also closes the connections curl keeps open in it, so
// handles live in the pool between requests.
struct Client::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// Statuses that speak of load or of a gateway and may pass with time. Others, including 500, are
// returned at once.
bool IsRetriedStatus(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// The wait before retry n, counted from 1: 500 ms doubled each time, so 2 s for the third and 32 s
// for the seventh. The eighth would be 64 s and is capped at 60 s, as is any number outside 1 to
// 8, which also keeps the shift small. Up to half a second of random extra spreads out clients
// that failed together.
std::chrono::nanoseconds DefaultBackoff(int n) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  nanoseconds base = milliseconds(60000);
  if (n >= 1 && n <= 8)
    base = std::min<nanoseconds>(milliseconds(500) * (int64_t{1} << (n - 1)), milliseconds(60000));
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, 500'000'000 - 1);
  return base + nanoseconds(extra(rng));
}

// One shared object that callers compare against with Is, as the one-by-one insert does.
const base::Error& ErrDocumentAlreadyExists() {
  static const base::Error e("document already exists");
  return e;
}

const base::Error& ErrMaxInFlightSizeExceeded() {
  static const base::Error e("max in-flight size exceeded");
  return e;
}

// Refuses a weight above the whole budget at once and otherwise waits for room. Each success must
// be matched by ReleaseInFlight with the same number; zero and negative weights are ignored on
// both sides, which keeps the pair balanced.
base::Status AcquireInFlight(int64_t n) {
  if (n > kMaxInFlightBytes) return ErrMaxInFlightSizeExceeded();
  if (n <= 0) return base::Ok();
  Limiter().Acquire(n);
  return base::Ok();
}

void ReleaseInFlight(int64_t n) {
  if (n > 0) Limiter().Release(n);
}

int64_t InFlightUsed() { return Limiter().Used(); }
size_t InFlightWaiting() { return Limiter().Waiting(); }

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Gives "[404 Not Found] " followed by the body. A status without a known phrase keeps the space,
// as in "[418 ] ".
std::string Response::TextForm(bool with_body) const {
  std::string out = "[" + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "] ";
  if (with_body) out += body;
  return out;
}

// Makes a string fit for one path segment, and Perform uses it for query names and values too.
// "a/b c" becomes "a%2Fb%20c", so a slash in a document id does not start a new segment.
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be read as dot segments and remove themselves or the segment before
  // them (a document id ".." would address its index), so a segment of dots only is sent encoded.
  if (!s.empty() && s.find_first_not_of('.') == std::string_view::npos) {
    std::string dots;
    for (size_t i = 0; i < s.size(); ++i) dots += "%2E";
    return dots;
  }
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index outside the hex
  // table. Comma and star stay plain so that index lists and wildcards keep their form.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ',' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Turns a value into request text with sorted keys and a closing newline. If the writer reports an
// error, that is returned and the partial text is dropped.
base::Result<std::string> EncodeBody(const boost::json::value& v) {
  util::jsonutil::JsonWriter w(/*escape_html=*/true);
  WriteSorted(w, v);
  if (!w.status().ok()) return w.status().error();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

base::Result<std::shared_ptr<Client>> Client::New(const Settings& s, Backoff backoff) {
  if (s.address.empty()) return base::Error(kErrAddressNotSpecified);
  GlobalInit();
  std::shared_ptr<Client> c(new Client());
  // Trailing slashes are dropped below because Perform puts a slash before each segment.
  c->address_ = s.address;
  while (!c->address_.empty() && c->address_.back() == '/') c->address_.pop_back();
  c->username_ = s.username;
  c->password_ = s.password;
  // A CA file takes precedence, and a fingerprint given beside it is ignored. The file is read
  // once, so a later change to it takes effect only with a new client.
  if (!s.ca_path.empty()) {
    std::ifstream in(s.ca_path, std::ios::binary);
    if (!in) {
      base::Error cause("open " + s.ca_path + ": no such file or directory");
      return cause.Wrap(kErrOpenCaFile);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    c->ca_bytes_ = ss.str();
  } else if (!s.cert_fingerprint.empty()) {
    c->fingerprint_ = NormalizeFingerprint(s.cert_fingerprint);
  }
  c->backoff_ = backoff ? std::move(backoff) : Backoff(DefaultBackoff);
  // Makes one handle now so that a curl failure shows at construction; the first request then uses
  // it.
  auto h = c->TakeHandle();
  if (h->curl == nullptr) {
    base::Error cause("curl_easy_init failed");
    return cause.Wrap(kErrCreateClient);
  }
  c->GiveBack(std::move(h));
  return c;
}

Client::~Client() = default;

// Takes the most recently returned handle or makes a new one. A curl handle must not be used by
// two threads at once, so it leaves the pool while in use, and the pool grows to the largest
// number of simultaneous requests. The curl pointer may be null, which callers check.
std::unique_ptr<Client::Handle> Client::TakeHandle() const {
  {
    base::MutexLock lock(mu_);
    if (!free_.empty()) {
      auto h = std::move(free_.back());
      free_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  return h;
}

void Client::GiveBack(std::unique_ptr<Handle> h) const {
  base::MutexLock lock(mu_);
  free_.push_back(std::move(h));
}

base::Result<Response> Client::PerformOnce(const Context& ctx, Handle& h, const std::string& url,
                                           const Request& req) const {
  CURL* e = h.curl;
  // Drops the previous request's options, including pointers to its finished locals, but keeps
  // open connections for reuse. Everything needed must therefore be set again below.
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response resp;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // The path is built from escaped segments and goes out exactly as built.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would not work in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!username_.empty() || !password_.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, username_.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password_.c_str());
  }
  if (!ca_bytes_.empty()) {
    // Curl reads the certificate bytes in place. They belong to the client and do not change after
    // New, so they outlast the transfer.
    curl_blob blob{const_cast<char*>(ca_bytes_.data()), ca_bytes_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!fingerprint_.empty()) {
    // The pin replaces the chain and host-name checks; a different certificate fails the
    // handshake before anything is sent.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&fingerprint_));
  }
  // Worked out anew for each attempt, so retries share the caller's one deadline and do not each
  // get a full allowance.
  if (auto d = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*d - util::context::Clock::now());
    if (left.count() <= 0) return *ctx.Err();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_slist* headers = nullptr;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    headers = curl_slist_append(headers, ("Content-Type: " + req.content_type).c_str());
  }
  // An empty Expect header stops curl from asking for a 100 Continue and waiting for it before
  // sending a larger body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // HEAD needs this option rather than just the method name, or curl would wait for a body that
  // never comes.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Covers POST, PUT, DELETE and a GET with a body. Curl does not copy the body, so the request
    // must stay alive until the transfer ends. Setting the fields makes it a POST, and the custom
    // name then replaces the method.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(e);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // An abort by the progress callback or a timeout also looks like a curl failure, so the
    // context is asked first and its error wins.
    if (ctx.Done()) return *ctx.Err();
    std::string text = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    return base::Error(req.method + " " + address_ + ": " + text);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

// Runs the request up to kMaxRetries + 1 times. Failed transfers are repeated for writes as well,
// so a write may be applied twice or meet its own earlier result, and callers must allow for that.
base::Result<Response> Client::Perform(const Context& ctx, const Request& req) const {
  std::string url = address_;
  for (const auto& s : req.segments) url += "/" + EscapePathSegment(s);
  if (req.segments.empty()) url += "/";
  char sep = '?';
  for (const auto& [k, v] : req.params) {
    url += sep;
    sep = '&';
    url += EscapePathSegment(k) + "=" + EscapePathSegment(v);
  }
  // The same handle serves all attempts, so a retry can reuse the open connection. The loop below
  // is left by break, never by return, so that the handle gets back to the pool.
  auto h = TakeHandle();
  if (h->curl == nullptr) return base::Error("curl_easy_init failed");
  base::Result<Response> last = base::Error("no attempt");
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) {
      // A false result means the context ended during the wait, and its error replaces that of the
      // last attempt.
      if (!ctx.SleepFor(backoff_(attempt))) {
        last = *ctx.Err();
        break;
      }
    }
    if (ctx.Done()) {
      last = *ctx.Err();
      break;
    }
    last = PerformOnce(ctx, *h, url, req);
    // When the retries run out on a status such as 503, that response is what the caller gets, as
    // a successful result.
    if (last.ok() && !IsRetriedStatus(last->status)) break;
    if (!last.ok() && ctx.Done()) break;
  }
  GiveBack(std::move(h));
  return last;
}

}  // namespace zolvex::elasticsearch
