/*
 * Assembles the public HTTP API: New builds the server, stacks the middleware and binds the
 * table's routes that have a handler, then returns the Public that owns it all. Past the webhook
 * route, a request meets authentication, the rate and bandwidth limits, redaction and the request
 * log before its handler, which may move slow work to a thread through Deferred. One mutex guards
 * the stop flag and the count of deferred jobs. Shutdown stops the histogram thread, closes the
 * server and waits for those jobs.
 */
#include "service/api/public/public.h"

#include <algorithm>
#include <limits>
#include <set>

#include "service/api/public/handlers.h"
#include "service/api/public/redaction.h"
#include "service/proto/user.pb.h"
#include "service/util/utf8/utf8.h"
#include "service/validation/key_part.h"

namespace zolvex::api::publicapi {

namespace {

constexpr char kRecoveredFromPanic[] = "recovered from panic";
constexpr char kInvalidHeaderKey[] = "invalid utf8 header key: ";
constexpr char kTooManyRequests[] = R"({"error":"Too Many Requests"})";
constexpr char kRateLimitExceeded[] = "ratelimit exceeded";
constexpr char kBandwidthLimitExceeded[] = "bandwidthLimit exceeded";
constexpr char kHeaderRateLimit[] = "Burst-RateLimit-Limit";
constexpr char kHeaderRateRemaining[] = "Burst-RateLimit-Remaining";
constexpr char kHeaderRateReset[] = "Burst-RateLimit-Reset";
constexpr char kHeaderBandwidthLimit[] = "Burst-BandwidthLimit-Limit";
constexpr char kHeaderBandwidthRemaining[] = "Burst-BandwidthLimit-Remaining";
constexpr int64_t kDefaultBandwidth = 524288000;  // 500 MiB per second
// Both limiters count over this window. The quotas are per second, so another length would change
// what they mean.
constexpr auto kLimitWindow = std::chrono::seconds(1);
constexpr auto kLogSampling = std::chrono::seconds(60);
// The window of the log-query duration histograms: they rotate once per window.
constexpr auto kHistogramWindow = std::chrono::minutes(10);

// The route-table rows the log routes serve (registered together by Config::LogRoutes).
const std::set<std::string> kLogHandlers = {
    "listEvents",           "eventTopMatch",        "workflowEventTopMatch", "logHistogram",
    "workflowLogHistogram", "zolvexDlqHistogram",   "zolvexDlqTopMatch",     "listWorkflowEvents",
    "listWorkflowRuns",     "workflowDlqHistogram", "workflowDlqTopMatch"};

// Prefixes of the publishing routes, which the request-rate limit counts only for the users of
// the RPS-enabled set. Plain prefix tests, as sent.
const char* const kPublishingPrefixes[] = {"/v2/publish", "/v2/enqueue", "/v2/notify",
                                           "/v2/wait",    "/v2/batch",   "/v2/trigger"};

// Ends the request at the first header whose name or value is not valid UTF-8. New installs it
// ahead of the other middleware and the webhook route, so those need not expect such text.
base::Status RejectNonUtf8Headers(server::Ctx& c) {
  for (const auto& [k, v] : c.Headers()) {
    if (!util::utf8::Valid(k)) return WriteError(c, errors::BadRequestError(kInvalidHeaderKey + k));
    if (!util::utf8::Valid(v)) {
      return WriteError(c, errors::BadRequestError(kInvalidHeaderValue + v));
    }
  }
  return c.Next();
}

}  // namespace

// New registers the rows in this order and looks handlers up by the name in the third column; a
// name it cannot resolve leaves its route out. Rows may share a name, as /v2/events and /v2/logs
// do. The table is built once, on the first call, so the reference stays valid.
const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> kTable = {
      {"GET", "/v2/liveness", "liveness"},
      {"GET", "/v2/util/decode-message-id/:messageId", "decodeMessageId"},
      {"POST", "/v2/publish/*", "publish"},
      {"POST", "/v2/batch", "batch"},
      {"POST", "/v2/enqueue/:queueName/*", "enqueue"},
      {"GET", "/v2/bulkActions", "listZolvexBulkActions"},
      {"GET", "/v2/bulkActions/:actionId", "getZolvexBulkAction"},
      {"GET", "/v2/messages/:messageId", "getMessage"},
      {"POST", "/v2/messages/:messageId/retry", "retryMessageNow"},
      {"DELETE", "/v2/messages/:messageId", "cancelMessage"},
      {"DELETE", "/v2/messages", "cancelBulk"},
      {"GET", "/v2/events", "listEvents"},
      {"GET", "/v2/logs", "listEvents"},
      {"GET", "/v2/logs/values", "eventTopMatch"},
      {"GET", "/v2/workflows/logs/values", "workflowEventTopMatch"},
      {"GET", "/v2/logs/histogram", "logHistogram"},
      {"GET", "/v2/workflows/logs/histogram", "workflowLogHistogram"},
      {"GET", "/v2/topics", "listTopics"},
      {"GET", "/v2/topics/:topicName", "getTopic"},
      {"DELETE", "/v2/topics/:topicName", "deleteTopic"},
      {"POST", "/v2/topics/:topicName/endpoints", "addEndpoints"},
      {"DELETE", "/v2/topics/:topicName/endpoints", "removeEndpoints"},
      {"PATCH", "/v2/schedules/:scheduleId/pause", "pauseSchedules"},
      {"POST", "/v2/schedules/:scheduleId/pause", "pauseSchedules"},
      {"POST", "/v2/schedules/:scheduleId/resume", "resumeSchedules"},
      {"PATCH", "/v2/schedules/:scheduleId/resume", "resumeSchedules"},
      {"POST", "/v2/schedules/*", "schedule"},
      {"GET", "/v2/schedules/:scheduleId", "getSchedule"},
      {"GET", "/v2/schedules/", "listSchedules"},
      {"DELETE", "/v2/schedules/:scheduleId", "deleteSchedule"},
      {"POST", "/v2/queues/", "putQueue"},
      {"PATCH", "/v2/queues/:queueName/pause", "pauseQueue"},
      {"POST", "/v2/queues/:queueName/pause", "pauseQueue"},
      {"PATCH", "/v2/queues/:queueName/resume", "resumeQueue"},
      {"POST", "/v2/queues/:queueName/resume", "resumeQueue"},
      {"GET", "/v2/queues/", "listQueues"},
      {"GET", "/v2/queues/:queueName", "getQueue"},
      {"DELETE", "/v2/queues/*", "deleteQueue"},
      {"GET", "/v2/flowControl/:flowControlKey", "listFlowControl"},
      {"GET", "/v2/flowControl", "listFlowControls"},
      {"POST", "/v2/flowControl/:flowControlKey/resetRate", "resetFlowControlRate"},
      {"POST", "/v2/flowControl/:flowControlKey/pause", "pauseFlowControl"},
      {"POST", "/v2/flowControl/:flowControlKey/resume", "resumeFlowControl"},
      {"POST", "/v2/flowControl/:flowControlKey/pin", "pinFlowControl"},
      {"POST", "/v2/flowControl/:flowControlKey/unpin", "unpinFlowControl"},
      {"GET", "/v2/globalParallelism", "getGlobalParallelism"},
      {"POST", "/v2/globalParallelism/pin", "pinGlobalParallelism"},
      {"POST", "/v2/globalParallelism/unpin", "unpinGlobalParallelism"},
      {"GET", "/v2/dlq", "getFailedMessages"},
      {"GET", "/v2/dlq/histogram", "zolvexDlqHistogram"},
      {"GET", "/v2/dlq/values", "zolvexDlqTopMatch"},
      {"DELETE", "/v2/dlq", "deleteFailedMessages"},
      {"DELETE", "/v2/dlq/:dlqId", "deleteFailedMessage"},
      {"GET", "/v2/dlq/:dlqId", "getFailedMessage"},
      {"POST", "/v2/dlq/retry/:dlqId", "retry"},
      {"POST", "/v2/dlq/retry", "retryBulk"},
      {"GET", "/v2/keys", "signingKeys"},
      {"POST", "/v2/keys/rotate", "rotateSigningKeys"},
      {"POST", "/v2/trigger/*", "trigger"},
      {"POST", "/v2/batch/trigger", "batchTrigger"},
      {"GET", "/v2/workflows/bulkActions", "listWorkflowBulkActions"},
      {"GET", "/v2/workflows/bulkActions/:actionId", "getWorkflowBulkAction"},
      {"DELETE", "/v2/workflows/runs/:workflowRunId", "deleteWorkflowRun"},
      {"DELETE", "/v2/workflows/runs", "bulkCancelWorkflowRuns"},
      {"GET", "/v2/workflows/runs/:workflowRunId", "getWorkflowRun"},
      {"GET", "/v2/workflows/events", "listWorkflowEvents"},
      {"GET", "/v2/workflows/messageLogs", "listWorkflowEvents"},
      {"GET", "/v2/workflows/events/runs", "listWorkflowRuns"},
      {"GET", "/v2/workflows/logs", "listWorkflowRuns"},
      {"GET", "/v2/workflows/dlq", "getFailedWorkflowRuns"},
      {"GET", "/v2/workflows/dlq/histogram", "workflowDlqHistogram"},
      {"GET", "/v2/workflows/dlq/values", "workflowDlqTopMatch"},
      {"GET", "/v2/workflows/dlq/:dlqId", "getFailedMessage"},
      {"DELETE", "/v2/workflows/dlq/:dlqId", "deleteFailedMessage"},
      {"DELETE", "/v2/workflows/dlq", "deleteFailedWorkflowRuns"},
      {"POST", "/v2/workflows/dlq/restart/:dlqId", "restartWorkflow"},
      {"POST", "/v2/workflows/dlq/restart", "bulkRestartWorkflow"},
      {"POST", "/v2/workflows/dlq/resume/:dlqId", "resumeWorkflow"},
      {"POST", "/v2/workflows/dlq/resume", "bulkResumeWorkflow"},
      {"POST", "/v2/workflows/dlq/callback/:dlqId", "callbackWorkflow"},
      {"DELETE", "/v2/workflows/dlq/callback/:dlqId", "cancelFailureCallback"},
      {"POST", "/v2/wait/:eventId", "wait"},
      {"POST", "/v2/notify/:eventId", "notify"},
      {"POST", "/v2/notify/:workflowRunId/:eventId", "notifyWorkflowRun"},
      {"GET", "/v2/waiters/:eventId", "waiters"},
  };
  return kTable;
}

// The rotation thread and the deferred jobs use this object through a raw pointer, so both must
// have ended before its members go. After Shutdown the thread is no longer joinable and is not
// joined twice.
Public::~Public() {
  {
    // The lock is dropped before the join: the rotation thread must take mu_ again to leave its
    // wait, so joining with it held would never return.
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (rotation_.joinable()) rotation_.join();
  WaitForJobs();
}

// Returns at once when no job is running, as the condition is tested before the first sleep. There
// is no time limit: a job that does not end holds up Shutdown and the destructor.
void Public::WaitForJobs() {
  std::unique_lock<std::mutex> l(mu_);
  jobs_cv_.wait(l, [this] { return jobs_ == 0; });
}

namespace {

// The last logger a thread built in UserLog, with the key it was built for. Owner 0 marks an
// unused memo, since NextPublicId starts at 1, so even an empty user id is no false match.
struct UserLogMemo {
  uint64_t owner = 0;
  std::string user_id;
  logging::Logger log;
};

// Numbers the Public objects of the process. An address would not do as the memo's key, because a
// new object can land where a destroyed one stood. Relaxed order is enough, as only uniqueness
// counts.
uint64_t NextPublicId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Reuses the thread's logger while calls keep to one user and one Public, and needs no lock
// because the memo is per thread. The reference points into that memo: a later call on the same
// thread for another user changes the logger behind it, so copy it to keep it or to pass it to
// another thread.
const logging::Logger& Public::UserLog(const proto::User& user) const {
  thread_local UserLogMemo memo;
  if (memo.owner != id_ || memo.user_id != user.id()) {
    memo.log = log_.With({logging::Str("userId", user.id())});
    memo.user_id = user.id();
    memo.owner = id_;
  }
  return memo.log;
}

// The configured clock wins when there is one. The fallback is wall time, which can step
// backwards, so two readings do not reliably measure elapsed time.
int64_t Public::NowMs() const {
  if (cfg_.NowMs) return cfg_.NowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the job on a thread of its own and returns Ok without waiting, so a failure in the job
// never shows in this status. The thread is detached and known only through jobs_, which is why
// the object may not go before WaitForJobs returns.
base::Status Public::Deferred(server::Ctx& c, std::function<void(server::Responder&)> job) {
  std::shared_ptr<server::Responder> r = c.Defer();
  {
    // Counted before the thread starts: if the thread did it, WaitForJobs could see 0 in between
    // and let the object be destroyed under a job about to begin.
    std::lock_guard<std::mutex> l(mu_);
    ++jobs_;
  }
  std::thread([this, r = std::move(r), job = std::move(job)]() mutable {
    // A request's failure stays its own: the responder, once dropped, answers 500.
    try {
      job(*r);
    } catch (const std::exception& e) {
      log_.Error().Str("err", e.what()).Msg(kRecoveredFromPanic);
    } catch (...) {
      log_.Error().Str("err", "unknown").Msg(kRecoveredFromPanic);
    }
    // Let go before the job is counted out, so this thread no longer holds the responder when
    // WaitForJobs returns.
    r.reset();
    // The notification is sent with the lock held: a waiter that sees 0 may go on to destroy
    // jobs_cv_, and it cannot leave its wait until this thread has finished with the condition
    // variable and released mu_.
    std::lock_guard<std::mutex> l(mu_);
    --jobs_;
    jobs_cv_.notify_all();
  }).detach();
  return base::Ok();
}

// Body of the rotation thread. The wait yields false after a full window, which rotates once, and
// true on stop, which ends the loop without a last rotation; a spurious wake-up goes back to
// waiting. The rotation runs with mu_ held, so a slow one delays the counting of deferred jobs.
void Public::RotateHistograms() {
  std::unique_lock<std::mutex> l(mu_);
  while (!cv_.wait_for(l, kHistogramWindow, [this] { return done_; })) {
    request_metrics_->RotateHistogram();
  }
}

// The jobs are waited for after Close, because requests served until then may still defer new
// ones. Close's status is returned only after that wait, so a failed close does not cut it short.
base::Status Public::Shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (rotation_.joinable()) rotation_.join();
  base::Status st = server_->Close();
  // Past the grace every request context has ended, so the deferred jobs end soon.
  WaitForJobs();
  return st;
}

PublicMetrics Public::Metrics() const {
  PublicMetrics m;
  m.Server = server_->GetMetrics();
  m.SimpleLogHistogram = request_metrics_->SimpleLogHistogram();
  m.LogHistogram = request_metrics_->LogHistogram();
  return m;
}

// A missing dependency or a server that cannot be built comes back as an error before a Public
// exists. The server's settings are read from config first, because config is moved into cfg_
// right after.
base::Result<std::unique_ptr<Public>> New(Config config) {
  if (config.UserStore == nullptr || config.Pipe == nullptr || !config.UrlValidator) {
    return base::Error("public api needs a user store, a pipeline and a url validator");
  }
  auto srv = server::New(server::Config{.Addr = config.Addr,
                                        .BodyLimit = config.BodyLimit,
                                        .HeaderLimit = config.HeaderLimit,
                                        .Logger = config.Logger,
                                        .Threads = config.Threads,
                                        .TrustProxy = config.TrustProxy});
  if (!srv) return srv.error();
  // 1. The API's own parts: authentication and the per-user limiters.
  std::unique_ptr<Public> p(new Public());
  p->cfg_ = std::move(config);
  // Read from cfg_, not from config, which has been moved from by now; the same goes for the
  // authentication settings below.
  p->log_ = p->cfg_.Logger;
  p->id_ = NextPublicId();
  p->server_ = std::move(*srv);
  p->auth_ =
      std::make_unique<Auth>(p->cfg_.UserStore, p->cfg_.AdminTokens, p->cfg_.Region, p->log_);
  // Two limiters, because both are keyed by the user id: in a single one, requests and body bytes
  // would be added up together.
  p->rate_limiter_ = std::make_unique<Limiter>(kLimitWindow);
  p->bandwidth_limiter_ = std::make_unique<Limiter>(kLimitWindow);
  p->request_metrics_ = metrics::NewRequestMetrics();

  // 2. The middleware, in the order a request meets it. Webhook notifications carry their own
  // credential in the path, so they are routed before the bearer authentication.
  Public* api = p.get();
  // The closures below hold api as a raw pointer. It stays valid when p is returned, since moving
  // a unique_ptr does not move the object it owns.
  server::Server& s = *p->server_;
  s.Use(RejectNonUtf8Headers);
  s.All(kWebhookRoute, [api](server::Ctx& c) { return handlers::NotifyWebhook(*api, c); });
  s.Use([api](server::Ctx& c) { return api->auth_->WithBearerAuth(c); });

  // 3. Requests per second: publishing counts only for users the limit was switched on for,
  // and each node takes its share of the burst.
  logging::Logger rate_log =
      api->log_.With({logging::Str("svc", "ratelimit")}).Sampled(kLogSampling);
  s.Use([api, rate_log](server::Ctx& c) -> base::Status {
    const proto::User* user = UserInContext(c);
    if (user == nullptr) return WriteError(c, errors::InternalServerError(kUserNotInContext));
    const int32_t q = user->quota().maxrequestspersecond();
    // The quota's sign picks the case: 0 refuses the account as suspended, a negative value lifts
    // this limit and sets no rate headers, a positive one is enforced below.
    if (q == 0) return WriteError(c, errors::AccountSuspendedError());
    if (q < 0) return c.Next();
    // 120 % of the quota, which for a quota above 1,789,569,706 no longer fits 32 bits: it
    // stops at the largest count, never wrapping to a negative one that refuses everything.
    const auto burst = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(q) * 12 / 10, std::numeric_limits<int32_t>::max()));
    // Outside the set, a publishing path goes on uncounted and without rate headers. The prefixes
    // match longer paths too: /v2/batch covers /v2/batch/trigger, and /v2/wait covers
    // /v2/waiters/:eventId.
    if (!api->rps_enabled_.Contains(user->id())) {
      for (const char* prefix : kPublishingPrefixes) {
        if (c.Path().rfind(prefix, 0) == 0) return c.Next();
      }
    }
    // No counter means one node, and a count below 1 is raised to 1, which keeps the division off
    // zero. A quota of 100 gives a burst of 120; with three nodes, each allows 40.
    int32_t nodes = api->cfg_.NodeCount ? api->cfg_.NodeCount->load() : 1;
    if (nodes < 1) nodes = 1;
    LimitResult r = api->rate_limiter_->Limit(user->id(), 1, burst / nodes);
    // The limit shown is the whole burst, while the remaining count comes from this node's share:
    // 120 beside a figure drawn from 40 in the example above.
    c.SetHeader(kHeaderRateLimit, std::to_string(burst));
    c.SetHeader(kHeaderRateRemaining, std::to_string(r.Remaining));
    c.SetHeader(kHeaderRateReset, std::to_string(r.Reset));
    if (r.Remaining <= 0) {
      rate_log.Info().Str("userId", user->id()).Msg(kRateLimitExceeded);
      return c.SendJson(429, kTooManyRequests);
    }
    return c.Next();
  });

  // 4. Body bytes per second, for every route.
  logging::Logger bw_log =
      api->log_.With({logging::Str("svc", "bandwidthLimit")}).Sampled(kLogSampling);
  // Comes after the request-rate check, so a request refused there is charged no bytes and its
  // body is not decoded here.
  s.Use([api, bw_log](server::Ctx& c) -> base::Status {
    const proto::User* user = UserInContext(c);
    if (user == nullptr) return WriteError(c, errors::InternalServerError(kUserNotInContext));
    int64_t limit = user->quota().maxbandwidthpersecond();
    // Here 0 stands for the default, unlike the request quota above, where it means suspension.
    if (limit == 0) limit = kDefaultBandwidth;
    // The bytes as received are counted first, so a request refused here is never inflated;
    // once it passes, its body is decoded and the window charged the rest of what the handler
    // gets, so a compressed body costs its decoded size.
    const auto received = static_cast<int64_t>(c.ReceivedBodySize());
    LimitResult r = api->bandwidth_limiter_->Limit(user->id(), received, limit);
    c.SetHeader(kHeaderBandwidthLimit, std::to_string(r.Limit));
    c.SetHeader(kHeaderBandwidthRemaining, std::to_string(r.Remaining));
    c.SetHeader(kHeaderRateReset, std::to_string(r.Reset));
    if (r.Remaining <= 0) {
      bw_log.Info().Str("userId", user->id()).Msg(kBandwidthLimitExceeded);
      return c.SendJson(429, kTooManyRequests);
    }
    if (auto st = c.DecodeBody(); !st) return st;
    // A body of 1,000 bytes that decodes to 5,000 is charged 1,000 above and 4,000 here. The
    // second result is dropped: this request goes on even if it uses up the window.
    if (const auto decoded = static_cast<int64_t>(c.Body().size()); decoded != received) {
      (void)api->bandwidth_limiter_->Limit(user->id(), decoded - received, limit);
    }
    return c.Next();
  });

  // 5. Redaction sits outside the request log, so that what is logged is what was answered.
  s.Use(WithResponseRedaction);
  s.Use(server::RequestLog(api->log_, [](server::Ctx& c) -> std::string {
    const proto::User* user = UserInContext(c);
    return user != nullptr ? user->id() : std::string();
  }));

  // Started only once request_metrics_ is set, because the thread works on it.
  p->rotation_ = std::thread([api] { api->RotateHistograms(); });

  // 6. The routes: the route table names a handler for each; the log routes come from the
  // configuration (they need the log server) at the place of the first of them.
  const std::map<std::string, RouteHandler> own = {
      {"liveness", handlers::Liveness},
      {"publish", handlers::Publish},
      {"enqueue", handlers::Enqueue},
      {"trigger", handlers::Trigger},
      {"batch", handlers::Batch},
      {"batchTrigger", handlers::BatchTrigger},
      {"notify", handlers::Notify},
      {"notifyWorkflowRun", handlers::NotifyWorkflowRun},
      {"wait", handlers::Wait},
      {"waiters", handlers::Waiters},
      {"signingKeys", handlers::SigningKeys},
      {"rotateSigningKeys", handlers::RotateSigningKeys},
      {"getMessage", handlers::GetMessage},
      {"cancelMessage", handlers::CancelMessage},
      {"cancelBulk", handlers::CancelBulk},
      {"retryMessageNow", handlers::RetryMessageNow},
      {"decodeMessageId", handlers::DecodeMessageId},
      {"listTopics", handlers::ListTopics},
      {"getTopic", handlers::GetTopic},
      {"deleteTopic", handlers::DeleteTopic},
      {"addEndpoints", handlers::AddEndpoints},
      {"removeEndpoints", handlers::RemoveEndpoints},
      {"putQueue", handlers::PutQueue},
      {"pauseQueue", handlers::PauseQueue},
      {"resumeQueue", handlers::ResumeQueue},
      {"listQueues", handlers::ListQueues},
      {"getQueue", handlers::GetQueue},
      {"deleteQueue", handlers::DeleteQueue},
      {"pauseSchedules", handlers::PauseSchedules},
      {"resumeSchedules", handlers::ResumeSchedules},
      {"schedule", handlers::Schedule},
      {"getSchedule", handlers::GetSchedule},
      {"listSchedules", handlers::ListSchedules},
      {"deleteSchedule", handlers::DeleteSchedule},
      {"listFlowControl", handlers::ListFlowControl},
      {"listFlowControls", handlers::ListFlowControls},
      {"resetFlowControlRate", handlers::ResetFlowControlRate},
      {"pauseFlowControl", handlers::PauseFlowControl},
      {"resumeFlowControl", handlers::ResumeFlowControl},
      {"pinFlowControl", handlers::PinFlowControl},
      {"unpinFlowControl", handlers::UnpinFlowControl},
      {"getGlobalParallelism", handlers::GetGlobalParallelism},
      {"pinGlobalParallelism", handlers::PinGlobalParallelism},
      {"unpinGlobalParallelism", handlers::UnpinGlobalParallelism},
      {"getWorkflowRun", handlers::GetWorkflowRun},
      {"deleteWorkflowRun", handlers::DeleteWorkflowRun},
      {"bulkCancelWorkflowRuns", handlers::BulkCancelWorkflowRuns},
      {"listZolvexBulkActions", handlers::ListZolvexBulkActions},
      {"getZolvexBulkAction", handlers::GetZolvexBulkAction},
      {"listWorkflowBulkActions", handlers::ListWorkflowBulkActions},
      {"getWorkflowBulkAction", handlers::GetWorkflowBulkAction},
      {"getFailedMessages", handlers::GetFailedMessages},
      {"getFailedMessage", handlers::GetFailedMessage},
      {"deleteFailedMessage", handlers::DeleteFailedMessage},
      {"deleteFailedMessages", handlers::DeleteFailedMessages},
      {"retry", handlers::Retry},
      {"retryBulk", handlers::RetryBulk},
      {"getFailedWorkflowRuns", handlers::GetFailedWorkflowRuns},
      {"deleteFailedWorkflowRuns", handlers::DeleteFailedWorkflowRuns},
      {"restartWorkflow", handlers::RestartWorkflow},
      {"bulkRestartWorkflow", handlers::BulkRestartWorkflow},
      {"resumeWorkflow", handlers::ResumeWorkflow},
      {"bulkResumeWorkflow", handlers::BulkResumeWorkflow},
      {"callbackWorkflow", handlers::CallbackWorkflow},
      {"cancelFailureCallback", handlers::CancelFailureCallback},
  };
  bool log_routes_done = false;
  for (const RouteRow& row : RouteTable()) {
    // LogRoutes runs at most once, at the first log row, /v2/events, and the other log rows are
    // passed over. Its routes are therefore added before /v2/dlq/:dlqId. Without LogRoutes these
    // rows get no route, and ExtraHandlers is not consulted for them, as this test comes first.
    if (kLogHandlers.count(row.Handler)) {
      if (!log_routes_done && api->cfg_.LogRoutes) api->cfg_.LogRoutes(*api, s);
      log_routes_done = true;
      continue;
    }
    // A handler given in the configuration stands in for this package's own.
    RouteHandler h;
    // The lookup is by name, so one entry replaces the handler on each row that bears it:
    // getFailedMessage serves both /v2/dlq/:dlqId and /v2/workflows/dlq/:dlqId.
    if (auto x = api->cfg_.ExtraHandlers.find(row.Handler); x != api->cfg_.ExtraHandlers.end()) {
      h = x->second;
    } else if (auto it = own.find(row.Handler); it != own.end()) {
      h = it->second;
    } else {
      continue;  // served by a package not linked into this build
    }
    // Every path parameter names a record by a key-value key: one too long for a key is
    // refused before any store is asked.
    std::vector<std::string> params;
    // Cuts the path at its slashes and keeps the names behind a colon:
    // /v2/notify/:workflowRunId/:eventId yields workflowRunId and eventId. The leading slash gives
    // an empty segment, which the size test drops. A * adds no name, so the tail it matches is not
    // checked here.
    for (std::string_view rest = row.Path; !rest.empty();) {
      size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (seg.size() > 1 && seg[0] == ':') params.emplace_back(seg.substr(1));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // Holds its own copies of h and params, which are locals of this loop and gone by the time a
    // request arrives. The first parameter refused answers the request, and the handler does not
    // run.
    s.Add(row.Method, row.Path, [api, h, params](server::Ctx& c) {
      for (const std::string& name : params) {
        if (auto bad = validation::CheckKeyPart(name, c.Param(name))) {
          return WriteError(c, errors::BadRequestError(bad->Text()));
        }
      }
      return h(*api, c);
    });
  }
  return p;
}

}  // namespace zolvex::api::publicapi
