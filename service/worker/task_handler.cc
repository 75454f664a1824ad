#include "service/worker/task_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "base/quote.h"
#include "service/database/bulk_actions.h"
#include "service/events/event_logger.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/redistracker/tracker.h"
#include "service/types/bulk_action.h"
#include "service/util/async/panic.h"
#include "service/util/httpconv/header.h"
#include "service/util/retry/retry_time.h"
#include "service/util/sync/bounded_executor.h"
#include "service/util/sync/end_of_batch.h"
#include "service/util/sync/thread_pool.h"
#include "service/worker/event_group.h"
#include "service/worker/external.h"
#include "service/worker/handler_internal.h"

namespace zolvex::worker {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr char kLogUserReadFailed[] = "Unexpected err while getting the user";
constexpr char kLogUserNotFound[] = "User not found, task will not be handled.";
constexpr char kLogUserDbMissing[] = "Unexpected error while getting the database of the user";
constexpr char kLogUserLaterRetry[] = "the user could not be read, the task is tried again later";
constexpr char kLogMessageNotFoundConsumer[] =
    "message not found, acknowledge as if it is delivered and continue to unblock the queue.";
constexpr char kLogMessageNotFound[] = "message not found.";
constexpr char kLogWorkflowMetadataNotFound[] = "workflow metadata not found.";
constexpr char kLogWorkflowCreatedAt[] = "workflow created at does not match";
constexpr char kLogGetMessage[] = "Unexpected error while getting the message";
constexpr char kLogActiveCancel[] = "message cancelled by active bulk cancel request";
constexpr char kLogListCancels[] = "failed to list cancel requests for passive cancel check";
constexpr char kLogCancelMatched[] = "failed to cancel message matched by active cancel request";
constexpr char kLogCancelProgress[] = "failed to update cancel request progress";
constexpr char kLogRetry[] = "failed to deliver the task, will try again";
constexpr char kLogPutMessageRetry[] = "failed to put message during retry. It wil retry";
constexpr char kLogMessageCancelled[] = "Message cancelled.";
constexpr char kLogCancelledInFlight[] = "message cancelled while its request was in flight";
constexpr char kLogCancelCheckFailed[] =
    "failed to check for a cancel during the request, logging the delivery";
constexpr char kLogFailed[] = "failed to deliver the task";
constexpr char kLogScheduleSuccess[] =
    "failed to update set success state of the scheduled message";
constexpr char kLogScheduleFail[] = "failed to update set fail state of the scheduled message";
constexpr char kLogRemoveMessage[] = "failed to remove the message after ";
constexpr char kErrTriggerDetect[] =
    "detected a non-workflow destination for trigger/invoke. make sure you are sending the "
    "request to the correct endpoint";
constexpr char kErrTriggerRest[] =
    "trigger rest api is only usable with sdk versions after v1.0.0 major version";

// How long a task waits before it is tried again when its user or the user's database could
// not be read.
constexpr std::chrono::seconds kUserRetryDelay{10};
// The message read waits this long for a message that is not yet visible.
constexpr std::chrono::seconds kConsumerMessageWait{60};
constexpr std::chrono::seconds kWorkerMessageWait{10};
// A queue retry re-reads the message at least this often while it waits.
constexpr std::chrono::seconds kQueueRetryStep{10};

int64_t UnixMs(system_clock::time_point t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// A response made up by the handler itself (the workflow limits refuse a run before any
// request is sent).
class StaticResponse final : public util::HttpResponse {
 public:
  StaticResponse(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int Status() const override { return status_; }
  util::httpconv::Header Header() const override { return {}; }
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, body_.size() - pos_);
    std::copy(body_.data() + pos_, body_.data() + pos_ + k, buf);
    pos_ += k;
    return k;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  int status_;
  std::string body_;
  size_t pos_ = 0;
};

bool HeaderPresent(const util::httpconv::Header& h, std::string_view name) {
  for (const auto& [k, values] : h) {
    if (k.size() != name.size()) continue;
    if (!std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    for (const auto& v : values) {
      if (!v.empty()) return true;
    }
  }
  return false;
}

bool HasFeature(const proto::Message& m, const std::string& name) {
  auto it = m.featureset().find(name);
  return it != m.featureset().end() && it->second;
}

// Puts the task back to be tried again `delay` from now (the retry count unchanged).
void PutTaskBack(const Context& ctx, const proto::Task& task, const ProcessContext& pc,
                 const logging::Logger& logger) {
  proto::Task again = task;
  again.set_notbefore(UnixMs(system_clock::now() + kUserRetryDelay));
  pc.Database->PutTask(ctx, again, logger);
}

// The settles that the entries of one exchange let go (their answers came first) leave the
// sender's thread a few to a pool job, as the answers of the HTTP client do: one wake-up for
// several, and the acknowledgements of a job sent together at its end.
constexpr size_t kSettlesPerJob = 16;
thread_local std::vector<std::function<void()>> later_settles;

void SubmitSettles() {
  std::vector<std::function<void()>> all;
  all.swap(later_settles);
  util::sync::ThreadPool::HttpAnswers().SubmitInBatches(all, kSettlesPerJob);
}

// Runs `settle` on the answers' pool: at the end of the thread's innermost EndOfBatch scope
// together with the others deferred there, or at once without a scope.
void SettleLater(std::function<void()> settle) {
  later_settles.push_back(std::move(settle));
  if (!util::sync::EndOfBatch::Defer(&later_settles, SubmitSettles)) SubmitSettles();
}

}  // namespace

// ---- the response reader of an attempt ----

AttemptReader::AttemptReader(std::unique_ptr<util::HttpResponse> res, std::function<void()> cancel,
                             const proto::User& user, const logging::Logger& logger,
                             std::chrono::nanoseconds took)
    : has_response_(res != nullptr),
      status_(res != nullptr ? res->Status() : -1),
      took_(res != nullptr ? took : std::chrono::nanoseconds(0)),
      reader_(std::move(res), logger, std::move(cancel), user.quota().maxmessagesize()) {
  reader_.SetFallback("", -1, {});
}

int64_t AttemptReader::DurationMs() const {
  if (!has_response_) return 0;
  return duration_cast<milliseconds>(took_).count();
}

void AttemptReader::Close() {
  if (closed_) return;
  closed_ = true;
  reader_.Close();
}

// ---- user and database lookups ----

UserLookup getUser(const Context& ctx, const std::string& user_id, const ProcessContext& pc,
                   const logging::Logger& logger) {
  UserLookup out;
  auto u = pc.UserStore->GetUser(ctx, user_id);
  if (!u.ok()) {
    if (u.error().Is(users::ErrUserInactive())) return out;  // a definite answer: not usable
    logging::LogError(u.error(), kLogUserReadFailed, logger);
    out.failed = true;
    return out;
  }
  out.user = *u;
  return out;
}

std::shared_ptr<database::Database> getUserDatabase(const Context&, const proto::User& user,
                                                    const ProcessContext& pc,
                                                    const logging::Logger& logger) {
  auto db = pc.Pool->GetDatabaseWitLog(user.databaseid());
  if (!db.ok()) {
    logging::LogError(db.error(), kLogUserDbMissing, logger);
    return nullptr;
  }
  return *db;
}

// ---- logger fields ----

logging::Logger populateLogger(const proto::User& user, const proto::Message& message,
                               const logging::Logger& logger) {
  logging::Logger l = logger.With({logging::Str("userDatabaseId", user.databaseid()),
                                   logging::Int("retries", message.maxretries())});
  if (!message.scheduleid().empty()) l = l.With({logging::Str("scheduleId", message.scheduleid())});
  if (!message.workflowrunid().empty()) {
    l = l.With({logging::Str("workflowRunId", message.workflowrunid())});
  }
  return l;
}

logging::Logger populateLoggerWithResponse(const std::optional<base::Error>& err,
                                           const proto::Task& task, AttemptReader& reader,
                                           const logging::Logger& logger) {
  if (err.has_value()) {
    std::string text = err->ToString();
    return logger.With(
        {logging::Str("deliveryErr", text), logging::Int("retried", task.retries())});
  }
  return logger.With(
      {logging::Int("status", reader.Status()), logging::Int("retried", task.retries())});
}

std::optional<base::Error> exceedsWorkflowLimit(const proto::WorkflowRun& run,
                                                const proto::Message& message,
                                                const proto::User& user,
                                                const logging::Logger& logger) {
  auto refuse = [&](std::string text) {
    logger.Warn().Msg(text);
    return std::optional<base::Error>(base::Error(std::move(text)));
  };
  int64_t context_limit = user.quota().maxworkflowcontextsize();
  if (context_limit == 0) context_limit = kDefaultMaxWorkflowContextSize;
  if (run.contextsize() > context_limit) {
    return refuse("exceeded context size limit, current: " + std::to_string(run.contextsize()) +
                  " limit: " + std::to_string(context_limit));
  }
  int64_t step_limit = user.quota().maxworkflowsteps();
  if (step_limit == 0) step_limit = kDefaultMaxWorkflowSteps;
  if (run.countablestepcount() > step_limit) {
    return refuse(
        "exceeded step count limit, current: " + std::to_string(run.countablestepcount()) +
        " limit: " + std::to_string(step_limit));
  }
  if (run.stepcount() > kGlobalWorkflowEntryLimit) {
    return refuse(
        "exceeded global workflow entry limit, current: " + std::to_string(run.stepcount()) +
        " limit: " + std::to_string(kGlobalWorkflowEntryLimit));
  }
  int64_t invokes = proto::InvokeCount(message);
  if (invokes > kMaxInvokeDepth) {
    return refuse("exceeded maximum invoke depth: " + std::to_string(invokes) +
                  ", current limit: " + std::to_string(kMaxInvokeDepth));
  }
  return std::nullopt;
}

std::optional<base::Error> failTrigger(const proto::Message& message,
                                       const util::httpconv::Header& response_header) {
  if (!message.workflowinitcall() || !HasFeature(message, kFeatureDetectTrigger)) {
    return std::nullopt;
  }
  if (HeaderPresent(response_header, kHeaderWorkflowSdkVersion)) return std::nullopt;
  return base::Error(kErrTriggerDetect);
}

std::optional<base::Error> failIncompatibleTriggerRest(
    const proto::Message& message, const util::httpconv::Header& response_header) {
  if (!message.workflowinitcall() || !HasFeature(message, kFeatureTriggerRest)) {
    return std::nullopt;
  }
  if (HeaderPresent(response_header, kHeaderWorkflowSdk)) return std::nullopt;
  return base::Error(kErrTriggerRest);
}

bool cancelledByActiveRequest(const Context& ctx, deliveryContext& dc,
                              const logging::Logger& logger) {
  if (dc.pc.ActiveBulkActions == nullptr) return false;
  // 1. The user's active cancellations of this kind.
  const bool workflow = dc.run.has_value();
  const std::string mode = workflow ? types::kModeWorkflow : types::kModeMessages;
  auto actions = listActiveCancels(ctx, dc.pc, dc.user->id(), mode, logger);
  if (!actions.ok()) {
    logger.Warn().Err(actions.error()).Msg(kLogListCancels);
    return false;
  }
  // 2. The first one made after the message (or run) whose filter matches it.
  const int64_t created_at = workflow ? dc.run->createdat() : dc.message.createdat();
  const std::string* matched_id = nullptr;
  const backgroundworker::ActiveBulkAction* matched = nullptr;
  for (const auto& [dedup_id, action] : *actions) {
    if (action.CreatedAt < created_at) continue;
    bool matches = workflow ? types::MatchesWorkflowCancelFilter(action.Filter, *dc.run)
                            : types::MatchesCancelFilter(action.Filter, dc.message);
    if (matches) {
      matched_id = &dedup_id;
      matched = &action;
      break;
    }
  }
  if (matched == nullptr) return false;
  // 3. The cancellation itself, counted in the request's progress; ACTIVE goes first.
  SendPendingActive(ctx, dc, logger);
  SingleCancel c =
      cancelSingleMessage(ctx, dc.pc, *dc.userDatabase, dc.user, dc.message.messageid(), logger);
  if (c.err.has_value()) {
    logger.Warn().Err(*c.err).Msg(kLogCancelMatched);
    return false;
  }
  if (!workflow && c.cancelled) {
    auto st = dc.userDatabase->IncrementBulkActionProcessed(
        ctx, dc.user->id(), types::kModeMessages,
        types::ActionIdAt(*matched_id, matched->CreatedAt), 1);
    if (!st.ok()) logger.Error().Err(st.error()).Msg(kLogCancelProgress);
  }
  return c.cancelled;
}

void successSchedule(const Context& ctx, deliveryContext& dc, const logging::Logger& logger) {
  if (dc.message.scheduleid().empty()) return;
  auto st = dc.userDatabase->UpdateScheduleState(ctx, dc.user->id(), dc.message.scheduleid(),
                                                 dc.message.messageid(), proto::SUCCESS);
  if (!st.ok()) logger.Warn().Err(st.error()).Msg(kLogScheduleSuccess);
}

void failSchedule(const Context& ctx, deliveryContext& dc, const logging::Logger& logger) {
  if (dc.message.scheduleid().empty()) return;
  auto st = dc.userDatabase->UpdateScheduleState(ctx, dc.user->id(), dc.message.scheduleid(),
                                                 dc.message.messageid(), proto::FAIL);
  if (!st.ok()) logger.Warn().Err(st.error()).Msg(kLogScheduleFail);
}

namespace {

// Stores what the attempt's response said on the message.
void StoreResponse(AttemptReader& reader, proto::Message& m) {
  auto v = reader.Read();
  m.set_responsestatus(v.status);
  m.set_responsebody(v.body.substr(0, std::min(v.body.size(), kMaxStoredResponseBody)));
  *m.mutable_responseheader() = util::httpconv::HttpHeaderToProto(v.header);
  m.set_duration(reader.DurationMs());
}

// handleTask, with the request sent under `request_ctx` when one is given (an ordered-queue
// consumer's: once `ctx` ends no new request goes out, and one already out is answered).
std::string attemptTask(const Context& ctx, const Context* request_ctx, const proto::Task& task,
                        const ProcessContext& pc, const logging::Logger& logger);

}  // namespace

void success(const Context& ctx, AttemptReader& reader, deliveryContext& dc,
             const logging::Logger& logger) {
  dc.message.set_responsestatus(reader.Status());
  dc.message.set_duration(reader.DurationMs());
  if (dc.message.header().contains(kHeaderWorkflowFailureCallback)) {
    StoreResponse(reader, dc.message);
    auto v = reader.Read();
    if (util::httpconv::Get(v.header, kHeaderFailureCallbackNotFound) == "true") {
      deleteFailureCallbackRelation(ctx, dc, logger);
    } else {
      registerFailureCallbackSuccess(ctx, dc, logger);
    }
  }
  if (dc.ackClient != nullptr && dc.message.scheduleid().empty()) {
    dc.delivered = dc.userDatabase->EventLogger().Prepare(
        dc.user->id(), dc.message, proto::DELIVERED, 0, nullptr, logger, "", "", "");
  } else {
    dc.userDatabase->EventLogger().LogDelivered(ctx, dc.user->id(), dc.message, logger);
  }
  successSchedule(ctx, dc, logger);
}

void error_(const Context& ctx, AttemptReader& reader, const base::Error& err, deliveryContext& dc,
            const logging::Logger& logger) {
  StoreResponse(reader, dc.message);
  dc.userDatabase->EventLogger().LogError(ctx, dc.user->id(), dc.message, err.ToString(), logger);
}

void fail(const Context& ctx, AttemptReader& reader, deliveryContext& dc,
          const logging::Logger& logger) {
  logger.Debug().Msg(kLogFailed);
  failSchedule(ctx, dc, logger);
  std::string dlq_id;
  if (!dc.message.workflowrunid().empty()) {
    dlq_id = dlqAndFailureCallbackForWorkflow(ctx, reader, dc, logger);
  } else {
    dlq_id = dlqAndFailureCallback(ctx, reader, nullptr, dc, logger);
  }
  dc.userDatabase->EventLogger().LogFailed(ctx, dc.user->id(), dc.message, dlq_id, logger);
}

std::string retry(const Context& ctx, AttemptReader& reader, const base::Error& err,
                  const ierrors::ErrHostBlocked* host_blocked, deliveryContext& dc,
                  const logging::Logger& logger) {
  // 1. When: the message's retry delay, the response's own hints, a blocked host's wait; then
  //    RETRY.
  auto v = reader.Read();
  auto delay = util::CalculateNextRetryTime(dc.message.retrydelayexpr(), v.header,
                                            dc.task.retries(), host_blocked);
  const auto next = system_clock::now() + duration_cast<system_clock::duration>(delay);
  const int64_t next_ms = UnixMs(next);
  dc.userDatabase->EventLogger().LogRetry(ctx, dc.user->id(), dc.message, next_ms, logger);
  logger.Debug().Err(err).Int("nextDeliveryTime", next_ms).Msg(kLogRetry);

  // 2. The next attempt's task, one retry further.
  proto::Task t;
  t.set_messageid(dc.message.messageid());
  t.set_userid(dc.user->id());
  t.set_notbefore(next_ms);
  t.set_retries(dc.task.retries() + 1);
  t.set_flowcontrolkey(dc.task.flowcontrolkey());
  t.set_parallelism(dc.task.parallelism());
  t.set_rate(dc.task.rate());
  t.set_period(dc.task.period());
  t.set_globalparallelism(dc.user->quota().maxglobalparallelism());

  // 3. A partition's message: the task goes back to be polled when due.
  if (dc.message.queuename().empty()) {
    dc.pc.Database->PutTask(ctx, t, logger);
    return "";
  }

  // 4. A queue message waits inside its consumer so that the queue stays blocked behind it,
  //    looking in on the message (a cancellation ends the wait), then runs the next attempt.
  dc.message.set_retries(dc.message.retries() + 1);
  auto st = dc.pc.Database->UpdateMessage(ctx, dc.user->id(), dc.message);
  if (!st.ok()) logging::LogError(st.error(), kLogPutMessageRetry, logger);
  reader.Close();
  while (system_clock::now() < next) {
    auto again =
        dc.pc.Database->GetMessageToDeliver(ctx, t, *dc.userDatabase, kConsumerMessageWait, logger);
    if (ctx.Done()) return "";
    if (!again.Err.ok()) {
      logger.Error().Err(again.Err.error()).Msg(kLogMessageNotFoundConsumer);
      return "";
    }
    if (!again.Message.has_value() && !again.Cancelled) return "";
    if (again.Cancelled ||
        (again.Message.has_value() && again.Message->state() == kStateCancelled)) {
      logger.Warn().Msg(kLogMessageCancelled);
      return kReasonCancel;
    }
    auto remaining = next - system_clock::now();
    if (remaining <= system_clock::duration::zero()) break;
    auto step = std::min<std::chrono::nanoseconds>(remaining, kQueueRetryStep);
    if (!ctx.SleepFor(step)) return "";
  }
  return attemptTask(ctx, dc.requestCtx, t, dc.pc, logger);
}

// ---- handleTask ----

namespace {

// An attempt whose message is loaded and checked, ready to be sent.
struct PreparedAttempt {
  std::optional<deliveryContext> dc;
  logging::Logger logger;
};

// Everything of an attempt before the request: the user, the user's database, the message, the
// ACTIVE event, the passive cancellation and the workflow limits. A reason (empty included)
// when the attempt ends there; none when `out` is ready to be sent.
// With `defer_active`, the ACTIVE entry is left prepared in the context when the request is
// next (the caller sends it while the request is in flight); an attempt that ends here has it
// sent before its own events.
std::optional<std::string> prepareAttempt(const Context& ctx, const proto::Task& task,
                                          const ProcessContext& pc, PreparedAttempt& out,
                                          std::string_view record = {}, bool defer_active = false) {
  logging::Logger& logger = out.logger;

  // 1. The user. A store failure keeps the message: a consumer keeps its place in the queue and
  //    reads again; a partition worker puts the task back.
  UserLookup lookup = getUser(ctx, task.userid(), pc, logger);
  if (ctx.Done()) return "";
  if (lookup.failed) {
    if (pc.IsConsumer) {
      while (lookup.failed) {
        if (!ctx.SleepFor(kUserRetryDelay)) return "";
        lookup = getUser(ctx, task.userid(), pc, logger);
        if (ctx.Done()) return "";
      }
    } else {
      logger.Warn().Msg(kLogUserLaterRetry);
      PutTaskBack(ctx, task, pc, logger);
      return "";
    }
  }
  if (lookup.user == nullptr) {
    logger.Warn().Msg(kLogUserNotFound);
    return kReasonUserNotFound;
  }
  UserPtr user = lookup.user;

  // 2. The user's own database. Events and runs live there: without it the attempt cannot be
  //    recorded. The pool may not have caught up yet; try the task again later.
  std::shared_ptr<database::Database> user_db = getUserDatabase(ctx, *user, pc, logger);
  if (user_db == nullptr) {
    if (pc.IsConsumer) {
      while (user_db == nullptr) {
        if (!ctx.SleepFor(kUserRetryDelay)) return "";
        user_db = getUserDatabase(ctx, *user, pc, logger);
      }
    } else {
      PutTaskBack(ctx, task, pc, logger);
      return "";
    }
  }

  // 3. The message (and its workflow run); a missing or cancelled one ends the attempt.
  auto read = pc.Database->GetMessageToDeliver(
      ctx, task, *user_db, pc.IsConsumer ? kConsumerMessageWait : kWorkerMessageWait, logger,
      database::kWorkflowNotFoundWindow, record);
  if (ctx.Done()) return "";
  if (!read.Err.ok()) {
    const base::Error& e = read.Err.error();
    if (e.Is(database::ErrMessageNotFound())) {
      if (pc.IsConsumer) {
        logging::LogError(e, kLogMessageNotFoundConsumer, logger);
      } else {
        logger.Warn().Err(e).Msg(kLogMessageNotFound);
      }
    } else if (e.Is(database::ErrWorkflowMetadataNotFound())) {
      logger.Warn().Err(e).Msg(kLogWorkflowMetadataNotFound);
    } else if (e.Is(database::ErrWorkflowCreatedAtMismatch())) {
      logger.Warn().Err(e).Msg(kLogWorkflowCreatedAt);
    } else {
      logging::LogError(e, kLogGetMessage, logger);
    }
    return "";
  }
  if (read.Cancelled) return kReasonCancel;
  if (!read.Message.has_value()) return "";

  logger = populateLogger(*user, *read.Message, logger);
  if (read.Message->state() == kStateCancelled) return kReasonCancel;

  // 4. ACTIVE, then the active bulk cancellations.
  out.dc.emplace(pc, std::move(*read.Message), user, task, user_db, std::move(read.Run));
  deliveryContext& dc = *out.dc;
  if (defer_active) {
    dc.active = user_db->EventLogger().Prepare(user->id(), dc.message, proto::ACTIVE, 0, nullptr,
                                               logger, "", "", "");
  } else {
    user_db->EventLogger().LogActive(ctx, user->id(), dc.message, logger);
  }
  if (cancelledByActiveRequest(ctx, dc, logger)) {
    // The cancellation itself wrote the CANCELED event; a second one would count the message
    // twice in the day's cancellations.
    logger.Debug().Msg(kLogActiveCancel);
    return kReasonCancel;
  }

  // 5. A workflow run past its limits fails without a request.
  if (dc.run.has_value()) {
    if (auto limit = exceedsWorkflowLimit(*dc.run, dc.message, *user, logger)) {
      // The text goes in as it is: the body is what the SDK shows the user.
      SendPendingActive(ctx, dc, logger);
      std::string body = "{\"error\":\"Error\",\"message\":\"" + limit->Message() + "\"}";
      AttemptReader reader(
          std::make_unique<StaticResponse>(429, std::move(body)), [] {}, *user, logger,
          std::chrono::nanoseconds(0));
      error_(ctx, reader, *limit, dc, logger);
      fail(ctx, reader, dc, logger);
      return kReasonFailed;
    }
  }
  return std::nullopt;
}

// Everything of an attempt after the request: the callback, then delivered, retried or failed.
std::string settleAttempt(const Context& ctx, const proto::Task& task, DeliveryAttempt& attempt,
                          deliveryContext& dc, logging::Logger logger) {
  AttemptReader& reader = *attempt.reader;
  // 1. A 2xx answer means the message is delivered, whether or not the owner stops meanwhile:
  //    its outcome is recorded on a context of its own, so the acknowledgement that follows
  //    deletes the message instead of leaving its task for the next owner to deliver again.
  const Context octx = attempt.err.has_value() ? ctx : SettleContext(task.userid());
  if (octx.Done()) return "";
  SendPendingActive(octx, dc, logger);  // normally sent already, while the request was out

  // 2. The callback of the attempt, whatever its outcome.
  logger = populateLoggerWithResponse(attempt.err, task, reader, logger);
  callback(octx, reader, attempt.err, dc, logger);
  if (octx.Done()) return "";

  // 3. A failed attempt: retried while attempts remain, else failed into the DLQ.
  if (attempt.err.has_value()) {
    error_(octx, reader, *attempt.err, dc, logger);
    auto v = reader.Read();
    const bool non_retryable = util::httpconv::Get(v.header, kHeaderNonRetryable) == "true" &&
                               reader.Status() == kStatusNonRetryable;
    const int32_t attempts = dc.message.queuename().empty() ? task.retries() : dc.message.retries();
    // "At least": a count that somehow passed the limit still ends in the DLQ.
    if (!non_retryable && attempts < dc.message.maxretries()) {
      return retry(octx, reader, *attempt.err,
                   attempt.host_blocked.has_value() ? &*attempt.host_blocked : nullptr, dc, logger);
    }
    fail(octx, reader, dc, logger);
    return kReasonFailed;
  }

  // 4. A 2xx: the header checks of a workflow start call need the response header, not the
  //    body; then DELIVERED.
  util::httpconv::Header header;
  if (dc.message.workflowinitcall()) header = reader.Read().header;
  for (auto check : {failTrigger, failIncompatibleTriggerRest}) {
    if (auto e = check(dc.message, header)) {
      error_(octx, reader, *e, dc, logger);
      fail(octx, reader, dc, logger);
      return kReasonFailed;
    }
  }
  // A cancel that came while the request was out has removed the record (the cancel's marker
  // goes first) and logged CANCELED itself: DELIVERED now would give the message two outcomes.
  auto present = dc.pc.Database->HasMessage(octx, dc.user->id(), dc.message.messageid());
  if (!present.ok()) {
    logger.Warn().Err(present.error()).Msg(kLogCancelCheckFailed);
  } else if (!*present) {
    logger.Debug().Msg(kLogCancelledInFlight);
    return kReasonCancel;
  }
  success(octx, reader, dc, logger);
  return kReasonSuccess;
}

DeliveryAttempt ToAttempt(deliver::Delivery d, const proto::User& user,
                          const logging::Logger& logger) {
  DeliveryAttempt out;
  out.err = std::move(d.error);
  out.host_blocked = std::move(d.host_blocked);
  out.reader = std::make_unique<AttemptReader>(std::move(d.response), std::move(d.cancel), user,
                                               logger, d.duration);
  return out;
}

}  // namespace

DeliveryAttempt deliverAndGetResponse(const Context& ctx, deliveryContext& dc,
                                      const logging::Logger& logger) {
  const Context& request_ctx = dc.requestCtx != nullptr ? *dc.requestCtx : ctx;
  return ToAttempt(
      dc.pc.Deliverer->Deliver(request_ctx, *dc.user, dc.message, dc.task.retries(), logger),
      *dc.user, logger);
}

namespace {

std::string attemptTask(const Context& ctx, const Context* request_ctx, const proto::Task& task,
                        const ProcessContext& pc, const logging::Logger& logger) {
  PreparedAttempt p{std::nullopt, logger};
  if (auto reason = prepareAttempt(ctx, task, pc, p)) return *reason;
  if (request_ctx != nullptr) {
    if (ctx.Done()) return "";  // stopping: no new request
    p.dc->requestCtx = request_ctx;
  }
  DeliveryAttempt attempt = deliverAndGetResponse(ctx, *p.dc, p.logger);
  return settleAttempt(ctx, task, attempt, *p.dc, p.logger);
}

}  // namespace

std::string handleTask(const Context& ctx, const proto::Task& task, const ProcessContext& pc,
                       const logging::Logger& logger) {
  return attemptTask(ctx, nullptr, task, pc, logger);
}

std::string handleTask(const Context& ctx, const Context& request_ctx, const proto::Task& task,
                       const ProcessContext& pc, const logging::Logger& logger) {
  return attemptTask(ctx, &request_ctx, task, pc, logger);
}

void handleTaskAsync(const Context& ctx, proto::Task task, const ProcessContext& pc,
                     const logging::Logger& logger, TaskDone done, std::string record,
                     redisutil::Client* ack_client, EventGroup* active_events) {
  // The attempt's state lives until its answer is settled; the request in flight holds no
  // thread.
  // The ACTIVE entry is sent while the request is in flight; the attempt is settled by whichever
  // of the two (that send, the answer) ends last, so nothing after ACTIVE can go out before it.
  struct State {
    State(const Context& c, proto::Task&& t, const logging::Logger& l, TaskDone d)
        : done(std::move(d)), ctx(c), task(std::move(t)), p{std::nullopt, l} {}
    // First, so that it goes last: it may hold what keeps everything else valid.
    TaskDone done;
    Context ctx;
    proto::Task task;  // before `p`, whose context refers to it
    PreparedAttempt p;
    std::optional<deliver::Delivery> answer;
    std::atomic<int> waiting{2};
  };
  auto st = std::make_shared<State>(ctx, std::move(task), logger, std::move(done));
  if (auto reason = prepareAttempt(st->ctx, st->task, pc, st->p, record, true)) {
    st->p.dc.reset();
    st->done(std::move(*reason), std::nullopt, std::move(st->task));
    return;
  }
  deliveryContext& dc = *st->p.dc;
  if (ack_client != nullptr && &dc.userDatabase->RedisClient() == ack_client) {
    dc.ackClient = ack_client;
  }
  auto settle = [](const std::shared_ptr<State>& st) {
    // This runs outside the executor's guard (on the thread of the answer, or of the ACTIVE
    // send): a failure is logged as the executor logs one, and the task stays where it is (in
    // the PEL).
    std::string value, stack;
    bool ok = util::async::RecoverPanic(
        [&](std::string_view v, std::string_view s) {
          value = v;
          stack = s;
        },
        [&] {
          deliveryContext& dc = *st->p.dc;
          std::string reason;
          {
            DeliveryAttempt attempt = ToAttempt(std::move(*st->answer), *dc.user, st->p.logger);
            st->answer.reset();
            reason = settleAttempt(st->ctx, st->task, attempt, dc, st->p.logger);
          }
          // The task goes back to the caller: nothing of the attempt reads it any more.
          std::optional<events::EventLogger::Prepared> delivered = std::move(dc.delivered);
          st->p.dc.reset();
          st->done(std::move(reason), std::move(delivered), std::move(st->task));
        });
    if (!ok) {
      st->p.logger.Error().Msgf("{}{}\n{}", util::sync::kPanicUnderPermit, value, stack);
    }
  };
  dc.pc.Deliverer->DeliverAsync(st->ctx, *dc.user, dc.message, dc.task.retries(), st->p.logger,
                                [st, settle](deliver::Delivery d) {
                                  st->answer.emplace(std::move(d));
                                  if (st->waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                                    settle(st);
                                  }
                                });
  // ACTIVE goes out with those of the attempts started meanwhile, on a context of its own: a
  // stop under way must not leave a request that went out without its ACTIVE entry. Its sender
  // must not wait on a settle: an answer that came first is settled on the answers' pool.
  if (!dc.active.has_value() || active_events == nullptr) {
    SendPendingActive(st->ctx.Done() ? SettleContext(st->task.userid()) : st->ctx, dc,
                      st->p.logger);
    if (st->waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) settle(st);
    return;
  }
  events::EventLogger::Prepared active = std::move(*dc.active);
  dc.active.reset();
  active_events->Send(SettleContext(st->task.userid()), dc.userDatabase, st->task.userid(),
                      std::move(active), st->p.logger, [st, settle] {
                        if (st->waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                          SettleLater([st, settle] { settle(st); });
                        }
                      });
}

void SendPendingActive(const Context& ctx, deliveryContext& dc, const logging::Logger& logger) {
  if (!dc.active.has_value()) return;
  events::EventLogger::Prepared active = std::move(*dc.active);
  dc.active.reset();
  dc.userDatabase->EventLogger().Send(ctx, active, logger);
}

Context SettleContext(const std::string& user_id) {
  auto [ctx, cancel] = util::context::WithTimeout(
      redistracker::ContextWithUserId(Context(), user_id), kSettleTimeout);
  return ctx;
}

void removeMessage(const Context& ctx, const std::string& user_id, const std::string& message_id,
                   const std::string& reason, const ProcessContext& pc,
                   const logging::Logger& logger) {
  const std::string text = kLogRemoveMessage + base::Quote(reason);
  auto removed = pc.Database->RemoveMessage(ctx, user_id, message_id);
  if (!removed.ok()) logging::LogError(removed.error(), text, logger);
  auto cleared = pc.Database->ClearCanceledRegistry(ctx, user_id, message_id);
  if (!cleared.ok()) logging::LogError(cleared.error(), text, logger);
}

}  // namespace zolvex::worker
