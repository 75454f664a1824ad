#include "service/deliver/http_client.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/quote.h"
#include "service/util/sync/thread_pool.h"
#include "service/util/url/url.h"

namespace zolvex::deliver {

namespace {

// How much of a body is buffered ahead of the reader before the transfer pauses.
constexpr size_t kReadAheadWindow = 256 * 1024;
// Redirect bodies are read and dropped up to this size so that their connection can be reused.
constexpr size_t kMaxDrainedBody = 1 << 20;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// The errors of an HTTPS connection set-up that took too long, as libcurl words its own.
constexpr char kTlsHandshakeTimeout[] = "SSL connection timeout";
std::string ConnectTimeoutText(const std::string& url, std::chrono::steady_clock::duration took) {
  std::string host;
  std::string port = "443";
  if (auto u = util::url::Parse(url); u.ok()) {
    host = u->Hostname();
    if (!u->Port().empty()) port = u->Port();
  }
  return "Failed to connect to " + host + " port " + port + " after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
         " ms: Timeout was reached";
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header names, schemes and host names are compared as ASCII, without the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool HasHeader(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (IEquals(k, name) && !v.empty()) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool ValidHeaderValue(std::string_view v) {
  // Eight bytes at a time while none is a control character (below 0x20, or 0x7f): a value is
  // mostly printable text (a signature is some hundreds of bytes), and a tab, which is allowed,
  // only sends the rest through the byte-wise check.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    const uint64_t y = x ^ (kOnes * 0x7f);
    const uint64_t del = (y - kOnes) & ~y & kHigh;
    if ((below_space | del) != 0) break;
  }
  for (; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

using base::Quote;

// "Post" for POST: the operation name that prefixes the errors of an exchange.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// The absolute form of `ref` (a Location value) against the URL it was answered for; empty when
// it does not resolve.
std::string ResolveReference(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// While the loop thread hands out the answers of the transfers one round finished, they gather
// here instead of each going to the answers' pool on its own.
thread_local std::vector<std::function<void()>>* finished_answers = nullptr;

// Hands finished answers to the answers' pool up to 16 to a job: each job wakes a thread, and
// the reading of a finished transfer never waits on the loop. (Under load, 4 to a job made 3.6
// context switches per delivered message end to end, 16 to a job 3.3.)
constexpr size_t kAnswersPerJob = 16;
void SubmitAnswers(std::vector<std::function<void()>>& answers) {
  // What the answers of one job leave to send once (their acknowledgements) goes out together.
  util::sync::ThreadPool::HttpAnswers().SubmitInBatches(answers, kAnswersPerJob);
}

}  // namespace

// A curl easy handle as the client keeps it between requests: the request's header lines live
// with it, NUL-separated, with the list libcurl reads them through, so that their room is used
// again by the next request on the handle instead of being allocated for each request (and let
// go on the thread that took the answer).
//
// It also keeps the parsed form of the last URL it was used for (`url` holds `url_text`): the
// next request to the same URL hands libcurl that form, which it copies, instead of the text,
// which it would parse and print back again at each transfer start.
struct HttpClient::Easy {
  explicit Easy(CURL* c) : curl(c) {}
  ~Easy() {
    curl_easy_cleanup(curl);
    if (url != nullptr) curl_url_cleanup(url);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // The parsed form of `text` as libcurl parses a URL it is given as text; null when it does
  // not parse (libcurl then gets the text and reports what is wrong with it itself).
  CURLU* ParsedUrl(const std::string& text) {
    if (url != nullptr && url_text == text) return url;
    if (url == nullptr) url = curl_url();
    if (url == nullptr) return nullptr;
    url_text.clear();
    // A space may stand in the path or the query of an accepted URL, but libcurl refuses a URL
    // that holds one: it goes out as %20, as bytes past ASCII go out percent-escaped.
    std::string escaped;
    const std::string* sent = &text;
    if (text.find(' ') != std::string::npos) {
      escaped.reserve(text.size() + 16);
      for (char ch : text) {
        if (ch == ' ') {
          escaped += "%20";
        } else {
          escaped += ch;
        }
      }
      sent = &escaped;
    }
    // The path as given, dot segments and all: it is the URL the delivery is signed for.
    if (curl_url_set(url, CURLUPART_URL, sent->c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
      return nullptr;
    }
    url_text = text;
    return url;
  }

  CURL* const curl;
  std::string header_text;
  std::vector<curl_slist> header_nodes;
  CURLU* url = nullptr;
  std::string url_text;  // what `url` holds; empty when it holds nothing usable
};

// What a cancelled asynchronous send asks of its loop: a plain value, kept in the stop
// callback itself (a std::function holding it was an allocation per send).
struct StopTransfer {
  HttpClient::Loop* loop;
  std::weak_ptr<Response::Transfer> weak;
  void operator()() const;
};

// One exchange: the curl easy handle and what the loop thread has received for it. The loop
// writes under `mu`; the caller waits on `cv`.
struct Response::Transfer : std::enable_shared_from_this<Response::Transfer> {
  HttpClient* client = nullptr;
  // The loop that drives the transfer: set when it is handed to one, before any other thread
  // sees the transfer.
  HttpClient::Loop* loop = nullptr;
  // The transfer's easy handle (with the buffers of its header lines), and its curl handle.
  std::unique_ptr<HttpClient::Easy> handle;
  CURL* easy = nullptr;
  std::string method;
  std::string url;
  std::string_view body;
  Context ctx;
  std::function<base::Status(const validation::IpAddress&)> dial_check;
  bool decoded = false;  // curl decodes the body: the encoding headers are dropped
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  util::httpconv::Header resp_header;
  std::string redirect_url;
  bool headers_done = false;
  std::string buf;
  size_t off = 0;
  bool paused = false;
  bool unpause_posted = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string dial_error;
  // Set when the client itself ended the transfer for a transport time-out (the TCP connect
  // or the TLS handshake of an HTTPS request): what the error says. Under `mu`.
  std::string timeout_detail;
  bool attached = false;
  bool detached = false;

  // The set-up of an HTTPS connection, timed by the loop itself: libcurl has one limit for TCP
  // connect and TLS handshake together, the client gives the handshake a limit of its own from
  // the moment the TCP connection stands. Loop thread only.
  bool https = false;
  bool connecting = false;  // in the loop's list of transfers whose connection is not ready
  bool ready = false;       // the connection (new or reused) is ready for the request
  std::chrono::steady_clock::time_point attached_at;
  std::optional<std::chrono::steady_clock::time_point> tcp_connected_at;
  std::vector<curl_socket_t> opened;  // sockets opened for it (more than one: IPv6 and IPv4)

  // Whether any byte of a response came before the connection closed: a close before the first
  // byte is a plain end of file, one after it cuts the response short. libcurl says "Empty
  // reply" for both (it counts only complete header lines), so a plain-HTTP transfer takes the
  // kernel's count of the data its connection received, when its request goes out and when the
  // connection closes under it. (Over TLS the count holds the server's own TLS records, a
  // closing alert among them, and tells nothing.) Loop thread until `done`.
  curl_socket_t sock = CURL_SOCKET_BAD;  // the connection the request went out on
  uint32_t received_before = 0;          // its segments with data received by then
  bool response_began = false;           // it received more before it closed
  // libcurl sends a request again, on another connection, when the reused connection it went
  // out on closes before any answer. The server may have acted on it: the transfer ends
  // instead, as the close it met, and the caller decides (a delivery is retried visibly, with
  // its count). Loop thread until `done`.
  bool request_sent = false;
  bool replay_refused = false;

  // An asynchronous send: its answer is handed out once (HandAnswer), from the loop thread,
  // when the transfer ended or the body filled its read-ahead window (so the answer is read off
  // a finished transfer, whose connection is already back in the cache, with no further round
  // trip through the loop), or when the context ends after the headers came; `ctx_ended` says
  // the end of the context stopped it before the headers. The callback lives here rather than
  // in a closure made per send.
  HttpClient::SendCallback async_done;
  bool ready_pending = false;  // under `mu`: an answer is due and not yet handed out
  bool ctx_ended = false;
  std::unique_ptr<std::stop_callback<StopTransfer>> on_stop;  // under `mu`
  // Keeps the transfer while its answer waits for a thread of the answers' pool: the job holds
  // only a pointer, small enough for the job's own storage (a closure holding the transfer was
  // an allocation of the loop thread let go on the answer thread).
  std::shared_ptr<Transfer> answering;

  // Whether the answer is due now (and no longer pending). REQUIRES: `mu` held.
  bool TakeReady() { return std::exchange(ready_pending, false); }
  // Hands the answer to the answers' pool. Loop thread, after TakeReady said so; `mu` not held.
  void HandAnswer();
  // The answer, on a thread of the answers' pool.
  void Answer();

  ~Transfer() {
    // Only reached after the loop let go of the handle (or it was never handed over).
    if (handle != nullptr) client->ReleaseEasy(std::move(handle));
  }
};

struct HttpClient::Loop {
  // What other threads ask of the loop thread, for one transfer. Plain values in a vector whose
  // buffers the loop keeps: a command made as a closure was an allocation of the asking thread
  // let go on the loop thread.
  struct Command {
    enum class Op { kAttach, kUnpause, kDetach, kContextEnded };
    Op op;
    std::shared_ptr<Response::Transfer> t;   // all but kContextEnded
    std::weak_ptr<Response::Transfer> weak;  // kContextEnded: the transfer may be gone
  };

  CURLM* multi = nullptr;
  // The loop waits on the sockets libcurl names (CURLMOPT_SOCKETFUNCTION) and on `wake`, and is
  // told only about the sockets that are ready (curl_multi_socket_action): a wake-up costs one
  // wait however many transfers are in flight, where curl_multi_perform visited every transfer
  // and polled each one's socket again.
  int epoll = -1;
  int wake = -1;  // an eventfd: commands are waiting
  // libcurl's next time-out (CURLMOPT_TIMERFUNCTION); unset when it has none.
  std::optional<std::chrono::steady_clock::time_point> timer;
  base::Mutex mu;
  std::vector<Command> cmds ZV_GUARDED_BY(mu);
  bool stop ZV_GUARDED_BY(mu) = false;
  // The loop thread waits, or is about to, with no command left: the next command wakes it. A
  // command posted while it is busy needs no wake-up, it is taken before the next wait.
  bool sleeping ZV_GUARDED_BY(mu) = false;
  std::unordered_map<CURL*, std::shared_ptr<Response::Transfer>> active;
  // HTTPS transfers of `active` whose connection is not ready yet (Transfer::connecting).
  std::vector<Response::Transfer*> connecting;
  const std::chrono::milliseconds connect_timeout;
  const std::chrono::milliseconds tls_handshake_timeout;
  // Transfers handed to this loop and not yet finished or let go (any thread reads it to choose
  // a loop; the loop thread alone lowers it).
  std::atomic<int64_t> load{0};
  std::thread thread;

  Loop(const ClientOptions& o)
      : connect_timeout(o.connect_timeout), tls_handshake_timeout(o.tls_handshake_timeout) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(o.max_idle_connections));
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0) {
      std::fprintf(stderr, "HTTP client: no event loop: %s\n", std::strerror(errno));
      std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    thread = std::thread([this] {
      util::sync::NameThisThread("zv-curl");
      running = this;
      Run();
    });
  }

  ~Loop() {
    {
      base::MutexLock lock(mu);
      stop = true;
    }
    Wake();
    thread.join();
    curl_multi_cleanup(multi);  // may still name sockets it closes: the epoll set outlives it
    close(wake);
    close(epoll);
  }

  void Wake() {
    const uint64_t one = 1;
    // The counter only fails to take a write when it is full, and then it is readable anyway.
    (void)!write(wake, &one, sizeof one);
  }

  void Post(Command c) {
    bool wake_up = false;
    {
      base::MutexLock lock(mu);
      cmds.push_back(std::move(c));
      wake_up = std::exchange(sleeping, false);
    }
    if (wake_up) Wake();
  }

  // What the loop knows of a socket it opened itself (OnOpenSocket): libcurl closes those through
  // OnCloseSocket, so the state is dropped when the number is let go and can never describe
  // another socket that got the same number. Such a socket stays in the epoll set while its
  // connection waits in the cache (libcurl removes it from its own set after every transfer and
  // adds it again for the next one): a kept-alive connection then costs no epoll_ctl per
  // transfer, only when what it waits for changes.
  enum SocketState : uint8_t {
    kOwned = 1,  // opened by this loop, closed through OnCloseSocket
    kInSet = 2,  // in the epoll set, waiting for kIn / kOut
    kIn = 4,
    kOut = 8,
    kWanted = 16,  // libcurl waits on it (else it is parked in the set)
  };
  std::vector<uint8_t> sockets;
  // The transfer each socket of `sockets` was opened for (only compared, never followed: the
  // transfer may be gone while its connection waits in the cache).
  std::vector<const Response::Transfer*> opened_for;
  // The plain-HTTP connections of `sockets` that have carried a request, by socket: libcurl
  // names a connection to the transfer about to use it only by its addresses
  // (OnConnectionReady), so the loop finds the socket by them, among the sockets the transfer
  // opened itself for a new connection.
  struct Connection {
    uint16_t local_port = 0;  // 0: not (yet) known as a connection
    uint16_t peer_port = 0;
    std::string peer_ip;
    Response::Transfer* serving = nullptr;  // the transfer whose request it carries
  };
  std::vector<Connection> connections;
  std::unordered_multimap<uint16_t, curl_socket_t> by_local_port;
  // The loop whose thread this is; null on every other thread.
  static thread_local Loop* running;

  // Loop thread: `t` sends its request on the connection between these addresses.
  void Serve(Response::Transfer* t, const char* peer_ip, int peer_port, int local_port);
  // Loop thread: `t` is over; its connection no longer concerns it.
  void Unserve(Response::Transfer& t) {
    if (t.sock >= 0 && static_cast<size_t>(t.sock) < connections.size() &&
        connections[static_cast<size_t>(t.sock)].serving == &t) {
      connections[static_cast<size_t>(t.sock)].serving = nullptr;
    }
  }
  // Loop thread: socket `s` is about to close.
  void Closing(curl_socket_t s);

  uint8_t& SocketAt(curl_socket_t s) {
    if (static_cast<size_t>(s) >= sockets.size()) sockets.resize(static_cast<size_t>(s) + 64, 0);
    return sockets[static_cast<size_t>(s)];
  }
  bool Owned(curl_socket_t s) const {
    return s >= 0 && static_cast<size_t>(s) < sockets.size() &&
           (sockets[static_cast<size_t>(s)] & kOwned) != 0;
  }
  // Loop thread: OnOpenSocket made socket `s` for transfer `t` of this loop.
  void SocketOpened(curl_socket_t s, Response::Transfer* t);
  // libcurl closes a socket OnOpenSocket made. Closing takes it out of the epoll set.
  static int OnCloseSocket(void*, curl_socket_t s) {
    if (Loop* l = running; l != nullptr) l->Closing(s);
    if (Loop* l = running; l != nullptr && l->Owned(s)) {
      l->sockets[static_cast<size_t>(s)] = 0;
      l->opened_for[static_cast<size_t>(s)] = nullptr;
    }
    return close(s);
  }
  // An event on a parked socket (its peer closed the kept-alive connection, say): it leaves the
  // set, libcurl sees the connection's state when it next looks at it. True when `s` is parked.
  bool DropParked(curl_socket_t s) {
    if (!Owned(s)) return false;
    uint8_t& st = sockets[static_cast<size_t>(s)];
    if ((st & kInSet) == 0 || (st & kWanted) != 0) return false;
    epoll_ctl(epoll, EPOLL_CTL_DEL, s, nullptr);
    st = kOwned;
    return true;
  }

  // libcurl: what to wait for on socket `s`. `known` is what curl_multi_assign left for it:
  // set once the socket is in the epoll set (for the sockets the loop did not open itself).
  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void* known) {
    auto* l = static_cast<Loop*>(self);
    const uint32_t events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    if (l->Owned(s)) {
      uint8_t& st = l->sockets[static_cast<size_t>(s)];
      if (what == CURL_POLL_REMOVE) {
        st = static_cast<uint8_t>(st & ~kWanted);
        return 0;
      }
      const uint8_t mask =
          ((what & CURL_POLL_IN) != 0 ? kIn : 0) | ((what & CURL_POLL_OUT) != 0 ? kOut : 0);
      if ((st & kInSet) != 0 && (st & (kIn | kOut)) == mask) {
        st = static_cast<uint8_t>(st | kWanted);
        return 0;
      }
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = s;
      const bool in_set = (st & kInSet) != 0;
      if (epoll_ctl(l->epoll, in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0) {
        epoll_ctl(l->epoll, in_set ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev);
      }
      st = static_cast<uint8_t>(kOwned | kInSet | kWanted | mask);
      return 0;
    }
    if (what == CURL_POLL_REMOVE) {
      // Before the socket is closed; a socket closed first has left the set by itself.
      epoll_ctl(l->epoll, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;
    if (known != nullptr) {
      if (epoll_ctl(l->epoll, EPOLL_CTL_MOD, s, &ev) == 0 || errno != ENOENT) return 0;
    }
    if (epoll_ctl(l->epoll, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
      epoll_ctl(l->epoll, EPOLL_CTL_MOD, s, &ev);
    }
    curl_multi_assign(l->multi, s, l);
    return 0;
  }

  // libcurl: its next time-out is `ms` from now (-1: none).
  static int OnTimer(CURLM*, long ms, void* self) {
    auto* l = static_cast<Loop*>(self);
    if (ms < 0) {
      l->timer.reset();
    } else {
      l->timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  // Loop thread: the transfer ended (completely or not); its connection goes back to the cache.
  void Finish(const std::shared_ptr<Response::Transfer>& t, CURLcode result) {
    curl_multi_remove_handle(multi, t->easy);
    Unserve(*t);
    if (active.erase(t->easy) > 0) load.fetch_sub(1, std::memory_order_relaxed);
    StopTiming(*t);
    bool ready = false;
    {
      std::lock_guard lock(t->mu);
      t->done = true;
      t->result = result;
      t->cv.notify_all();
      ready = t->TakeReady();
    }
    if (ready) t->HandAnswer();
  }

  void Attach(const std::shared_ptr<Response::Transfer>& t) {
    {
      std::lock_guard lock(t->mu);
      if (t->detached) {  // abandoned before it started
        load.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      t->attached = true;
    }
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      load.fetch_sub(1, std::memory_order_relaxed);
      bool ready = false;
      {
        std::lock_guard lock(t->mu);
        t->done = true;
        t->result = CURLE_FAILED_INIT;
        t->cv.notify_all();
        ready = t->TakeReady();
      }
      if (ready) t->HandAnswer();
      return;
    }
    active[t->easy] = t;
    t->attached_at = std::chrono::steady_clock::now();
    if (t->https && !t->ready) {
      t->connecting = true;
      connecting.push_back(t.get());
    }
  }

  // The transfer no longer needs its connection set-up timed.
  void StopTiming(Response::Transfer& t) {
    if (!t.connecting) return;
    t.connecting = false;
    connecting.erase(std::find(connecting.begin(), connecting.end(), &t));
  }

  // Ends the HTTPS transfers whose TCP connect or TLS handshake took longer than its limit;
  // returns the time the next of the others reaches its limit.
  std::optional<std::chrono::steady_clock::time_point> TimeConnecting() {
    if (connecting.empty()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::pair<std::shared_ptr<Response::Transfer>, std::string>> late;
    for (size_t i = 0; i < connecting.size();) {
      Response::Transfer* t = connecting[i];
      if (t->ready) {
        t->connecting = false;
        connecting[i] = connecting.back();
        connecting.pop_back();
        continue;
      }
      ++i;
      if (!t->tcp_connected_at) {
        for (curl_socket_t s : t->opened) {
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          if (opened_for[static_cast<size_t>(s)] == t &&
              getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            t->tcp_connected_at = now;
            break;
          }
        }
      }
      const auto limit = t->tcp_connected_at ? *t->tcp_connected_at + tls_handshake_timeout
                                             : t->attached_at + connect_timeout;
      if (now < limit) {
        if (!next || limit < *next) next = limit;
        continue;
      }
      late.emplace_back(active.at(t->easy), t->tcp_connected_at
                                                ? std::string(kTlsHandshakeTimeout)
                                                : ConnectTimeoutText(t->url, now - t->attached_at));
    }
    for (auto& [t, detail] : late) {
      {
        std::lock_guard lock(t->mu);
        t->timeout_detail = std::move(detail);
      }
      Finish(t, CURLE_OPERATION_TIMEDOUT);
    }
    return next;
  }

  void Detach(const std::shared_ptr<Response::Transfer>& t) {
    if (active.count(t->easy) > 0) {
      curl_multi_remove_handle(multi, t->easy);
      active.erase(t->easy);
      load.fetch_sub(1, std::memory_order_relaxed);
    }
    Unserve(*t);
    StopTiming(*t);
    bool ready = false;
    {
      std::lock_guard lock(t->mu);
      if (!t->done) {
        t->done = true;
        t->result = CURLE_ABORTED_BY_CALLBACK;
      }
      t->detached = true;
      t->cv.notify_all();
      ready = t->TakeReady();
    }
    if (ready) t->HandAnswer();
  }

  // The context of an asynchronous send ended: a transfer still waiting for its headers stops.
  void ContextEnded(const std::shared_ptr<Response::Transfer>& t) {
    bool ready = false;
    {
      std::lock_guard lock(t->mu);
      if (!t->ready_pending) return;  // already answered: the reader sees the context's end itself
      // The headers are in: the answer goes out as it is, and its reader sees the end.
      if (t->headers_done) {
        ready = t->TakeReady();
      } else {
        t->ctx_ended = true;
      }
    }
    if (ready) {
      t->HandAnswer();
      return;
    }
    Detach(t);
  }

  void Unpause(const std::shared_ptr<Response::Transfer>& t) {
    {
      std::lock_guard lock(t->mu);
      t->unpause_posted = false;
      if (!t->paused || t->done) return;
      t->paused = false;
    }
    if (active.count(t->easy) > 0) curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }

  void Do(Command& c) {
    switch (c.op) {
      case Command::Op::kAttach:
        Attach(c.t);
        break;
      case Command::Op::kUnpause:
        Unpause(c.t);
        break;
      case Command::Op::kDetach:
        Detach(c.t);
        break;
      case Command::Op::kContextEnded:
        if (auto t = c.weak.lock()) ContextEnded(t);
        break;
    }
  }

  // Loop thread: hands out the transfers libcurl reports finished.
  void TakeFinished(std::vector<std::function<void()>>& answers) {
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = active.find(m->easy_handle);
      if (it == active.end()) continue;
      auto t = it->second;
      // Only a complete 2xx answer shares a job: the answer of a redirect or of a failed
      // transfer may send another request, and a refused attempt writes its retry or its
      // failure, which must not hold the others back. (The loop thread alone writes the
      // status.)
      const bool plain = m->data.result == CURLE_OK && t->status >= 200 && t->status <= 299;
      finished_answers = plain ? &answers : nullptr;
      Finish(t, m->data.result);
      finished_answers = nullptr;
    }
    SubmitAnswers(answers);
  }

  void Run() {
    // The two command buffers change places each round, and the answers' list is reused: in
    // a steady flow of transfers the loop allocates neither.
    std::vector<Command> batch;
    std::vector<std::function<void()>> answers;
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    int running = 0;
    for (;;) {
      {
        base::MutexLock lock(mu);
        batch.swap(cmds);
        if (stop && batch.empty()) break;
      }
      for (Command& c : batch) Do(c);
      batch.clear();
      // What libcurl set a time-out for is due: new transfers, resumed ones, time limits.
      if (timer && *timer <= std::chrono::steady_clock::now()) {
        timer.reset();
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      TakeFinished(answers);
      std::optional<std::chrono::steady_clock::time_point> wake_at = TimeConnecting();
      if (timer && (!wake_at || *timer < *wake_at)) wake_at = timer;
      int wait_ms = 1000;
      if (wake_at) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at -
                                                                 std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
      }
      {
        base::MutexLock lock(mu);
        if (!cmds.empty() || stop) continue;
        sleeping = wait_ms > 0;
      }
      int n = epoll_wait(epoll, events, kMaxEvents, wait_ms);
      {
        base::MutexLock lock(mu);
        sleeping = false;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake) {
          uint64_t count = 0;
          (void)!read(wake, &count, sizeof count);
          continue;
        }
        if (DropParked(fd)) continue;
        const uint32_t e = events[i].events;
        int bits = 0;
        if ((e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) bits |= CURL_CSELECT_IN;
        if ((e & EPOLLOUT) != 0) bits |= CURL_CSELECT_OUT;
        if ((e & EPOLLERR) != 0) bits |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, bits, &running);
      }
      TakeFinished(answers);
    }
    // Whatever is still running ends here; its callers see an aborted transfer.
    auto rest = active;
    for (auto& [easy, t] : rest) Detach(t);
  }
};

thread_local HttpClient::Loop* HttpClient::Loop::running = nullptr;

void HttpClient::Loop::SocketOpened(curl_socket_t s, Response::Transfer* t) {
  if (s < 0) return;
  SocketAt(s) = kOwned;
  if (opened_for.size() < sockets.size()) opened_for.resize(sockets.size(), nullptr);
  opened_for[static_cast<size_t>(s)] = t;
  if (t->connecting || !t->https) t->opened.push_back(s);
}

namespace {

// The number of segments with data that TCP socket `s` has received so far (a peer's FIN
// alone carries none, where the count of bytes takes it for one); nullopt when the kernel does
// not say.
std::optional<uint32_t> DataSegmentsIn(curl_socket_t s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
    return std::nullopt;
  }
  return info.tcpi_data_segs_in;
}

}  // namespace

void HttpClient::Loop::Serve(Response::Transfer* t, const char* peer_ip, int peer_port,
                             int local_port) {
  curl_socket_t s = CURL_SOCKET_BAD;
  auto [it, end] = by_local_port.equal_range(static_cast<uint16_t>(local_port));
  for (; it != end && s < 0; ++it) {
    const Connection& c = connections[static_cast<size_t>(it->second)];
    if (c.peer_port == peer_port && c.peer_ip == peer_ip) s = it->second;
  }
  if (s < 0) {
    // A new connection: one of the sockets the transfer opened.
    for (curl_socket_t o : t->opened) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (!Owned(o) || opened_for[static_cast<size_t>(o)] != t ||
          getsockname(o, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        continue;
      }
      const int port = local.ss_family == AF_INET6
                           ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                           : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
      if (port != local_port) continue;
      s = o;
      if (connections.size() <= static_cast<size_t>(s)) {
        connections.resize(static_cast<size_t>(s) + 64);
      }
      connections[static_cast<size_t>(s)] = {static_cast<uint16_t>(local_port),
                                             static_cast<uint16_t>(peer_port), peer_ip, nullptr};
      by_local_port.emplace(static_cast<uint16_t>(local_port), s);
      break;
    }
  }
  if (s < 0) return;
  const auto received = DataSegmentsIn(s);
  if (!received) return;
  connections[static_cast<size_t>(s)].serving = t;
  t->sock = s;
  t->received_before = *received;
  t->response_began = false;
}

void HttpClient::Loop::Closing(curl_socket_t s) {
  if (s < 0 || static_cast<size_t>(s) >= connections.size()) return;
  Connection& c = connections[static_cast<size_t>(s)];
  if (c.local_port == 0) return;
  if (Response::Transfer* t = c.serving; t != nullptr) {
    const auto received = DataSegmentsIn(s);
    t->response_began = received && *received > t->received_before;
  }
  auto [it, end] = by_local_port.equal_range(c.local_port);
  for (; it != end; ++it) {
    if (it->second == s) {
      by_local_port.erase(it);
      break;
    }
  }
  c = Connection{};
}

void Response::Transfer::HandAnswer() {
  answering = shared_from_this();
  Transfer* self = this;
  std::function<void()> answer = [self] { self->Answer(); };
  if (finished_answers != nullptr) {
    finished_answers->push_back(std::move(answer));
  } else {
    util::sync::ThreadPool::HttpAnswers().Submit(std::move(answer));
  }
}

void Response::Transfer::Answer() {
  std::shared_ptr<Transfer> t = std::move(answering);
  HttpClient::SendCallback done = std::move(async_done);
  // Answered: the end of the context no longer concerns the loop (a reader sees it itself), so
  // the attempt's own cancellation, when it is over, wakes nobody.
  std::unique_ptr<std::stop_callback<StopTransfer>> stop;
  {
    std::lock_guard lock(mu);
    stop = std::move(on_stop);
  }
  stop.reset();
  done(HttpClient::Outcome(ctx, t));  // the loop holds it while it answers
  // The transfer goes back to the client before `done` lets go of what keeps the client alive.
  t.reset();
  done = nullptr;
}

void StopTransfer::operator()() const {
  loop->Post({HttpClient::Loop::Command::Op::kContextEnded, nullptr, weak});
}

namespace {

using Transfer = Response::Transfer;

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  std::unique_lock lock(t->mu);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (the final one follows any 1xx interim ones).
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    t->status = status;
    t->resp_header.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      if (t->decoded && HasHeader(t->resp_header, "Content-Encoding")) {
        t->resp_header.erase("Content-Encoding");
        t->resp_header.erase("Content-Length");
      }
      auto loc = t->resp_header.find("Location");
      if (loc != t->resp_header.end() && !loc->second.empty()) {
        t->redirect_url = ResolveReference(t->url, loc->second.front());
      }
      t->headers_done = true;
      t->cv.notify_all();
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = util::httpconv::CanonicalHeaderKey(Trim(line.substr(0, colon)));
  t->resp_header.try_emplace(std::move(name))
      .first->second.emplace_back(Trim(line.substr(colon + 1)));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::unique_lock lock(t->mu);
  if (!t->headers_done) {
    t->headers_done = true;
    t->cv.notify_all();
  }
  if (t->off == t->buf.size()) {
    t->buf.clear();
    t->off = 0;
  }
  if (t->buf.size() - t->off >= kReadAheadWindow) {
    t->paused = true;
    // The window is full: the answer is due now, its reader makes room.
    const bool ready = t->TakeReady();
    lock.unlock();
    if (ready) t->HandAnswer();
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->off > kReadAheadWindow) {
    t->buf.erase(0, t->off);
    t->off = 0;
  }
  t->buf.append(data, len);
  t->cv.notify_all();
  return len;
}

// A request that may go out twice unasked: one that changes nothing where it arrives.
bool Replayable(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// libcurl: the connection, new or reused, is ready and the request is about to go out.
int OnConnectionReady(void* ud, char* peer_ip, char*, int peer_port, int local_port) {
  if (ud == nullptr) return CURL_PREREQFUNC_OK;
  auto* t = static_cast<Transfer*>(ud);
  if (std::exchange(t->request_sent, true) && !Replayable(t->method)) {
    t->replay_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->ready = true;
  if (!t->https && t->loop != nullptr && peer_ip != nullptr) {
    t->loop->Serve(t, peer_ip, peer_port, local_port);
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  // A new connection for a request that already went out is one for its replay: not opened,
  // unless the request changes nothing where it arrives.
  if (t != nullptr && t->request_sent && !Replayable(t->method)) {
    t->replay_refused = true;
    return CURL_SOCKET_BAD;
  }
  if (purpose == CURLSOCKTYPE_IPCXN && t->dial_check) {
    std::optional<validation::IpAddress> ip;
    int port = 0;
    if (a->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
      ip = validation::IpAddress::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
      port = ntohs(in->sin_port);
    } else if (a->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      ip = validation::IpAddress::FromBytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
      port = ntohs(in6->sin6_port);
    }
    std::string reason;
    std::string address;
    if (!ip) {
      reason = "unable to parse dial address as ip";
    } else {
      address = ip->IsV4() ? ip->ToString() + ":" + std::to_string(port)
                           : "[" + ip->ToString() + "]:" + std::to_string(port);
      auto st = t->dial_check(*ip);
      if (!st.ok()) reason = st.error().ToString();
    }
    if (!reason.empty()) {
      std::lock_guard lock(t->mu);
      t->dial_error = "dial tcp " + address + ": " + reason;
      return CURL_SOCKET_BAD;
    }
  }
  const curl_socket_t s = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  // Opened on the thread of the loop that drives the transfer.
  if (s != CURL_SOCKET_BAD && t != nullptr && t->loop != nullptr) t->loop->SocketOpened(s, t);
  return s;
}

// Time-outs of a request: the end of its context (a deadline) or the transport's own limits.
bool DeadlinePassed(const Context& ctx) {
  auto d = ctx.Deadline();
  return d && util::context::Clock::now() + std::chrono::milliseconds(5) >= *d;
}

std::pair<SendFailure, std::string> Classify(const Transfer& t, CURLcode code) {
  std::string detail = !t.timeout_detail.empty() ? t.timeout_detail
                       : t.errbuf[0] != 0        ? std::string(t.errbuf)
                                                 : curl_easy_strerror(code);
  if (t.replay_refused) {
    if (t.response_began) return {SendFailure::kUnexpectedEOF, kErrUnexpectedEOF};
    return {SendFailure::kNetwork, kErrEOF};
  }
  if (!t.dial_error.empty() && code == CURLE_COULDNT_CONNECT) {
    return {SendFailure::kNetwork, t.dial_error};
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      if (DeadlinePassed(t.ctx)) return {SendFailure::kDeadline, kErrDeadlineExceeded};
      return {SendFailure::kTransportTimeout, detail};
    // libcurl ends a transfer whose connection closed after the status line, in the middle of
    // the headers, as complete: a transfer classified here got no complete headers, so its
    // response broke off.
    case CURLE_OK:
    case CURLE_PARTIAL_FILE:
      return {SendFailure::kUnexpectedEOF, kErrUnexpectedEOF};
    // The connection closed before a complete status line: inside it, the response broke off;
    // before its first byte, the server closed the connection without answering.
    case CURLE_GOT_NOTHING:
      if (t.response_began) return {SendFailure::kUnexpectedEOF, kErrUnexpectedEOF};
      return {SendFailure::kNetwork, kErrEOF};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return {SendFailure::kNetwork, detail};
    default:
      return {SendFailure::kOther, detail};
  }
}

}  // namespace

Response::Response(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}

Response::~Response() { (void)Close(); }

int Response::Status() const {
  std::lock_guard lock(t_->mu);
  return t_->status;
}

Header Response::Header() const {
  std::lock_guard lock(t_->mu);
  return t_->resp_header;
}

Header Response::TakeHeader() {
  std::lock_guard lock(t_->mu);
  return std::exchange(t_->resp_header, {});
}

const std::string& Response::RedirectUrl() const { return t_->redirect_url; }

base::Result<size_t> Response::Read(char* out, size_t n) {
  if (closed_) return base::Error("read on closed response body");
  std::unique_lock lock(t_->mu);
  for (;;) {
    if (t_->off < t_->buf.size()) {
      size_t k = std::min(n, t_->buf.size() - t_->off);
      std::memcpy(out, t_->buf.data() + t_->off, k);
      t_->off += k;
      if (t_->paused && !t_->unpause_posted && t_->buf.size() - t_->off < kReadAheadWindow / 2) {
        t_->unpause_posted = true;
        auto t = t_;
        lock.unlock();
        t->loop->Post({HttpClient::Loop::Command::Op::kUnpause, t, {}});
      }
      return k;
    }
    if (t_->done) {
      if (t_->result == CURLE_OK) return size_t{0};
      auto [failure, detail] = Classify(*t_, t_->result);
      return base::Error(detail);
    }
    if (t_->ctx.Done()) {
      return base::Error(DeadlinePassed(t_->ctx) ? kErrDeadlineExceeded : kErrContextCanceled);
    }
    t_->cv.wait_for(lock, kWaitSlice);
  }
}

base::Status Response::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  auto t = t_;
  {
    // A finished transfer is no longer in the multi handle, and the loop never touches it
    // again: it is let go here, without a round trip through the loop.
    std::lock_guard lock(t->mu);
    if (t->done) {
      t->detached = true;
      return base::Ok();
    }
  }
  HttpClient::Loop* loop = t->loop;
  loop->Post({HttpClient::Loop::Command::Op::kDetach, t, {}});
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->detached; });
  return base::Ok();
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  for (const auto& p : options_.pinned_addresses) pinned_ = curl_slist_append(pinned_, p.c_str());
  loops_[0] = std::make_unique<Loop>(options_);
  loop_count_.store(1, std::memory_order_release);
}

HttpClient::Loop* HttpClient::Hand(const std::shared_ptr<Response::Transfer>& t) {
  // The first loop with room takes it, so that requests made one after another stay on one
  // loop and one connection cache; past that, the least busy one, or a new one while there are
  // fewer than kMaxLoops.
  size_t n = loop_count_.load(std::memory_order_acquire);
  Loop* best = nullptr;
  for (size_t i = 0; i < n; ++i) {
    Loop* l = loops_[i].get();
    const int64_t load = l->load.load(std::memory_order_relaxed);
    if (load < kTransfersPerLoop) {
      best = l;
      break;
    }
    if (best == nullptr || load < best->load.load(std::memory_order_relaxed)) best = l;
  }
  if (best->load.load(std::memory_order_relaxed) >= kTransfersPerLoop && n < kMaxLoops) {
    base::MutexLock lock(loops_mu_);
    n = loop_count_.load(std::memory_order_acquire);
    if (n < kMaxLoops) {
      loops_[n] = std::make_unique<Loop>(options_);
      best = loops_[n].get();
      loop_count_.store(n + 1, std::memory_order_release);
    }
  }
  best->load.fetch_add(1, std::memory_order_relaxed);
  t->loop = best;
  best->Post({Loop::Command::Op::kAttach, t, {}});
  return best;
}

std::unique_ptr<HttpClient::Easy> HttpClient::AcquireEasy() {
  {
    base::MutexLock lock(free_mu_);
    if (!free_.empty()) {
      std::unique_ptr<Easy> h = std::move(free_.back());
      free_.pop_back();
      handles_out_.fetch_add(1, std::memory_order_relaxed);
      return h;
    }
  }
  CURL* e = curl_easy_init();
  if (e == nullptr) return nullptr;
  auto h = std::make_unique<Easy>(e);
  handles_out_.fetch_add(1, std::memory_order_relaxed);
  // The settings every request of the client shares, once per handle.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // No host goes through a proxy: libcurl then reads none of the proxy variables of the
  // environment at each transfer start.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(options_.idle_connection_timeout.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(options_.expect_continue_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnConnectionReady);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, Loop::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  return h;
}

void HttpClient::ReleaseEasy(std::unique_ptr<Easy> h) {
  // A handle keeps its settings and its buffers for the next request (which sets again all that
  // a request may change), rather than being reset and set up afresh each time. What pointed
  // into the ended transfer is cleared: nothing may reach it through the handle.
  CURL* e = h->curl;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  {
    base::MutexLock lock(free_mu_);
    if (free_.size() < kMaxFreeHandles) {
      free_.push_back(std::move(h));
    }
  }
  h.reset();  // outside the lock (a no-op when kept)
  // The last touch of the client: its destructor may go on from here.
  handles_out_.fetch_sub(1, std::memory_order_release);
}

HttpClient::~HttpClient() {
  for (auto& l : loops_) l.reset();
  // Transfers answered a moment ago give their handles back on the answers' threads, after
  // their callbacks returned. Bounded: a result kept past the client's life (which callers must
  // not do) does not hold the destructor forever.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (handles_out_.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  base::MutexLock lock(free_mu_);
  free_.clear();
  if (pinned_ != nullptr) curl_slist_free_all(pinned_);
}

namespace {

// The error of an exchange names its URL without the password: these texts reach logs and
// the message's events.
base::Error ExchangeError(std::string_view method, const std::string& url,
                          const std::string& detail) {
  return base::Error(OpName(method) + " " + Quote(util::url::Redacted(url)) + ": " + detail);
}

}  // namespace

std::shared_ptr<Response::Transfer> HttpClient::Prepare(const Context& ctx, const HttpRequest& req,
                                                        SendResult& r) {
  std::string method = req.method.empty() ? "GET" : req.method;
  auto fail = [&](SendFailure f, const std::string& detail) {
    r.failure = f;
    r.error = ExchangeError(method, req.url, detail);
    return nullptr;
  };
  if (!IsHttpToken(method)) return fail(SendFailure::kOther, "invalid method " + Quote(method));

  auto t = std::make_shared<Transfer>();
  t->client = this;
  t->method = method;
  t->url = req.url;
  t->body = req.body;
  t->ctx = ctx;
  t->dial_check = options_.dial_check;
  t->handle = AcquireEasy();
  if (t->handle == nullptr) return fail(SendFailure::kOther, "unable to create a transfer");
  t->easy = t->handle->curl;
  CURL* e = t->easy;

  // Headers: the request's own, then the removals that keep libcurl from adding any of its own.
  // libcurl only reads the list it is given: its lines and nodes live in two buffers of the
  // handle, not in an allocation per line and per node.
  std::string& text = t->handle->header_text;
  std::vector<curl_slist>& nodes = t->handle->header_nodes;
  text.clear();
  size_t lines = 0;
  {
    size_t size = 3 * 16;  // the removals
    for (const auto& [name, values] : req.header) {
      for (const auto& v : values) size += name.size() + v.size() + 3;
    }
    text.reserve(size);
  }
  auto add_line = [&](std::string_view a, std::string_view b, std::string_view c) {
    text.append(a).append(b).append(c).push_back('\0');
    ++lines;
  };
  // The request's headers that decide what libcurl is told besides its lines, found in the
  // same pass.
  bool has_accept = false, has_expect = false, has_content_type = false;
  bool has_accept_encoding = false, has_range = false;
  for (const auto& [name, values] : req.header) {
    if (values.empty()) continue;
    if (!IsHttpToken(name))
      return fail(SendFailure::kOther, "invalid header field name " + Quote(name));
    has_accept = has_accept || IEquals(name, "Accept");
    has_expect = has_expect || IEquals(name, "Expect");
    has_content_type = has_content_type || IEquals(name, "Content-Type");
    has_accept_encoding = has_accept_encoding || IEquals(name, "Accept-Encoding");
    has_range = has_range || IEquals(name, "Range");
    // The client sets these itself from the request, as any HTTP client does.
    if (IEquals(name, "Host") || IEquals(name, "Content-Length") ||
        IEquals(name, "Transfer-Encoding") || IEquals(name, "Trailer")) {
      continue;
    }
    bool only_first = IEquals(name, "User-Agent");
    for (const auto& v : values) {
      // A valid value holds no NUL: the lines can be kept NUL-separated in one text.
      if (!ValidHeaderValue(v)) {
        return fail(SendFailure::kOther, "invalid header field value for " + Quote(name));
      }
      // "Name;" is libcurl's way to send a header with an empty value.
      if (v.empty()) {
        add_line(name, ";", {});
      } else {
        add_line(name, ": ", v);
      }
      if (only_first) break;
    }
  }
  // "Name:" removes a header libcurl would add itself.
  if (!has_accept) add_line("Accept:", {}, {});
  if (!has_expect) add_line("Expect:", {}, {});
  if (!has_content_type) add_line("Content-Type:", {}, {});
  // The text is complete (no further growth moves it): the nodes point into it.
  nodes.resize(lines);
  char* at = text.data();
  for (size_t i = 0; i < lines; ++i) {
    nodes[i].data = at;
    nodes[i].next = i + 1 < lines ? &nodes[i + 1] : nullptr;
    at += std::strlen(at) + 1;
  }
  curl_slist* headers = lines > 0 ? nodes.data() : nullptr;

  // libcurl's connect limit covers the TLS handshake too: for HTTPS it only bounds the two
  // together, and the loop holds the TCP connect and the handshake to their own limits.
  t->https = req.url.size() >= 6 && IEquals(std::string_view(req.url).substr(0, 6), "https:");
  auto connect_timeout = options_.connect_timeout +
                         (t->https ? options_.tls_handshake_timeout : std::chrono::milliseconds(0));

  // What every request of the client shares was set when the handle was made (a handle is
  // never reset); what follows is all a request may change, each set again every time.
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_CURLU, t->handle->ParsedUrl(req.url));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // Read once per transfer start (into the connection cache of the loop that runs it).
  if (pinned_ != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, pinned_);
  if (options_.transparent_compression && method != "HEAD" && !has_accept_encoding && !has_range) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    t->decoded = true;
  } else {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - util::context::Clock::now());
    if (left.count() < 1) return fail(SendFailure::kDeadline, kErrDeadlineExceeded);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count() + 1));
  }
  if (ctx.Done()) return fail(SendFailure::kCanceled, kErrContextCanceled);

  // The body goes out from the caller's bytes, uncopied. Methods that carry no body when it is
  // empty send no Content-Length, as POST, PUT and PATCH always do.
  bool always_length = method == "POST" || method == "PUT" || method == "PATCH";
  // The method of an earlier request on the handle is undone first.
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body.empty() && !always_length) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  return t;
}

SendResult HttpClient::Outcome(const Context& ctx, const std::shared_ptr<Response::Transfer>& t) {
  SendResult r;
  std::unique_lock lock(t->mu);
  if (t->headers_done) {
    lock.unlock();
    r.response = std::make_unique<Response>(t);
    return r;
  }
  SendFailure failure;
  std::string detail;
  if (t->done && !t->ctx_ended) {
    std::tie(failure, detail) = Classify(*t, t->result);
  } else if (DeadlinePassed(ctx)) {
    failure = SendFailure::kDeadline;
    detail = kErrDeadlineExceeded;
  } else {
    failure = SendFailure::kCanceled;
    detail = kErrContextCanceled;
  }
  lock.unlock();
  Response(t).Close().value();  // hands the handle back and waits until the loop let go
  r.failure = failure;
  r.error = ExchangeError(t->method, t->url, detail);
  return r;
}

SendResult HttpClient::Send(const Context& ctx, const HttpRequest& req) {
  SendResult r;
  auto t = Prepare(ctx, req, r);
  if (t == nullptr) return r;
  Hand(t);

  std::unique_lock lock(t->mu);
  while (!t->headers_done && !t->done) {
    if (ctx.Done()) break;
    t->cv.wait_for(lock, kWaitSlice);
  }
  lock.unlock();
  return Outcome(ctx, t);
}

void HttpClient::SendAsync(const Context& ctx, const HttpRequest& req, SendCallback done) {
  SendResult r;
  auto t = Prepare(ctx, req, r);
  if (t == nullptr) {
    auto failed = std::make_shared<SendResult>(std::move(r));
    util::sync::ThreadPool::Shared().Submit(
        [done = std::move(done), failed] { done(std::move(*failed)); });
    return;
  }
  // The answer is carried off the loop thread at once; the loop only hands it over.
  t->async_done = std::move(done);
  t->ready_pending = true;  // no other thread knows the transfer yet
  Loop* loop = Hand(t);
  // A cancellation stops a transfer still waiting for its headers (a deadline ends it through
  // the transfer's own time-out).
  auto stop = std::make_unique<std::stop_callback<StopTransfer>>(
      ctx.StopToken(), StopTransfer{loop, std::weak_ptr<Transfer>(t)});
  std::lock_guard lock(t->mu);
  // An answer that came first left it out; it then lives with the transfer.
  t->on_stop = std::move(stop);
}

SendResult HttpClient::Do(const Context& ctx, const HttpRequest& req,
                          const RedirectPolicy& policy) {
  return Follow(ctx, req, policy, Send(ctx, req));
}

SendResult HttpClient::Follow(const Context& ctx, const HttpRequest& req,
                              const RedirectPolicy& policy, SendResult first) {
  // Nearly every answer is no redirect: the request is copied, and its host looked up, only
  // once one is followed.
  std::optional<HttpRequest> cur;
  std::string first_host;
  for (int requests = 1;; ++requests) {
    SendResult r = requests == 1 ? std::move(first) : Send(ctx, *cur);
    if (!r.response) return r;
    int status = r.response->Status();
    if (!IsRedirectStatus(status)) return r;
    const std::string next = r.response->RedirectUrl();
    if (next.empty()) return r;
    bool follow = policy ? policy(next, requests) : requests <= kMaxRedirects;
    if (!follow) return r;
    if (!cur) {
      cur = req;
      if (auto u = util::url::Parse(req.url)) first_host = u->Hostname();
    }

    // Read and drop the redirect's own body so that its connection stays usable.
    char scratch[16 * 1024];
    size_t drained = 0;
    for (;;) {
      auto n = r.response->Read(scratch, sizeof scratch);
      if (!n.ok() || *n == 0) break;
      drained += *n;
      if (drained > kMaxDrainedBody) break;
    }
    (void)r.response->Close();

    if (status == 301 || status == 302 || status == 303) {
      std::string m = cur->method.empty() ? "GET" : cur->method;
      if (m != "GET" && m != "HEAD") {
        cur->method = "GET";
        cur->body = {};
      }
    }
    // Credentials are not handed to another host.
    auto nu = util::url::Parse(next);
    if (!nu.ok() || !IEquals(nu->Hostname(), first_host)) {
      for (auto it = cur->header.begin(); it != cur->header.end();) {
        if (IEquals(it->first, "Authorization") || IEquals(it->first, "Www-Authenticate") ||
            IEquals(it->first, "Cookie") || IEquals(it->first, "Cookie2")) {
          it = cur->header.erase(it);
        } else {
          ++it;
        }
      }
    }
    cur->url = next;
  }
}

}  // namespace zolvex::deliver
