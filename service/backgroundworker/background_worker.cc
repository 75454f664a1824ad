/*
 * Runs background tasks from a Redis stream. Start reads the stream from its beginning and hands
 * each parsed entry to a bounded executor; the handler's result decides whether the entry is
 * deleted, retried after a growing pause, or left in the stream. Because unfinished entries stay
 * there, a new run picks them up again. Restart cancels the current run, waits for the loop and
 * its handlers, and then calls Start on a new thread. The mutex mu_ guards the start context,
 * cancel function, retries and stop reason, while running_ admits one loop at a time.
 */
#include "service/backgroundworker/background_worker.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"
#include "service/backgroundworker/bulk_cancel.h"
#include "service/logging/duration.h"
#include "service/namespace/keys.h"
#include "service/proto/bulk_action.pb.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/async/panic.h"
#include "service/util/stream/traverse.h"
#include "service/util/until_success.h"

namespace zolvex::backgroundworker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAlreadyRunning[] = "BackgroundWorker is already running, not starting a second one";
constexpr char kStopped[] = "BackgroundWorker stopped";
constexpr char kStarting[] = "BackgroundWorker starting";
constexpr char kReadError[] = "BackgroundWorker: error reading background tasks stream";
constexpr char kParseError[] = "BackgroundWorker: error parsing the background worker task";
constexpr char kContextDone[] = "the context of the worker is done: ";
constexpr char kPanicLoop[] = "panic in BackgroundWorker: ";
constexpr char kDeleteFailed[] = "failed to delete message ";
constexpr char kTaskFailed[] =
    "BackgroundWorker: the task {} could not be finished, it stays in the stream and is tried "
    "again in {}";
constexpr char kTaskUnhandled[] =
    "BackgroundWorker: the task {} can not be handled by this node, it stays in the stream";
constexpr char kInvalidMode[] = "invalid task mode: ";
constexpr char kUnknownType[] = "unknown task type {} in message {}, exiting";
constexpr char kPanicRestart[] = "panic while restarting BackgroundWorker: {}\n{}";
constexpr char kRestartFailed[] =
    "BackgroundWorker: restart failed, the previous run was not stopped";
constexpr char kRestartFailedReason[] = "restart failed: ";
constexpr char kStopCanceling[] = "BackgroundWorker: stopRunningLoop, canceling the context";
constexpr char kNotStopped[] =
    "the running background worker did not stop in {}, it is still handling a task";
constexpr char kRunningFalse[] = "BackgroundWorker: running is set to false";
constexpr char kDrainFailed[] = "BackgroundWorker: failed to drain the executor";
constexpr char kStopSucceeded[] = "BackgroundWorker: successfully stopped the background worker";

constexpr char kUserReadFailed[] =
    "an error occurred while getting user, closing background worker";
constexpr char kUserMissingBulk[] = "user not found, skipping cancel request";
constexpr char kUserDbMissing[] = "user database not found, closing background worker";
constexpr char kBulkRetry[] = "Unexpected error while getting bulk action, retrying...";
constexpr char kBulkMissing[] = "cancel request not found (aborted or expired), skipping";
constexpr char kActiveRetry[] = "Unexpected error while getting active bulk action, retrying...";
constexpr char kActiveMissing[] = "active action not found, skipping";
constexpr char kOlderThanActive[] = "cancel request is older than active action, skipping";
constexpr char kStampFailed[] = "failed to stamp the cancel request completion time";
constexpr char kMarkFinishedFailed[] = "failed to mark cancel request finished";
constexpr char kRecordFailureFailed[] = "failed to record the failure of the cancel request";
constexpr char kFilterParseFailed[] = "failed to parse filter";
constexpr char kEventsFailed[] = "cancelling via events failed, falling back to scan";
constexpr char kScanFailed[] = "bulk message cancel failed";
constexpr char kRunsEventsFailed[] =
    "cancelling workflow runs via events failed, falling back to scan";
constexpr char kRunsScanFailed[] = "failed to cancel workflow runs via scan";
constexpr char kNoLogServer[] = "no log server is configured";

constexpr std::chrono::milliseconds kStopPoll{50};
// Upper bound for the destructor's drain: with a stop_timeout of 90 s it waits at most 60 s, with
// 20 s at most 20 s.
constexpr std::chrono::seconds kCloseDrain{60};
constexpr std::chrono::seconds kReadErrorPause{1};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A task that no handler of this version knows: retrying it changes nothing.
bool Handleable(const types::BackgroundWorkerTask& t) {
  if (t.Type == types::kTaskCancelQueue) return true;
  // These types and modes have to match the ones dispatch routes. A mode routed there but absent
  // here would lose its retries: its first failure would leave it in the stream until the next
  // run.
  return t.Type == types::kTaskCancelMessage &&
         (t.Mode == types::kModeMessages || t.Mode == types::kModeWorkflow);
}

}  // namespace

// ---- Status ----

void Status::WriteJson(util::jsonutil::JsonWriter& w) const {
  w.BeginObject();
  w.Key("running").Bool(Running);
  w.Key("started").Bool(Started);
  if (!StopReason.empty()) w.Key("stopReason").String(StopReason);
  w.Key("restarting").Bool(Restarting);
  w.EndObject();
}

std::string Status::ToJson() const {
  util::jsonutil::JsonWriter w;
  WriteJson(w);
  return w.Take();
}

// ---- construction ----

std::unique_ptr<BackgroundWorker> NewBackgroundWorker(
    std::shared_ptr<redis::Client> consensus_db, users::Store& user_store, pool::Pool& pool,
    publish::Publisher publisher,
    std::shared_ptr<const elasticsearch::EventServerRestClient> event_client,
    std::shared_ptr<ActiveBulkActionMap> active_bulk_actions, int handler_limit,
    const logging::Logger& logger, BackgroundWorkerOptions options) {
  return std::unique_ptr<BackgroundWorker>(new BackgroundWorker(
      std::move(consensus_db), user_store, pool, std::move(publisher), std::move(event_client),
      std::move(active_bulk_actions), handler_limit, logger, options));
}

// A handler_limit of zero or less becomes kDefaultHandlerLimit. The executor is built in the body
// from handlerLimit_, so it and InFlight use the same corrected number.
BackgroundWorker::BackgroundWorker(
    std::shared_ptr<redis::Client> consensus_db, users::Store& user_store, pool::Pool& pool,
    publish::Publisher publisher,
    std::shared_ptr<const elasticsearch::EventServerRestClient> event_client,
    std::shared_ptr<ActiveBulkActionMap> active_bulk_actions, int handler_limit,
    const logging::Logger& logger, BackgroundWorkerOptions options)
    : logger_(logger.With({logging::Str("component", "backgroundworker")})),
      consensusDb_(std::move(consensus_db)),
      pool_(pool),
      userStore_(user_store),
      publisher_(std::move(publisher)),
      eventClient_(std::move(event_client)),
      activeBulkActions_(std::move(active_bulk_actions)),
      handlerLimit_(handler_limit <= 0 ? kDefaultHandlerLimit : handler_limit),
      options_(options) {
  executor_ = std::make_unique<util::sync::BoundedExecutor>(
      handlerLimit_, util::sync::ThreadPool::Shared(), options_.permit_wait);
}

// Ends in a fixed order: the current run is cancelled, then the restarter is joined because it may
// still assign runner_, then the runner, and last the handlers are drained. Joining runner_ before
// the restarter could miss a thread started afterwards.
BackgroundWorker::~BackgroundWorker() {
  {
    base::MutexLock l(mu_);
    closing_ = true;
    if (cancelRun_) (*cancelRun_)();
  }
  // A restart in progress may still start one more run; closing_ ends that one at once.
  if (restarter_.joinable()) restarter_.join();
  {
    base::MutexLock l(runner_mu_);
    if (runner_.joinable()) runner_.join();
  }
  // Handlers hold `this`; they see the ended context and return soon.
  base::Status st =
      executor_->Drain(std::min<std::chrono::nanoseconds>(options_.stop_timeout, kCloseDrain));
  if (!st.ok()) logger_.Error().Err(st.error()).Msg(kDrainFailed);
}

// ---- stop reasons ----

void BackgroundWorker::setStopReasonIfAbsent(const std::string& reason) {
  // The first reason wins. After a failed restart has set its own reason, the old loop may end
  // later and call this; the restart's reason then stays.
  base::MutexLock l(mu_);
  if (!stopReason_) stopReason_ = reason;
}

void BackgroundWorker::setStopReason(const std::string& reason) {
  base::MutexLock l(mu_);
  stopReason_ = reason;
}

void BackgroundWorker::clearStopReason() {
  base::MutexLock l(mu_);
  stopReason_.reset();
}

// The flags are read before the lock, so the fields can come from slightly different moments.
// Started means that Start has been called at least once, and a reason is reported only if
// running_ was read as false.
Status BackgroundWorker::CurrentStatus() const {
  Status s;
  s.Running = running_.load();
  s.Restarting = restarting_.load();
  base::MutexLock l(mu_);
  s.Started = startCtx_.has_value();
  if (!s.Running && stopReason_) s.StopReason = *stopReason_;
  return s;
}

int BackgroundWorker::InFlight() const { return handlerLimit_ - executor_->Available(); }

int64_t BackgroundWorker::Retrying() const {
  base::MutexLock l(mu_);
  return static_cast<int64_t>(retries_.size());
}

// Counts each entry not yet deleted: unread ones, running ones, those awaiting a retry and those
// no handler accepts.
base::Result<int64_t> BackgroundWorker::StreamLength(const Context& ctx) const {
  return consensusDb_->Do(ctx, {"XLEN", std::string(ns::kBackgroundTasksKey)}).Int();
}

// ---- filing tasks ----

base::Status BackgroundWorker::EnqueueCancelMessages(const Context& ctx, const std::string& user_id,
                                                     const std::string& mode,
                                                     const std::string& action_id) {
  return consensusDb_
      ->Do(ctx,
           {"XADD", std::string(ns::kBackgroundTasksKey), "*", "type", types::kTaskCancelMessage,
            "mode", mode, "user_id", user_id, "action_id", action_id})
      .Status();
}

base::Status BackgroundWorker::EnqueueCancelQueue(const Context& ctx, const std::string& user_id,
                                                  const std::string& queue_name) {
  return consensusDb_
      ->Do(ctx, {"XADD", std::string(ns::kBackgroundTasksKey), "*", "type", types::kTaskCancelQueue,
                 "user_id", user_id, "queue_name", queue_name})
      .Status();
}

// ---- the read loop ----

void BackgroundWorker::Start(const Context& ctx) {
  {
    base::MutexLock l(mu_);
    // Kept for Restart, which begins its run on this context. It is set even if the call is then
    // refused because a loop is running.
    startCtx_ = ctx;
  }
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) {
    logger_.Warn().Msg(kAlreadyRunning);
    return;
  }
  // The new run has taken over, so a restart that led here is finished and another may be
  // requested.
  restarting_.store(false);
  auto [run_ctx, cancel] = util::context::WithCancel(ctx);
  {
    base::MutexLock l(mu_);
    cancelRun_ = cancel;
    // The destructor sets closing_ under the same lock: either it finds this run's cancel
    // function, or this run sees closing_ and is cancelled before it reads anything.
    if (closing_) cancel();
    // Every entry still in the stream is read again from the start, retries included.
    retries_.clear();
  }
  logger_.Info().Msg(kStarting);
  clearStopReason();
  // A panic in the loop ends this run but goes no further; its text becomes the stop reason, and
  // the steps below still clear running_.
  util::async::RecoverPanic(
      [this](std::string_view value, std::string_view stack) {
        logger_.Error().Msg(fmt::format("{}{}\n{}", kPanicLoop, value, stack));
        setStopReasonIfAbsent("panic: " + std::string(value));
      },
      [&, &run_ctx = run_ctx] { run(run_ctx); });
  logger_.Info().Msg(kStopped);
  cancel();
  // Cleared last, because stopRunningLoop takes it as the sign that the loop is over.
  running_.store(false);
}

void BackgroundWorker::run(const Context& run_ctx) {
  const std::string key(ns::kBackgroundTasksKey);
  // The position is local and XREAD returns the entries after it, so each run starts with the
  // oldest entry still in the stream, including tasks a former run left unfinished.
  std::string position = "0";
  while (true) {
    offloadDueRetries(run_ctx);
    if (run_ctx.Done()) break;
    auto block = options_.read_block;
    {
      base::MutexLock l(mu_);
      for (const Retry& r : retries_) {
        auto until = std::chrono::duration_cast<std::chrono::milliseconds>(r.due - Clock::now());
        // Wakes the read in time for the earliest retry: with a block of 5000 ms and a retry due
        // in 300 ms it waits 300 ms. An overdue retry gives 1 and not 0, since BLOCK 0 means
        // waiting without limit.
        block = std::min(block, std::max(until, std::chrono::milliseconds(1)));
      }
    }
    redis::Cmd c = consensusDb_->Do(
        run_ctx, {"XREAD", "COUNT", std::to_string(options_.read_count), "BLOCK",
                  std::to_string(std::max<int64_t>(block.count(), 1)), "STREAMS", key, position});
    if (run_ctx.Done()) break;
    if (c.Err()) {
      // Nil is the ordinary end of a block without new entries; going round again starts the due
      // retries.
      if (c.Err()->Is(redis::Nil())) continue;
      logger_.Error().Err(*c.Err()).Msg(kReadError);
      // A reply that keeps failing (a key of the wrong type) must not spin the loop.
      run_ctx.SleepFor(kReadErrorPause);
      continue;
    }
    const redis::Reply& r = c.Value();
    if (r.IsNil() || r.type != redis::Reply::Type::kArray || r.elements.empty()) continue;
    const redis::Reply& first = r.elements[0];
    if (first.type != redis::Reply::Type::kArray || first.elements.size() != 2) {
      logger_.Error().Err(base::Error("unexpected XREAD reply")).Msg(kReadError);
      run_ctx.SleepFor(kReadErrorPause);
      continue;
    }
    auto entries = stream::ParseEntries(first.elements[1]);
    if (!entries.ok()) {
      logger_.Error().Err(entries.error()).Msg(kReadError);
      run_ctx.SleepFor(kReadErrorPause);
      continue;
    }
    for (const stream::Entry& e : *entries) {
      if (run_ctx.Done()) break;
      types::StreamFields fields;
      for (const auto& [f, v] : e.Values) fields[f] = v;
      auto task = types::ParseXMessageToBackgroundWorkerTask(e.ID, fields);
      if (!task.ok()) {
        logger_.Error().Err(task.error()).Str("id", e.ID).Msg(kParseError);
      } else {
        offload(run_ctx, std::move(*task), std::chrono::nanoseconds::zero());
      }
      // Moves on past entries that failed to parse or were only handed over. This run does not
      // read them again; failed tasks return through retries_, not through the stream.
      position = e.ID;
    }
  }
  std::string why = run_ctx.Err() ? run_ctx.Err()->ToString() : "context canceled";
  setStopReasonIfAbsent(kContextDone + why);
}

void BackgroundWorker::offloadDueRetries(const Context& run_ctx) {
  std::vector<Retry> due;
  {
    base::MutexLock l(mu_);
    const auto now = Clock::now();
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = retries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Handed over after the lock is released, since a handler takes mu_ itself to file a retry. If
  // the run ends midway the remaining retries are dropped here, but their entries are still in the
  // stream for the next run.
  for (Retry& r : due) {
    if (run_ctx.Done()) return;
    offload(run_ctx, std::move(r.task), r.pause);
  }
}

// The pause is the wait before this attempt, zero for the first one, and sets the next wait if it
// fails. With retry_first 1 s and retry_max 5 s the waits are 1, 2, 4, 5, 5 s. The lambda holds
// its own copies of the context and task because it may outlive this call.
void BackgroundWorker::offload(const Context& run_ctx, types::BackgroundWorkerTask task,
                               std::chrono::nanoseconds pause) {
  executor_->Offload(
      run_ctx, logging::Level::kError,
      [this, run_ctx, task = std::move(task), pause] {
        // True means the entry is settled, which covers tasks skipped for good as well as finished
        // ones. Deleting only now keeps the task in the stream if the process dies while it is
        // handled.
        if (dispatch(run_ctx, task)) {
          auto del =
              consensusDb_->Do(run_ctx, {"XDEL", std::string(ns::kBackgroundTasksKey), task.ID});
          if (del.Err()) logger_.Error().Err(*del.Err()).Msg(kDeleteFailed + task.ID);
          return;
        }
        // No retry is filed for an ended run, as the next run reads the entry from the stream
        // anyway.
        if (run_ctx.Done()) return;
        if (!Handleable(task)) {
          logger_.Error().Str("id", task.ID).Msg(fmt::format(kTaskUnhandled, task.ID));
          return;
        }
        // The cause was logged by the handler. The loop goes on with the other tasks; this one
        // stays in the stream and comes back after a pause.
        auto next = pause <= std::chrono::nanoseconds::zero()
                        ? options_.retry_first
                        : std::min<std::chrono::nanoseconds>(pause * 2, options_.retry_max);
        logger_.Error()
            .Str("id", task.ID)
            .Msg(fmt::format(kTaskFailed, task.ID, logging::FormatDuration(next)));
        base::MutexLock l(mu_);
        // The loop may be blocked in a read whose timeout was set before this retry existed, so
        // the retry can start later than due, by up to about read_block.
        retries_.push_back(Retry{task, Clock::now() + next, next});
      },
      logger_);
}

// Returns true when the stream entry can go and false when it must stay. The lambdas bind ctx and
// task by reference, which holds because handleBulkAction calls them before it returns.
bool BackgroundWorker::dispatch(const Context& ctx, const types::BackgroundWorkerTask& task) {
  if (task.Type == types::kTaskCancelQueue) return handleQueueCancel(ctx, task);
  if (task.Type == types::kTaskCancelMessage) {
    if (task.Mode == types::kModeMessages) {
      return handleBulkAction(ctx, task,
                              [&](const publish::UserPtr& user, database::Database& db,
                                  const proto::BulkAction& action, const logging::Logger& log) {
                                return handleCancelMessagesRequest(ctx, task.ActionId, user, db,
                                                                   action, log);
                              });
    }
    if (task.Mode == types::kModeWorkflow) {
      return handleBulkAction(ctx, task,
                              [&](const publish::UserPtr& user, database::Database& db,
                                  const proto::BulkAction& action, const logging::Logger& log) {
                                return handleCancelWorkflowRunsRequest(ctx, task.ActionId, user, db,
                                                                       action, log);
                              });
    }
    logger_.Error().Str("id", task.ID).Msg(kInvalidMode + task.Mode);
    return false;
  }
  logger_.Error().Msg(fmt::format(kUnknownType, base::Quote(task.Type), task.ID));
  return false;
}

// ---- bulk actions ----

bool BackgroundWorker::handleBulkAction(const Context& ctx, const types::BackgroundWorkerTask& task,
                                        const ModeHandler& handler) {
  logging::Logger log =
      logger_.With({logging::Str("userId", task.UserId), logging::Str("actionId", task.ActionId)});
  // The record in any state: an inactive user's messages are cancelled all the same.
  auto user = userStore_.GetUserRecord(ctx, task.UserId);
  // A failed read keeps the task for a retry, while a user that does not exist settles it.
  if (!user.ok()) {
    log.Error().Err(user.error()).Msg(kUserReadFailed);
    return false;
  }
  if (*user == nullptr) {
    log.Warn().Msg(kUserMissingBulk);
    return true;
  }
  auto db = pool_.GetDatabase((*user)->databaseid());
  if (!db.ok()) {
    log.Error().Err(db.error()).Msg(kUserDbMissing);
    return false;
  }

  auto wait_start = Clock::now();
  // An absent record counts as an error, hence another try, until record_wait has passed; then an
  // empty value ends the wait as a success. With 10 s, absent at 4 s tries again and absent at 11
  // s gives up. A failed read is an error at any time.
  auto record = util::UntilSuccess(
      ctx,
      [&]() -> base::Result<std::optional<proto::BulkAction>> {
        auto r = (*db)->GetBulkAction(ctx, task.UserId, task.Mode, task.ActionId);
        if (!r.ok()) return r.error();
        if (r->has_value()) return r;
        if (Clock::now() - wait_start <= options_.record_wait) {
          return base::Error("bulk action not found");
        }
        return std::optional<proto::BulkAction>();
      },
      kBulkRetry, log);
  // An ended run leaves the task for the next one instead of deciding on a partial wait.
  if (ctx.Done()) return false;
  if (!record.ok() || !record->has_value()) {
    log.Error().Msg(kBulkMissing);
    return true;
  }
  const proto::BulkAction& action = **record;

  // The active entry is filed under the deduplication id, not the action id, so the one is derived
  // from the other.
  const std::string dedup_id = types::ParseToDeduplicationId(task.ActionId);
  // The clock starts anew, so this lookup gets its full record_wait however long the first one
  // took.
  wait_start = Clock::now();
  auto entry = util::UntilSuccess(
      ctx,
      [&]() -> base::Result<std::optional<ActiveBulkAction>> {
        auto r = GetActiveBulkAction(ctx, *activeBulkActions_, task.UserId, task.Mode,
                                     action.kind(), dedup_id);
        if (!r.ok()) return r.error();
        if (r->has_value()) return r;
        if (Clock::now() - wait_start <= options_.record_wait) {
          return base::Error("active bulk action not found");
        }
        return std::optional<ActiveBulkAction>();
      },
      kActiveRetry, log);
  if (ctx.Done()) return false;
  if (!entry.ok() || !entry->has_value()) {
    log.Error().Msg(kActiveMissing);
    return true;
  }
  // Restarting an action under the same id gives its entry a newer time. A record of 100 against
  // an entry of 300 is skipped and leaves the entry to the newer action; equal times go on.
  if (action.createdat() < (*entry)->CreatedAt) {
    log.Error().Msg(kOlderThanActive);
    return true;
  }

  std::optional<std::string> failure = handler(*user, **db, action, log);
  // A run that ended meanwhile (restart, shutdown) did not finish: the task runs again later.
  if (ctx.Done()) return false;
  // A failure settles the task too: its text is stored for a limited time, and the steps below
  // still run. It is stored before the completion stamp, so a reader who sees the action complete
  // can already find the reason.
  if (failure) {
    auto st = (*db)
                  ->RedisClient()
                  .Do(ctx, {"SET", BulkActionFailedKey(task.UserId, task.Mode, task.ActionId),
                            *failure, "EX", std::to_string(kBulkActionFailedTtlSeconds)})
                  .Status();
    if (!st.ok()) log.Error().Err(st.error()).Msg(kRecordFailureFailed);
  }
  // From here on an error is only logged and the task still counts as settled, so a failed stamp
  // or removal does not run the cancellation again.
  base::Status st = (*db)->CompleteBulkAction(ctx, task.UserId, task.Mode, task.ActionId, NowMs());
  if (!st.ok()) log.Error().Err(st.error()).Msg(kStampFailed);
  st = RemoveActiveBulkAction(ctx, *activeBulkActions_, task.UserId, task.Mode,
                              types::kBulkActionCancel, dedup_id);
  if (!st.ok()) log.Error().Err(st.error()).Msg(kMarkFinishedFailed);
  return true;
}

std::optional<std::string> BackgroundWorker::handleCancelMessagesRequest(
    const Context& ctx, const std::string& action_id, const publish::UserPtr& user,
    database::Database& db, const proto::BulkAction& action, const logging::Logger& log) {
  // The stored text is the same on each attempt, so a parse error is returned as a failure and not
  // retried.
  auto filter = database::ParseQuery(action.filter());
  if (!filter.ok()) {
    log.Error().Err(filter.error()).Msg(kFilterParseFailed);
    return std::string(kFilterParseFailed) + ": " + filter.error().ToString();
  }
  // The toDate value is replaced before either path runs, so the events path and the scan work
  // with the same cutoff, derived from the filter's own value and the action's creation time.
  types::SetFilterInt(*filter, "toDate",
                      cutoffToDate(types::FilterInt(*filter, "toDate"), action.createdat()));
  // A missing event client is turned into an error, so it leads to the scan just as a failed event
  // search does. After that only a failed scan makes the action fail.
  ErrOpt err = eventClient_ == nullptr
                   ? ErrOpt(errors::InternalServerError(kNoLogServer))
                   : cancelAllMessagesViaEvents(ctx, pool_, *eventClient_, *user, db, action_id,
                                                *filter, log, "", options_.event_sync_timeout);
  if (!err) return std::nullopt;
  log.Warn().Err(err->AsError()).Msg(kEventsFailed);
  err = cancelAllMessagesViaScan(ctx, pool_, *user, db, action_id, *filter, log, "");
  if (!err) return std::nullopt;
  log.Error().Err(err->AsError()).Msg(kScanFailed);
  return std::string(kScanFailed) + ": " + err->Text();
}

std::optional<std::string> BackgroundWorker::handleCancelWorkflowRunsRequest(
    const Context& ctx, const std::string& action_id, const publish::UserPtr& user,
    database::Database& db, const proto::BulkAction& action, const logging::Logger& log) {
  auto filter = database::ParseQuery(action.filter());
  if (!filter.ok()) {
    log.Error().Err(filter.error()).Msg(kFilterParseFailed);
    return std::string(kFilterParseFailed) + ": " + filter.error().ToString();
  }
  types::SetFilterInt(*filter, "toDate",
                      cutoffToDate(types::FilterInt(*filter, "toDate"), action.createdat()));
  // Same order as for messages: events first, then a scan with the same filter. An ErrOpt without
  // a value means success, which the caller gets as nullopt.
  ErrOpt err = eventClient_ == nullptr
                   ? ErrOpt(errors::InternalServerError(kNoLogServer))
                   : cancelAllWorkflowRunsViaEvents(ctx, pool_, publisher_, *eventClient_, user, db,
                                                    action_id, *filter, log, "",
                                                    options_.event_sync_timeout);
  if (!err) return std::nullopt;
  log.Warn().Err(err->AsError()).Msg(kRunsEventsFailed);
  err = cancelAllWorkflowRunsViaScan(ctx, pool_, publisher_, user, db, action_id, *filter, log, "");
  if (!err) return std::nullopt;
  log.Error().Err(err->AsError()).Msg(kRunsScanFailed);
  return std::string(kRunsScanFailed) + ": " + err->Text();
}

// ---- restarting ----

base::Status BackgroundWorker::Restart() {
  std::optional<Context> start;
  {
    base::MutexLock l(mu_);
    start = startCtx_;
  }
  // Both checks come before restarting_ is set, so a refused call leaves no flag behind. A context
  // that has ended would end the new run at once.
  if (!start) return base::Error(kErrNeverStarted);
  if (auto err = start->Err()) return err->Wrap(kErrStartContextDone);
  bool expected = false;
  if (!restarting_.compare_exchange_strong(expected, true)) {
    return base::Error(kErrRestartInProgress);
  }
  if (restarter_.joinable()) restarter_.join();  // the previous restart has handed over
  // Stopping can take up to about stop_timeout, so it happens on a separate thread; Ok from
  // Restart means the restart has begun, not that it worked. The outcome shows in CurrentStatus.
  restarter_ = std::jthread([this, ctx = *start] {
    bool ok = util::async::RecoverPanic(
        [this](std::string_view value, std::string_view stack) {
          restarting_.store(false);
          logger_.Error().Msg(fmt::format(kPanicRestart, value, stack));
        },
        [&] {
          base::Status st = stopRunningLoop();
          if (!st.ok()) {
            logger_.Error().Err(st.error()).Msg(kRestartFailed);
            setStopReason(kRestartFailedReason + st.error().ToString());
            restarting_.store(false);
            return;
          }
          base::MutexLock l(runner_mu_);
          if (runner_.joinable()) runner_.join();
          runner_ = std::jthread([this, ctx] { Start(ctx); });
        });
    (void)ok;  // a panic was logged, and the flag cleared, by the handler above
  });
  return base::Ok();
}

base::Status BackgroundWorker::stopRunningLoop() {
  // One deadline covers both waits: with 30 s, a loop that ends after 12 s leaves 18 s for
  // draining the handlers.
  const auto deadline = Clock::now() + options_.stop_timeout;
  {
    base::MutexLock l(mu_);
    if (cancelRun_) {
      (*cancelRun_)();
      logger_.Info().Msg(kStopCanceling);
    }
  }
  while (running_.load()) {
    if (Clock::now() > deadline) {
      return base::Error(fmt::format(kNotStopped, logging::FormatDuration(options_.stop_timeout)));
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  logger_.Info().Msg(kRunningFalse);
  auto left =
      std::max<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::nanoseconds::zero());
  // A new run would read the entries of unfinished handlers again from the stream, so the handlers
  // must be done before it starts. If they are not, the worker stays stopped and Restart may be
  // called again.
  base::Status st = executor_->Drain(left);
  if (!st.ok()) {
    logger_.Error().Err(st.error()).Msg(kDrainFailed);
    return st;
  }
  logger_.Info().Msg(kStopSucceeded);
  return base::Ok();
}

}  // namespace zolvex::backgroundworker
