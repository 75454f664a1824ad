#include "service/deliver/deliverer.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/thread_annotations.h"
#include "service/deliver/signature.h"
#include "service/logging/duration.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/uid/uid.h"
#include "service/util/async/panic.h"
#include "service/util/sync/thread_pool.h"
#include "service/util/url/url.h"

namespace zolvex::deliver {

namespace {

constexpr int kMaxEOFResends = 20;
constexpr char kPanicInAttempt[] = "panic while completing a delivery attempt: ";
constexpr auto kEOFResendPause = std::chrono::milliseconds(10);
constexpr auto kEOFResendBudget = std::chrono::seconds(10);

std::string FormatDurations(const std::vector<std::chrono::nanoseconds>& ds) {
  std::string out = "[";
  for (size_t i = 0; i < ds.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += logging::FormatDuration(ds[i]);
  }
  return out + "]";
}

// The entries (nodes) of the request header maps an attempt builds, kept per thread with the
// room of their name and values for the next attempt on the thread: a header map built afresh
// costs a node, a name, a value list and a value (most names and many values are past the
// short-string buffer) per header, a dozen headers per attempt, each let go again once the
// answer is in. An asynchronous attempt's map comes back to the thread that built it (see
// SpentStates). Nodes holding more than kMaxNodeBytes, and those past kMaxKept, are let go: a
// thread that starts a run of attempts before their answers are in gets their nodes back only
// after the run, so the bound leaves room for the nodes of many attempts (a few hundred KiB
// for plain messages, at most 1 MiB).
class HeaderNodes {
 public:
  static constexpr size_t kMaxKept = 1024;
  static constexpr size_t kMaxNodeBytes = 1024;

  static HeaderNodes& Mine() {
    thread_local HeaderNodes nodes;
    return nodes;
  }

  // Takes back every entry of `h`, which is left empty.
  void Recycle(Header& h) {
    while (!h.empty()) {
      Header::node_type n = h.extract(h.begin());
      if (kept_.size() < kMaxKept && Bytes(n) <= kMaxNodeBytes) kept_.push_back(std::move(n));
    }
  }

  // The header `name` of `h` gets `value` as its only value.
  void Set(Header& h, const std::string& name, std::string_view value) {
    auto it = h.find(name);
    if (it != h.end()) {
      it->second.resize(1);
      it->second[0].assign(value);
      return;
    }
    Header::node_type n = Take(name);
    n.mapped().resize(1);
    n.mapped()[0].assign(value);
    h.insert(std::move(n));
  }

  // A new header `name` of `h` with the values of `values`. REQUIRES: `h` has no `name`.
  void Add(Header& h, std::string_view name,
           const google::protobuf::RepeatedPtrField<std::string>& values) {
    Header::node_type n = Take(name);
    n.mapped().assign(values.begin(), values.end());
    auto r = h.insert(std::move(n));
    if (!r.inserted) r.node.mapped().clear();  // a name given twice keeps its first values
  }

 private:
  static size_t Bytes(const Header::node_type& n) {
    size_t b = n.key().capacity() + n.mapped().capacity() * sizeof(std::string);
    for (const std::string& v : n.mapped()) b += v.capacity();
    return b;
  }
  // A node named `name`, its values as they were left (their room is used again).
  Header::node_type Take(std::string_view name) {
    if (kept_.empty()) {
      Header one;
      one.try_emplace(std::string(name));
      return one.extract(one.begin());
    }
    Header::node_type n = std::move(kept_.back());
    kept_.pop_back();
    n.key().assign(name);
    return n;
  }

  std::vector<Header::node_type> kept_;
};

// The header's only value becomes `value`. REQUIRES: `name` is in canonical form.
void Set(Header& h, const std::string& name, std::string_view value) {
  HeaderNodes::Mine().Set(h, name, value);
}

// The stored header map of a message as the request's header map (names and values unchanged),
// built from the thread's kept nodes.
void StoredHeaderInto(const proto::HeaderMap& stored, Header& h) {
  HeaderNodes& nodes = HeaderNodes::Mine();
  for (const auto& [name, hv] : stored) nodes.Add(h, name, hv.values());
}

// The service headers' names in canonical form, worked out once rather than per attempt (the
// canonical form of "Nelvora-Workflow-RunId" is "Nelvora-Workflow-Runid", as receivers see it).
struct ServiceHeaderNames {
  static const ServiceHeaderNames& Get() {
    static const ServiceHeaderNames names;
    return names;
  }
  const std::string user_agent = Canonical("User-Agent");
  const std::string topic_name = Canonical("Nelvora-Topic-Name");
  const std::string region = Canonical("Nelvora-Region");
  const std::string signature = Canonical("Nelvora-Signature");
  const std::string retried = Canonical("Nelvora-Retried");
  const std::string message_id = Canonical("Nelvora-Message-Id");
  const std::string caller_ip = Canonical("Nelvora-Caller-IP");
  const std::string schedule_id = Canonical("Nelvora-Schedule-Id");
  const std::string label = Canonical("Nelvora-Label");
  const std::string workflow_run_id = Canonical("Nelvora-Workflow-RunId");
  const std::string workflow_created_at = Canonical("Nelvora-Workflow-CreatedAt");
  const std::string flow_control_key = Canonical("Nelvora-Flow-Control-Key");
  const std::string flow_control_value = Canonical("Nelvora-Flow-Control-Value");
  const std::string retry_delay = Canonical("Nelvora-Retry-Delay");
  const std::string step_config = Canonical("Nelvora-Workflow-Step-Config");
  const std::string retries = Canonical("Nelvora-Retries");

 private:
  static std::string Canonical(std::string_view n) { return util::httpconv::CanonicalHeaderKey(n); }
};

// The body the attempt sends (and signs): withheld for large lazily fetched workflow bodies,
// unless the message is a workflow failure callback, which carries its payload itself.
std::string_view BodyToSend(const proto::Message& m) {
  if (!m.workflowrunid().empty() && m.body().size() > kLazyFetchThreshold) {
    auto f = m.featureset().find(kLazyFetchFeature);
    if (f != m.featureset().end() && f->second &&
        m.header().find(kWorkflowFailureCallbackHeader) == m.header().end()) {
      return {};
    }
  }
  return m.body();
}

// The host (with its port, as the URL names it) that the host blocker counts for `url`; null
// when the URL does not parse, with `d` the attempt's failure. A thread's attempts mostly go to
// the URL of the attempt before (the URL check keeps its last accepted URL for the same reason),
// so the thread keeps the last URL it parsed with its host rather than parsing each one again.
const std::string* HostOf(const std::string& url, Delivery& d) {
  struct Last {
    std::string url;
    std::string host;
    bool set = false;
  };
  thread_local Last last;
  if (last.set && last.url == url) return &last.host;
  auto parsed = util::url::Parse(url);
  if (!parsed.ok()) {
    d.error = parsed.error().Wrap(kErrCreateRequest);
    return nullptr;
  }
  last.set = false;  // until both are in place
  last.url = url;
  last.host = std::move(parsed->host);
  last.set = true;
  return &last.host;
}

}  // namespace

// The day's usage of the attempts, counted together. An attempt that finds no count on its way
// hands the sending of the pending counts (its own among them) to the shared pool, which sends
// them kGather later as one round trip; attempts that come meanwhile only add theirs, and what
// they added goes out next, again kGather after the last. So a steady stream of attempts writes
// the counters at most once per kGather, not once per round trip's worth of attempts. No
// attempt waits for a count: its request, and those of the attempts started after it on the
// same thread, go out without a round trip to the store ahead of them.
struct Deliverer::UsageBatch : std::enable_shared_from_this<UsageBatch> {
  explicit UsageBatch(users::Store* s) : store(s) {}

  void Add(const proto::User& user, const proto::Message& m, const logging::Logger& logger) {
    {
      base::MutexLock l(mu);
      users::Store::UsageDelta& d = pending[user.id()];
      d.messages += 1;
      d.bytes += static_cast<int64_t>(m.body().size());
      if (!m.workflowrunid().empty()) {
        d.workflow_messages += 1;
        if (m.workflowinitcall()) d.workflow_runs += 1;
      }
      if (sending) return;
      sending = true;
    }
    util::sync::ThreadPool::Shared().Submit([self = shared_from_this(), logger] {
      do {
        std::this_thread::sleep_for(kGather);
        self->SendPending(logger);
      } while (self->More());
    });
  }

  void WaitIdle() {
    base::MutexLock l(mu);
    while (sending) idle.wait(mu);
  }

 private:
  void SendPending(const logging::Logger& logger) {
    std::map<std::string, users::Store::UsageDelta> batch;
    {
      base::MutexLock l(mu);
      batch.swap(pending);
    }
    if (batch.empty()) return;
    // Counts of many attempts: no single attempt's end may drop them.
    auto [ctx, cancel] = util::context::WithTimeout(Context(), kUsageTimeout);
    if (auto st = store->AddUsage(ctx, batch); !st.ok())
      logger.Warn().Err(st.error()).Msg(kLogUsage);
  }

  // False (and the sender's turn over) once nothing is pending.
  bool More() {
    base::MutexLock l(mu);
    if (!pending.empty()) return true;
    sending = false;
    idle.notify_all();
    return false;
  }

  static constexpr auto kUsageTimeout = std::chrono::seconds(10);
  // How long counts gather before they are sent (the counters are read by the daily limit's
  // check, for which a few milliseconds late is as good as at once).
  static constexpr auto kGather = std::chrono::milliseconds(5);
  users::Store* const store;
  base::Mutex mu;
  std::condition_variable_any idle;
  std::map<std::string, users::Store::UsageDelta> pending ZV_GUARDED_BY(mu);
  bool sending ZV_GUARDED_BY(mu) = false;
};

std::chrono::milliseconds AttemptTimeout(const proto::Message& message, const proto::User& user) {
  if (message.timeout() >= 1) return std::chrono::milliseconds(message.timeout());
  if (user.quota().httptimeout() >= 1) {
    return std::chrono::milliseconds(int64_t{user.quota().httptimeout()} * 1000);
  }
  return kDefaultHttpTimeout;
}

base::Error httpTimeoutError(const proto::Message& message, const proto::User& user) {
  return base::Error(fmt::format("HTTP request to user endpoint timed out after {} ms",
                                 AttemptTimeout(message, user).count()));
}

void AddNelvoraHeaders(Header& h, const proto::Message& m, std::string signature, int32_t retried,
                       const std::string& region) {
  const ServiceHeaderNames& n = ServiceHeaderNames::Get();
  if (auto ua = h.find(n.user_agent); ua != h.end()) {
    ua->second.emplace_back(kUserAgent);
  } else {
    Set(h, n.user_agent, kUserAgent);
  }
  if (!m.topicname().empty()) Set(h, n.topic_name, m.topicname());
  if (!region.empty()) Set(h, n.region, region);
  Set(h, n.signature, std::move(signature));
  Set(h, n.retried, std::to_string(retried));
  Set(h, n.message_id, m.messageid());
  if (!m.callerip().empty()) Set(h, n.caller_ip, m.callerip());
  if (!m.scheduleid().empty()) Set(h, n.schedule_id, m.scheduleid());
  if (m.label_size() > 0) {
    std::string labels;
    for (int i = 0; i < m.label_size(); ++i) {
      if (i > 0) labels.push_back(',');
      labels += m.label(i);
    }
    Set(h, n.label, std::move(labels));
  }
  if (!m.workflowrunid().empty()) Set(h, n.workflow_run_id, m.workflowrunid());
  if (m.workflowcreatedat() != 0) {
    Set(h, n.workflow_created_at, std::to_string(m.workflowcreatedat()));
  }
  if (!m.flowcontrolkey().empty()) {
    Set(h, n.flow_control_key, m.flowcontrolkey());
    std::vector<std::string> parts;
    if (m.parallelism() != 0) parts.push_back(fmt::format("parallelism={}", m.parallelism()));
    if (m.rate() != 0) parts.push_back(fmt::format("rate={}", m.rate()));
    if (m.period() != 0) parts.push_back(fmt::format("period={}", m.period()));
    Set(h, n.flow_control_value, fmt::format("{}", fmt::join(parts, ",")));
  }
  if (!m.retrydelayexpr().empty()) Set(h, n.retry_delay, m.retrydelayexpr());
  auto sc = m.featureset().find(kStepConfigFeature);
  if (sc != m.featureset().end() && sc->second) Set(h, n.step_config, "true");
  Set(h, n.retries, std::to_string(m.maxretries()));
}

Deliverer::Deliverer(validation::URLValidator url_validator, metrics::HandlerMetrics* metrics,
                     users::Store* user_store, logging::Logger logger,
                     std::shared_ptr<HostBlocker> host_blocker, std::string region,
                     DelivererOptions options)
    : urlValidator_(std::move(url_validator)),
      metrics_(metrics),
      userStore_(user_store),
      hostBlocker_(std::move(host_blocker)),
      region_(std::move(region)),
      logger_(std::move(logger)) {
  ClientOptions co;
  // Every address actually connected to passes the same IP rules as the URL check, whatever
  // name resolution answers by then.
  co.dial_check = [this](const validation::IpAddress& ip) { return urlValidator_.CheckIP(ip); };
  co.pinned_addresses = std::move(options.pinned_addresses);
  co.connect_timeout = options.connect_timeout;
  co.tls_handshake_timeout = options.tls_handshake_timeout;
  client_ = std::make_unique<HttpClient>(std::move(co));
  if (userStore_ != nullptr) usage_ = std::make_shared<UsageBatch>(userStore_);
}

Deliverer::~Deliverer() { WaitForUsage(); }

void Deliverer::WaitForUsage() {
  if (usage_ != nullptr) usage_->WaitIdle();
}

base::Result<std::unique_ptr<Deliverer>> Deliverer::New(
    bool allow_local_endpoints, std::vector<std::string> hosts_blacklist,
    const std::vector<std::string>& cidr_blacklist, metrics::HandlerMetrics* metrics,
    users::Store* user_store, logging::Logger logger, std::shared_ptr<HostBlocker> host_blocker,
    std::string region, DelivererOptions options) {
  ZV_ASSIGN_OR_RETURN(
      auto v, validation::URLValidator::New(allow_local_endpoints, std::move(hosts_blacklist),
                                            cidr_blacklist));
  return std::make_unique<Deliverer>(std::move(v), metrics, user_store, std::move(logger),
                                     std::move(host_blocker), std::move(region),
                                     std::move(options));
}

bool Deliverer::FollowRedirect(const std::string& url, int requests_made) const {
  if (requests_made > kMaxRedirects) return false;
  if (auto st = urlValidator_.Validate(url); !st.ok()) {
    logger_.Warn().Err(st.error()).Str("url", url).Msg(kLogInvalidRedirect);
    return false;
  }
  return true;
}

SendResult Deliverer::retryForUnexpectedEOF(const Context& ctx, SendResult r,
                                            const HttpRequest& req, const logging::Logger& logger) {
  if (r.failure != SendFailure::kUnexpectedEOF) return r;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::nanoseconds> durations;
  HttpClient::RedirectPolicy policy = [this](const std::string& url, int made) {
    return FollowRedirect(url, made);
  };
  for (int i = 0; i < kMaxEOFResends;) {
    if (!ctx.SleepFor(kEOFResendPause)) break;
    auto t0 = std::chrono::steady_clock::now();
    r = client_->Do(ctx, req, policy);
    durations.push_back(std::chrono::steady_clock::now() - t0);
    if (r.failure != SendFailure::kUnexpectedEOF) {
      logger.Warn().Err(r.error).Msgf("recovered from unexpected EOF at {} try, durations {}", i,
                                      FormatDurations(durations));
      return r;
    }
    if (std::chrono::steady_clock::now() - start > kEOFResendBudget) break;
    ++i;
  }
  logger.Warn().Err(r.error).Msgf("could not recover from unexpected EOF, durations {}",
                                  FormatDurations(durations));
  return r;
}

// What an attempt sends, once its checks passed: the request, the attempt's own context (the
// time-out) and the host for the blocker.
struct Deliverer::Prepared {
  HttpRequest req;
  Context actx;
  std::string host;
  std::chrono::steady_clock::time_point start;
};

bool Deliverer::Prepare(const Context& ctx, const proto::User& user, const proto::Message& message,
                        int32_t retried, const logging::Logger& logger, Delivery& d, Prepared& p) {
  // 1. The destination as the URL rules see it now (the dial check repeats it per address).
  if (auto st = urlValidator_.Validate(message.url()); !st.ok()) {
    d.error = base::Error("failed to validate URL (" + message.url() + ")", st.error());
    return false;
  }

  // 2-3. Body and signature.
  std::string_view body = BodyToSend(message);
  auto now = std::chrono::system_clock::now();
  SignatureClaims claims;
  claims.issuer = kSignatureIssuer;
  claims.subject = message.url();
  claims.expiry = now + kSignatureLifetime;
  claims.issued_at = now;
  claims.token_id = uid::NewWithPrefix("jwt");
  claims.body = body;
  auto signature = Sign(user.signingkeys().current(), claims);
  if (!signature.ok()) {
    d.error = base::Error(kErrSign + signature.error().ToString());
    return false;
  }

  // 4-5. Headers and the attempt's time-out.
  HttpRequest& req = p.req;
  req.url = message.url();
  req.body = body;
  req.header.clear();
  StoredHeaderInto(message.header(), req.header);
  auto timeout = AttemptTimeout(message, user);

  // 6-7. Latency of first attempts; the day's usage.
  if (retried == 0 && metrics_ != nullptr) {
    metrics_->RecordLatency(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(message.notbefore())));
  }
  if (usage_ != nullptr) usage_->Add(user, message, logger);

  // 8. From here on every result carries the cancel function of the attempt's time-out.
  auto [actx, cancel] = util::context::WithTimeout(ctx, timeout);
  p.actx = actx;
  d.cancel = [cancel = cancel] { cancel(); };

  // 9. The request.
  const std::string* host = HostOf(message.url(), d);
  if (host == nullptr) return false;
  if (!message.hideheaders()) {
    AddNelvoraHeaders(req.header, message, std::move(*signature), retried, region_);
  }
  req.method = message.method().empty() ? "GET" : message.method();
  if (!IsHttpToken(req.method)) {
    d.error =
        base::Error(std::string(kErrCreateRequest) + ": invalid method \"" + req.method + "\"");
    return false;
  }

  // 10. A blocked host gets no connection at all.
  p.host = *host;
  if (hostBlocker_ != nullptr) {
    BlockState b = hostBlocker_->IsBlocked(p.host);
    if (b.blocked) {
      ierrors::ErrHostBlocked e{p.host, b.remaining, b.until};
      d.error = e.AsError();
      d.host_blocked = std::move(e);
      return false;
    }
  }
  p.start = std::chrono::steady_clock::now();
  return true;
}

void Deliverer::Complete(const proto::Message& message, const proto::User& user, Prepared& p,
                         SendResult r, const logging::Logger& logger, Delivery& d) {
  // 12. The redirects that pass the URL rules, and the resends after an early EOF.
  HttpClient::RedirectPolicy policy = [this](const std::string& url, int made) {
    return FollowRedirect(url, made);
  };
  r = client_->Follow(p.actx, p.req, policy, std::move(r));
  auto duration = std::chrono::steady_clock::now() - p.start;
  r = retryForUnexpectedEOF(p.actx, std::move(r), p.req, logger);

  // 13. The outcome.
  if (r.response) {
    int status = r.response->Status();
    d.duration = duration;
    d.response = std::move(r.response);
    if (status < 200 || status > 299)
      d.error = base::Error(kErrHttpStatus + std::to_string(status));
    return;
  }
  switch (r.failure) {
    case SendFailure::kDeadline:
      d.error = httpTimeoutError(message, user);
      d.timed_out = true;
      break;
    case SendFailure::kTransportTimeout:
      if (hostBlocker_ != nullptr && hostBlocker_->RecordTimeout(p.host)) {
        logger.Warn().Err(r.error).Msg(kLogHostBlocked);
      }
      d.error = r.error->Wrap(kErrNetworkTimeout);
      break;
    case SendFailure::kNetwork:
    case SendFailure::kCanceled:
    case SendFailure::kUnexpectedEOF:
      d.error = r.error->Wrap(kErrNetwork);
      break;
    default:
      d.error = r.error ? r.error->Wrap(kErrSend) : base::Error(kErrSend);
      break;
  }
}

Delivery Deliverer::Deliver(const Context& ctx, const proto::User& user,
                            const proto::Message& message, int32_t retried,
                            const logging::Logger& logger) {
  Delivery d;
  Prepared p;
  if (!Prepare(ctx, user, message, retried, logger, d, p)) return d;
  // 11. Send.
  SendResult r = client_->Send(p.actx, p.req);
  Complete(message, user, p, std::move(r), logger, d);
  HeaderNodes::Mine().Recycle(p.req.header);
  return d;
}

namespace {

// Where the spent state of an asynchronous attempt goes: back to the thread that prepared it, to
// be let go there at its next attempt. The request's header map and its URL were made on that
// thread; let go on the thread that took the answer, each was a free
// into another thread's cache, and the preparing thread refilled its own from the allocator's
// shared lists (touching memory last written on another core). The header map's entries are
// taken back into the thread's kept nodes for its next requests. Past a bound, or once the
// preparing thread ended, the answering thread lets the state go itself.
struct SpentStates {
  static constexpr size_t kMaxKept = 256;
  struct Spent {
    std::shared_ptr<void> state;
    Header* header;  // the request's header map, inside `state`
  };

  // Any thread: keeps `state` for its home thread, or lets it go here.
  void Return(std::shared_ptr<void> state, Header* header) {
    {
      base::MutexLock l(mu);
      if (!closed && states.size() < kMaxKept) {
        states.push_back({std::move(state), header});
        any.store(true, std::memory_order_release);
        return;
      }
    }
    state.reset();  // outside the lock
  }
  // The home thread: takes back what came back.
  void Free() {
    if (!any.load(std::memory_order_acquire)) return;
    {
      base::MutexLock l(mu);
      spent.swap(states);
      any.store(false, std::memory_order_relaxed);
    }
    HeaderNodes& nodes = HeaderNodes::Mine();
    for (Spent& s : spent) nodes.Recycle(*s.header);
    spent.clear();  // keeps its room for the next swap
  }
  // The home thread ends: what comes back later is let go where it ends.
  void Close() {
    std::vector<Spent> gone;
    base::MutexLock l(mu);
    closed = true;
    gone.swap(states);
  }

  base::Mutex mu;
  std::vector<Spent> states ZV_GUARDED_BY(mu);
  bool closed ZV_GUARDED_BY(mu) = false;
  std::atomic<bool> any{false};
  std::vector<Spent> spent;  // the home thread's
};

struct HomeOfSpentStates {
  std::shared_ptr<SpentStates> home = std::make_shared<SpentStates>();
  ~HomeOfSpentStates() { home->Close(); }
};
thread_local HomeOfSpentStates t_spent_states;

}  // namespace

void Deliverer::DeliverAsync(const Context& ctx, const proto::User& user,
                             const proto::Message& message, int32_t retried,
                             const logging::Logger& logger, DeliveryCallback done) {
  struct State {
    Delivery d;
    Prepared p;
  };
  std::shared_ptr<SpentStates> home = t_spent_states.home;
  home->Free();
  auto st = std::make_shared<State>();
  if (!Prepare(ctx, user, message, retried, logger, st->d, st->p)) {
    done(std::move(st->d));
    return;
  }
  // 11. Send; no thread waits for the answer. The rare follow-ups (redirects, resends) run on
  // the thread that takes the answer.
  const HttpRequest& req = st->p.req;
  client_->SendAsync(st->p.actx, req,
                     [this, st, &message, &user, logger, done = std::move(done),
                      home = std::move(home)](SendResult r) mutable {
                       // Off the caller's guard: a failure here is logged, and the attempt ends as
                       // one that could not be sent.
                       bool ok = util::async::RecoverPanic(
                           [&](std::string_view v, std::string_view stack) {
                             logger.Error().Msgf("{}{}\n{}", kPanicInAttempt, v, stack);
                           },
                           [&] { Complete(message, user, st->p, std::move(r), logger, st->d); });
                       if (!ok) st->d.error = base::Error(kErrSend);
                       done(std::move(st->d));
                       Header* header = &st->p.req.header;
                       home->Return(std::move(st), header);
                     });
}

}  // namespace zolvex::deliver
