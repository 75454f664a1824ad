#include "service/worker/worker.h"

#include "service/memlimit/memlimit.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/redistracker/tracker.h"
#include "service/util/async/panic.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/end_of_batch.h"
#include "service/worker/schedule.h"
#include "service/worker/task_handler.h"

namespace zolvex::worker {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr char kLogMovePel[] = "failed to move pending entry list to partition";
constexpr char kLogMoveSchedulePel[] = "failed to move pending schedule entry list to partition";
constexpr char kLogScheduleWaitRetry[] = "timed out waiting for in-flight schedule tasks on retry";
constexpr char kLogScheduleWait[] = "timed out waiting for in-flight schedule tasks";
constexpr char kLogCycleJobsWait[] =
    "timed out waiting for in-flight tasks before returning the pending entry list";
constexpr char kLogClosingWorker[] = "closing worker";
constexpr char kLogUserNotFound[] = "User not found, task will not be handled.";
constexpr char kLogUserDbForNotify[] =
    "Unexpected error while getting the database of the user for notify";
constexpr char kLogNotifyWaiter[] = "Unexpected error while notifying the waiter";
constexpr char kLogWaiterRetry[] = "the waiter time-out could not be handled, it is tried again";
constexpr char kLogAckTask[] = "failed to ack task";
constexpr char kLogAckTaskMissing[] = "could not find task to remove";
constexpr char kLogAckDelete[] = "failed to ack task and delete";
constexpr char kLogAckDeleteMissing[] = "could not find task to remove and delete the message";
constexpr char kLogAckSchedule[] = "failed to ack schedule or waiter task";
constexpr char kLogHandedOff[] = "failed to decode a task handed on by an acknowledgement";
constexpr char kLogClaimedDecode[] = "failed to decode a claimed task";
constexpr char kLogAckScheduleMissing[] =
    "could not find task to remove for schedule or waiter task";

// A waiter time-out that keeps failing is tried again this many times (backing off from the
// worker's retry delay up to 64 times that), about three hours with the default delay.
constexpr int32_t kMaxWaiterTimeoutRetries = 20;

int64_t UnixMs(system_clock::time_point t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The task's context: the cycle's, carrying the user id so that the key-value reads of the
// task are counted against that user.
Context TaskContext(const Context& ctx, const std::string& user_id) {
  return redistracker::ContextWithUserId(ctx, user_id);
}

// Cuts `all` into jobs of alike sizes, at most `per_job` tasks each, so that they spread over as
// many threads, and hands each job to `offload` in order, as long as it answers true.
template <typename T, typename F>
void InEvenJobs(std::vector<T>& all, size_t per_job, F&& offload) {
  per_job = std::max<size_t>(1, per_job);
  const size_t jobs = (all.size() + per_job - 1) / per_job;
  size_t from = 0;
  for (size_t j = 0; j < jobs; ++j) {
    const size_t to = from + (all.size() - from) / (jobs - j);
    if (!offload(std::vector<T>(std::make_move_iterator(all.begin() + from),
                                std::make_move_iterator(all.begin() + to)))) {
      return;
    }
    from = to;
  }
}

// Held by every job of one restart cycle until its task is settled: the last to let go counts
// `settled` down.
struct CycleHold {
  explicit CycleHold(std::shared_ptr<util::sync::WaitGroup> wg) : settled(std::move(wg)) {
    settled->Add(1);
  }
  ~CycleHold() { settled->Done(); }
  CycleHold(const CycleHold&) = delete;
  CycleHold& operator=(const CycleHold&) = delete;
  std::shared_ptr<util::sync::WaitGroup> settled;
};

// A task's permit that also keeps its cycle's hold (let go of after the permit).
std::shared_ptr<void> WithHold(std::shared_ptr<void> permit, std::shared_ptr<void> hold) {
  if (hold == nullptr) return permit;
  struct Both {
    std::shared_ptr<void> hold;
    std::shared_ptr<void> permit;
  };
  return std::make_shared<Both>(Both{std::move(hold), std::move(permit)});
}

// Runs a task under its permit; a failure escaping it is logged once `release` has let go of what
// the task held, its permit among them.
template <typename F, typename R>
void RunUnderPermit(logging::Logger& logger, F&& task, R&& release) {
  std::string value, stack;
  bool ok = util::async::RecoverPanic(
      [&](std::string_view v, std::string_view s) {
        value = v;
        stack = s;
      },
      std::forward<F>(task));
  release();
  if (!ok) logger.Error().Msgf("{}{}\n{}", util::sync::kPanicUnderPermit, value, stack);
}

}  // namespace

// What a delivery attempt started by the poll or handed on by an acknowledgement needs of its
// worker, shared by all of them (the worker may go before its attempts end).
struct Worker::Starter {
  std::shared_ptr<partition::Partition> part;
  ProcessContext pc;
  WorkerOptions opts;
  std::shared_ptr<EventGroup> events;
  util::sync::BoundedExecutor* executor = nullptr;
  logging::Logger logger;

  logging::Logger TaskLogger(const proto::Task& task) const {
    // One derivation for the task's fields: a task logger is made for every task.
    if (!task.waiterid().empty()) {
      return logger.With(
          {logging::Str("userId", task.userid()), logging::Int("notBefore", task.notbefore()),
           logging::Str("waiterId", task.waiterid()), logging::Str("eventId", task.eventid())});
    }
    return logger.With({logging::Str("userId", task.userid()),
                        logging::Int("notBefore", task.notbefore()),
                        logging::Str("messageId", task.messageid())});
  }
  // The job of one task taken into the PEL; it holds `hold` until the task is settled.
  std::function<void(util::sync::BoundedExecutor::Permit)> Run(
      const std::shared_ptr<const Starter>& self, Context task_ctx, proto::Task task,
      std::string raw, logging::Logger tlog, std::string record,
      std::shared_ptr<void> hold) const {
    return [self, task_ctx = std::move(task_ctx), task = std::move(task), raw = std::move(raw),
            tlog = std::move(tlog), record = std::move(record),
            hold = std::move(hold)](util::sync::BoundedExecutor::Permit p) mutable {
      const Starter& s = *self;
      if (!task.waiterid().empty() || !task.scheduleid().empty()) {
        handle(task_ctx, *s.part, task, raw, s.pc, tlog, s.opts);
        return;
      }
      // A delivery keeps its permit, not its thread, while the request is in flight. The job
      // runs once: what it holds moves on instead of being copied (the record holds the whole
      // message). The attempt reads the starter's ProcessContext until it is settled: its
      // continuation keeps the starter, and lets go of it before the permit (the worker's owner
      // frees what the starter refers to once the executor has drained).
      // The attempt holds the task and hands it back when it is settled.
      struct Settle {
        util::sync::BoundedExecutor::Permit permit;  // first, so that it goes last
        std::shared_ptr<const Starter> starter;
        Context ctx;
        std::string raw;
        logging::Logger log;
      };
      handleTaskAsync(
          task_ctx, std::move(task), s.pc, tlog,
          [k = Settle{WithHold(std::move(p), std::move(hold)), self, task_ctx, std::move(raw),
                      tlog}](
              std::string reason, std::optional<events::EventLogger::Prepared> delivered,
              proto::Task task) mutable {
            settleHandledAsync(k.ctx, k.starter->part, std::move(task), std::move(k.raw), reason,
                               k.log, std::move(delivered), k.permit);
          },
          std::move(record), &s.part->RedisClient(), s.events.get());
    };
  }
};

std::unique_ptr<Worker> Worker::New(
    std::shared_ptr<partition::Partition> partition, std::shared_ptr<database::Database> database,
    users::Store* user_store, const cluster::Cluster* cluster, pool::Pool* pool,
    util::sync::BoundedExecutor* executor, util::context::CancelFunc cancel,
    metrics::HandlerMetrics* metrics, bool single_node_mode, logging::Logger logger,
    validation::URLValidator url_validator, publish::Publisher publisher,
    std::shared_ptr<deliver::HostBlocker> host_blocker, std::string region,
    std::shared_ptr<dlq::Dlq> dlq, Clock now, ActiveBulkActionsMap* active_bulk_actions,
    WorkerOptions options) {
  logging::Logger wlogger = logger.With({logging::Str("partitionId", partition->Id())});
  auto deliverer = std::make_shared<deliver::Deliverer>(url_validator, metrics, user_store, wlogger,
                                                        std::move(host_blocker), std::move(region));
  ProcessContext pc{user_store,
                    database,
                    pool,
                    std::move(deliverer),
                    url_validator,
                    std::move(publisher),
                    metrics,
                    false,
                    std::move(dlq),
                    now ? std::move(now) : Clock([] { return system_clock::now(); }),
                    active_bulk_actions};
  std::unique_ptr<Worker> w(new Worker(std::move(pc), options));
  w->logger_ = std::move(wlogger);
  w->cancelFn_ = std::move(cancel);
  w->partition_ = std::move(partition);
  w->database_ = std::move(database);
  w->userStore_ = user_store;
  w->nodeCount_ = cluster;
  w->metrics_ = metrics;
  w->executor_ = executor;
  w->singleNodeMode_ = single_node_mode;
  if (single_node_mode) {
    w->idl_ = std::make_unique<util::idler::NoopIdler>();
  } else {
    w->idl_ = std::make_unique<util::idler::IdlerImpl>(options.idle_unit, options.idle_max);
  }
  w->starter_ = std::make_shared<Starter>(
      Starter{w->partition_, w->pCtxt_, w->options_, w->activeEvents_, executor, w->logger_});
  return w;
}

Worker::Worker(ProcessContext pc, WorkerOptions options)
    : pCtxt_(std::move(pc)),
      scheduleTasksWg_(std::make_shared<util::sync::WaitGroup>()),
      options_(options) {}

Worker::~Worker() = default;

void Worker::Start(const Context& ctx) {
  logger_.Info().Msg(kLogStartingWorker);
  while (!ctx.Done()) restart(ctx);
  logger_.Info().Msgf("Shutting down worker {}", partition_->Id());
}

void Worker::restart(const Context& ctx) {
  int64_t pending = 0;
  int64_t pending_schedules = 0;
  auto moved = partition_->MovePendingEntryList(ctx);
  if (!moved.ok()) {
    logging::LogError(moved.error(), kLogMovePel, logger_);
  } else {
    pending = *moved;
  }
  auto moved_schedules = partition_->MovePendingScheduleEntryList(ctx);
  if (!moved_schedules.ok()) {
    logging::LogError(moved_schedules.error(), kLogMoveSchedulePel, logger_);
  } else {
    pending_schedules = *moved_schedules;
  }
  logger_.Info()
      .Int("pendingEntryCount", pending)
      .Int("pendingScheduleEntryCount", pending_schedules)
      .Msg(kLogWorkerStarted);
  auto [cycle, cancel] = util::context::WithCancel(ctx);
  // The tasks the cycle starts run on a context of their own, which ends with the worker: an
  // unknown outcome ends the cycle, not the deliveries it started. The next cycle returns the PEL
  // to the sets only once they are settled (see waitForCycleJobs): a task still in flight here
  // would otherwise be handed out, and delivered, a second time.
  auto [jobs, cancel_jobs] = util::context::WithCancel(ctx);
  auto settled = std::make_shared<util::sync::WaitGroup>();
  auto hold = std::make_shared<CycleHold>(settled);
  jobs_ = jobs;
  cycleHold_ = hold;
  // Acknowledgements hand the global room they free straight on to the tasks waiting for it, so
  // that those start without waiting for a poll.
  auto handoff = std::make_shared<partition::Partition::HandOff>();
  std::shared_ptr<const Starter> starter = starter_;
  handoff->room = [starter]() -> int64_t {
    if (memlimit::AboveFetchLimit()) return 0;
    return starter->executor->Available();
  };
  // Tasks handed on once the cycle's jobs have all settled stay in the PEL, which the next cycle
  // returns (it may have already).
  handoff->take = [starter, cycle = cycle, jobs = jobs,
                   weak = std::weak_ptr<CycleHold>(hold)](std::vector<std::string> raws) {
    std::shared_ptr<CycleHold> h = weak.lock();
    if (h == nullptr || cycle.Done()) return;
    startHandedOff(starter, jobs, h, std::move(raws));
  };
  handoff->lost = [cancel = cancel] { cancel(); };
  partition_->SetHandOff(handoff);
  hold.reset();
  while (!cycle.Done()) iteration(cycle, cancel);
  partition_->ClearHandOff(handoff);
  cancel();
  cycleHold_.reset();
  jobs_ = Context();
  if (!ctx.Done()) waitForCycleJobs(ctx, *settled);
  cancel_jobs();
}

void Worker::waitForCycleJobs(const Context& ctx, util::sync::WaitGroup& settled) {
  // In short steps, so that a stop meanwhile is not kept waiting.
  constexpr auto kStep = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + options_.restart_wait;
  while (!settled.WaitFor(kStep)) {
    if (ctx.Done()) return;
    if (std::chrono::steady_clock::now() >= until) {
      logger_.Warn().Msg(kLogCycleJobsWait);
      return;
    }
  }
}

void Worker::startHandedOff(const std::shared_ptr<const Starter>& starter, const Context& ctx,
                            const std::shared_ptr<void>& hold, std::vector<std::string> raws) {
  startUnread(starter, ctx, hold, std::move(raws), true);
}

void Worker::startUnread(const std::shared_ptr<const Starter>& starter, const Context& ctx,
                         const std::shared_ptr<void>& cycle_hold, std::vector<std::string> raws,
                         bool handed) {
  // A task not started here stays in the PEL, which the next restart cycle returns to the set.
  // For handed tasks this runs on the thread that sends the acknowledgements, between two of its
  // runs: the tasks are only cut into jobs here, and each job decodes its own.
  struct Handed {
    Context ctx;
    proto::Task task;
    std::string raw;
    logging::Logger logger;
  };
  // Jobs of alike sizes, as a claim's are; each reads its tasks' records in one exchange.
  InEvenJobs(raws, starter->opts.tasks_per_job, [&](std::vector<std::string> raw_job) {
    if (ctx.Done()) return false;
    const size_t n = raw_job.size();
    (void)starter->executor->OffloadHeldMany(
        ctx, logging::Level::kError, n,
        [starter, ctx, cycle_hold, handed, raw_job = std::move(raw_job)](
            std::vector<util::sync::BoundedExecutor::Permit> held) mutable {
          std::vector<Handed> mine;
          std::vector<util::sync::BoundedExecutor::Permit> permits;
          mine.reserve(raw_job.size());
          permits.reserve(raw_job.size());
          for (size_t i = 0; i < raw_job.size(); ++i) {
            proto::Task task;
            if (auto st = proto::Unmarshal(raw_job[i], &task); !st.ok()) {
              logging::LogError(st.error(), handed ? kLogHandedOff : kLogClaimedDecode,
                                starter->logger);
              continue;  // its permit goes with `held`
            }
            Context task_ctx = TaskContext(ctx, task.userid());
            logging::Logger tlog = starter->TaskLogger(task);
            mine.push_back(Handed{std::move(task_ctx), std::move(task), std::move(raw_job[i]),
                                  std::move(tlog)});
            permits.push_back(std::move(held[i]));
          }
          held.clear();
          if (mine.empty()) return;
          std::vector<std::string> records(mine.size());
          std::vector<bool> gone(mine.size(), false);
          {
            std::vector<std::string> mget = {"MGET"};
            mget.reserve(1 + mine.size());
            for (const Handed& h : mine) {
              mget.push_back(ns::MessageKey(h.task.userid(), h.task.messageid()));
            }
            // Unread records are read by each attempt itself.
            redis::Cmd got = starter->part->RedisClient().Do(ctx, std::move(mget));
            if (!got.Err() && got.Value().type == redis::Reply::Type::kArray &&
                got.Value().elements.size() == mine.size()) {
              for (size_t i = 0; i < mine.size(); ++i) {
                const redis::Reply& r = got.Value().elements[i];
                if (r.type == redis::Reply::Type::kString) records[i] = r.str;
                // A claimed task's attempt looks for a message not found here itself, as it
                // would have without this read (it waits a while for one not yet visible).
                gone[i] = handed && r.IsNil();
              }
            }
          }
          EventGroup::Hold hold(starter->events.get());
          util::sync::EndOfBatch batch;
          for (size_t i = 0; i < mine.size(); ++i) {
            if (gone[i]) {
              // A waiting task whose message is gone is dropped with its marker, as the claim
              // drops it; its room goes on to the next one.
              const proto::Task& t = mine[i].task;
              starter->part->AckAsync(
                  SettleContext(t.userid()), std::move(mine[i].raw), t, true, {},
                  [log = mine[i].logger, p = WithHold(std::move(permits[i]), cycle_hold)](
                      base::Result<std::vector<int64_t>> r, events::EventLogger::Outcomes) {
                    if (!r.ok()) logging::LogError(r.error(), kLogAckDelete, log);
                  });
              continue;
            }
            RunUnderPermit(
                mine[i].logger,
                [&] {
                  auto run = starter->Run(starter, mine[i].ctx, std::move(mine[i].task),
                                          std::move(mine[i].raw), mine[i].logger,
                                          std::move(records[i]), cycle_hold);
                  run(std::move(permits[i]));
                },
                [&] { permits[i].reset(); });
          }
          hold.Release();
        },
        starter->logger);
    return true;
  });
}

void Worker::idle(const Context& ctx) {
  // The back-off pause, cut short when this process stores a task that is due now or
  // acknowledges one (which may free flow-control room for waiting tasks).
  auto slept = idl_->Next();
  if (slept > util::idler::Duration::zero()) partition_->ReadyWaker().WaitFor(ctx, slept);
  if (metrics_ != nullptr) metrics_->RecordSleep(slept);
}

void Worker::iteration(const Context& ctx, const util::context::CancelFunc& cancel) {
  auto [err, found] = fetchNewTasks(ctx);
  if (!err.ok() && redisutil::IsUnknownOutcomeError(err.error()) && !ctx.Done()) {
    logger_.Warn().Err(err.error()).Msg(kLogUnknownOutcome);
    cancel();
    if (!singleNodeMode_) std::this_thread::sleep_for(options_.unknown_outcome_pause);
    if (!scheduleTasksWg_->WaitFor(options_.schedule_wait)) {
      logger_.Warn().Msg(kLogScheduleWaitRetry);
    }
    return;
  }
  if (!err.ok()) {
    if (!ctx.Done()) logging::LogError(err.error(), kLogFailedNextTasks, logger_);
    idle(ctx);
    return;
  }
  if (found) {
    idl_->Reset();
    // Everything due that the limits allow was taken: another poll finds more only once a task
    // is stored or acknowledged (which wakes the worker) or comes due.
    if (caughtUp_ && !scheduleFound_) {
      idle(ctx);
      gather(ctx);
    }
    return;
  }
  logger_.Debug().Msg(kLogNoTask);
  idle(ctx);
  gather(ctx);
}

std::chrono::nanoseconds Worker::gatherWindow(int64_t taken, bool caught_up) const {
  const int64_t target = options_.gather_target;
  if (options_.gather_max <= std::chrono::nanoseconds::zero() || target <= 0) return {};
  if (!caught_up || taken <= 0 || taken >= target) return {};
  return options_.gather_max * (target - taken) / target;
}

void Worker::gather(const Context& ctx) {
  if (partition_->SawWaitingTasks()) return;
  const auto now = std::chrono::steady_clock::now();
  // At most gather_max: a stop waits no longer than that for it.
  if (gatherUntil_ > now && !ctx.Done()) {
    std::this_thread::sleep_for(gatherUntil_ - now);
  }
}

std::pair<base::Status, bool> Worker::fetchNewTasks(const Context& ctx) {
  // While deliveries keep coming, the schedule tasks are looked for every schedule_poll_every
  // (and at once after one was found): a poll of each kind would otherwise be a round trip more
  // on every claim. A worker that found nothing looks for both every time.
  const auto now = std::chrono::steady_clock::now();
  bool sfound = false;
  if (!lastFound_ || scheduleFound_ || now - lastSchedulePoll_ >= options_.schedule_poll_every) {
    auto [serr, found] = fetchNewScheduleTasks(ctx);
    if (!serr.ok() && redisutil::IsUnknownOutcomeError(serr.error())) return {serr, false};
    lastSchedulePoll_ = now;
    sfound = scheduleFound_ = found;
  }
  const auto started = std::chrono::steady_clock::now();
  auto [merr, mfound] = fetchNewMessageTasks(ctx);
  lastFound_ = merr.ok() && mfound;
  // A poll that took nothing leaves the window of the last one that did: only stores gathering
  // make a wait worth its while.
  if (lastTaken_ > 0 || !caughtUp_) gatherUntil_ = started + gatherWindow(lastTaken_, caughtUp_);
  return {merr, sfound || mfound};
}

int64_t Worker::freePermits() const { return executor_->Available(); }

std::pair<base::Status, bool> Worker::fetchNewScheduleTasks(const Context& ctx) {
  const int64_t limit = freePermits();
  if (limit <= 0) return {base::Ok(), false};
  bool found = false;
  Context fetch = redisutil::WithNoRetryWhenOutcomeUnknown(ctx);
  auto st = partition_->ForEachReadyScheduleTask(
      fetch, limit, [&](const std::string& raw, const proto::Task& task) {
        memlimit::WaitForMemoryBelowFetchLimit(ctx);
        Context task_ctx = TaskContext(ctx, task.userid());
        logging::Logger tlog = logger_.With(
            {logging::Str("userId", task.userid()), logging::Str("scheduleId", task.scheduleid())});
        scheduleTasksWg_->Add(1);
        auto wg = scheduleTasksWg_;
        auto part = partition_;
        ProcessContext pc = pCtxt_;
        bool offloaded = executor_->Offload(
            task_ctx, logging::Level::kError,
            [task_ctx, task, raw, pc, tlog, wg, part] {
              struct Done {
                std::shared_ptr<util::sync::WaitGroup> wg;
                ~Done() { wg->Done(); }
              } done{wg};
              if (task_ctx.Done()) return;  // stays in the schedule PEL for the next owner
              // A firing completes even while the worker stops: it has side effects that must
              // be recorded together (the published message, the states, the next task).
              Context detached = redistracker::ContextWithUserId(Context(), task.userid());
              handleSchedule(detached, task, pc, tlog);
              ackScheduleOrWaiter(detached, *part, raw, true, tlog);
            },
            tlog);
        if (!offloaded) scheduleTasksWg_->Done();
        found = true;
      });
  return {st, found};
}

std::pair<base::Status, bool> Worker::fetchNewMessageTasks(const Context& ctx) {
  const int64_t limit = freePermits();
  lastTaken_ = 0;
  if (limit <= 0) {
    caughtUp_ = false;
    return {base::Ok(), false};
  }
  bool found = false;
  int64_t taken = 0;
  Context fetch = redisutil::WithNoRetryWhenOutcomeUnknown(ctx);
  std::vector<GatheredTask> gathered;
  // Deliveries taken without their records (the claim names the message keys of only as many
  // tasks as it expects to take): read together, a job's in one exchange, not one each.
  std::vector<std::string> unread;
  auto start_unread = [&] {
    if (!unread.empty()) startUnread(starter_, jobs_, cycleHold_, std::move(unread), false);
    unread.clear();
  };
  auto st = partition_->ForEachReadyTaskWithRecord(
      fetch, limit,
      [&](const std::string& raw, const proto::Task& task, std::string record) {
        memlimit::WaitForMemoryBelowFetchLimit(ctx);
        const bool delivery = task.waiterid().empty() && task.scheduleid().empty();
        if (delivery && record.empty() && options_.tasks_per_job > 1) {
          unread.push_back(raw);
          found = true;
          ++taken;
          return;
        }
        Context task_ctx = TaskContext(jobs_, task.userid());
        logging::Logger tlog = starter_->TaskLogger(task);
        // A delivery whose record is in hand starts without a wait of its own.
        const bool gather = delivery && !record.empty() && options_.tasks_per_job > 1;
        auto run =
            starter_->Run(starter_, task_ctx, task, raw, tlog, std::move(record), cycleHold_);
        if (gather) {
          gathered.push_back(GatheredTask{std::move(run), std::move(tlog)});
          // A full job starts at once, while the rest of the claim is read.
          if (gathered.size() >= options_.tasks_per_job) offloadGathered(jobs_, gathered);
        } else {
          (void)executor_->OffloadHeld(task_ctx, logging::Level::kError, std::move(run), tlog);
        }
        found = true;
        ++taken;
      },
      [&] {
        offloadGathered(jobs_, gathered);
        start_unread();
      });
  offloadGathered(jobs_, gathered);
  start_unread();
  caughtUp_ = st.ok() && taken < limit;
  lastTaken_ = taken;
  return {st, found};
}

void Worker::offloadGathered(const Context& ctx, std::vector<GatheredTask>& tasks) {
  if (tasks.empty()) return;
  InEvenJobs(tasks, options_.tasks_per_job, [&](std::vector<GatheredTask> mine) {
    logging::Logger log = mine.front().logger;
    const size_t n = mine.size();
    std::shared_ptr<EventGroup> events = activeEvents_;
    (void)executor_->OffloadHeldMany(
        ctx, logging::Level::kError, n,
        [mine = std::move(mine),
         events](std::vector<util::sync::BoundedExecutor::Permit> permits) mutable {
          // The job's ACTIVE entries go out together once all its attempts are started.
          EventGroup::Hold hold(events.get());
          // So do the acknowledgements of attempts that end before their request.
          util::sync::EndOfBatch batch;
          for (size_t i = 0; i < mine.size(); ++i) {
            RunUnderPermit(
                mine[i].logger, [&] { mine[i].run(std::move(permits[i])); },
                [&] {
                  mine[i].run = nullptr;
                  permits[i].reset();
                });
          }
          hold.Release();
        },
        log);
    return true;
  });
  tasks.clear();
}

void Worker::Stop() {
  // A caller that comes while another stops the worker waits for that stop to end, so that
  // whoever returns from Stop may destroy the worker.
  bool first = false;
  std::call_once(stopped_, [&] {
    first = true;
    logger_.Debug().Msg(kLogClosingWorker);
    cancelFn_();
    if (!scheduleTasksWg_->WaitFor(options_.schedule_wait)) logger_.Warn().Msg(kLogScheduleWait);
  });
  if (!first) logger_.Warn().Msg(kLogWorkerAlreadyStopped);
}

// ---- task functions ----

void handle(const Context& ctx, partition::Partition& partition, const proto::Task& task,
            const std::string& raw, const ProcessContext& pc, const logging::Logger& logger,
            const WorkerOptions& options) {
  if (!task.waiterid().empty()) {
    if (!handleWaiterTimeout(ctx, task, pc, logger) && !ctx.Done() &&
        task.retries() < kMaxWaiterTimeoutRetries) {
      // A waiter left waiting would never end: its time-out comes back later, backing off.
      logger.Warn().Msg(kLogWaiterRetry);
      proto::Task again = task;
      again.set_retries(task.retries() + 1);
      auto delay = options.waiter_retry_delay * (int64_t{1} << std::min(task.retries(), 6));
      again.set_notbefore(UnixMs(system_clock::now() + delay));
      auto st = partition.Insert(ctx, again);
      if (!st.ok()) {
        logging::LogError(st.error(), kLogNotifyWaiter, logger);
        return;  // the entry stays in the PEL; the next restart cycle returns it
      }
    }
    ackScheduleOrWaiter(ctx, partition, raw, false, logger);
    return;
  }
  if (!task.scheduleid().empty()) {
    handleSchedule(ctx, task, pc, logger);
    ackScheduleOrWaiter(ctx, partition, raw, false, logger);
    return;
  }
  settleHandled(ctx, partition, task, raw, handleTask(ctx, task, pc, logger), logger);
}

void settleHandled(const Context& ctx, partition::Partition& partition, const proto::Task& task,
                   const std::string& raw, const std::string& reason, const logging::Logger& logger,
                   std::optional<events::EventLogger::Prepared> delivered) {
  // Given up because the worker stops: the task stays in the PEL for the next restart cycle.
  if (reason.empty() && ctx.Done()) return;
  // The outcome is settled: the acknowledgement must not be lost to a stop that comes now.
  const Context settle = SettleContext(task.userid());
  if (!reason.empty()) {
    ackTaskAndDeleteMessage(settle, partition, raw, task, logger,
                            delivered.has_value() ? &*delivered : nullptr);
  } else {
    ackTask(settle, partition, raw, task, logger);
  }
}

void settleHandledAsync(const Context& ctx, const std::shared_ptr<partition::Partition>& partition,
                        proto::Task task, std::string raw, const std::string& reason,
                        const logging::Logger& logger,
                        std::optional<events::EventLogger::Prepared> delivered,
                        std::shared_ptr<void> keep) {
  // As settleHandled, with the acknowledgement's outcome logged where it arrives.
  if (reason.empty() && ctx.Done()) return;
  const bool delete_message = !reason.empty();
  partition::Partition::Companions with;
  if (delete_message && delivered.has_value()) {
    with.before = std::move(delivered->commands);
  } else {
    delivered.reset();
  }
  Context settle = SettleContext(task.userid());  // before the task moves on
  partition->AckAsync(
      settle, std::move(raw), std::move(task), delete_message, std::move(with),
      [logger, delete_message, delivered = std::move(delivered), keep = std::move(keep)](
          base::Result<std::vector<int64_t>> r, events::EventLogger::Outcomes with_out) {
        if (delivered.has_value()) events::EventLogger::Report(*delivered, with_out, logger);
        if (!r.ok()) {
          logging::LogError(r.error(), delete_message ? kLogAckDelete : kLogAckTask, logger);
        } else if (r->empty() || (*r)[0] == 0) {
          logger.Warn().Msg(delete_message ? kLogAckDeleteMissing : kLogAckTaskMissing);
        }
      });
}

bool handleWaiterTimeout(const Context& ctx, const proto::Task& task, const ProcessContext& pc,
                         const logging::Logger& logger) {
  UserLookup lookup = getUser(ctx, task.userid(), pc, logger);
  if (ctx.Done()) return true;
  if (lookup.failed) return false;
  if (lookup.user == nullptr) {
    logger.Warn().Msg(kLogUserNotFound);
    return true;
  }
  auto db = pc.Pool->GetDatabaseWitLog(lookup.user->databaseid());
  if (!db.ok()) {
    logging::LogError(db.error(), kLogUserDbForNotify, logger);
    return false;
  }
  publish::Publisher publisher = pc.Publisher;
  if (auto e = publisher.TimeoutWaiter(ctx, lookup.user, task.waiterid(), task.eventid(), **db,
                                       logger)) {
    logging::LogError(base::Error(e->Text()), kLogNotifyWaiter, logger);
    // Only a store failure is worth another try; a refused continuation stays refused.
    return !e->Is<errors::InternalServerError>();
  }
  return true;
}

void ackTask(const Context& ctx, partition::Partition& partition, const std::string& raw,
             const proto::Task& task, const logging::Logger& logger) {
  auto r = partition.Ack(ctx, raw, task);
  if (!r.ok()) {
    logging::LogError(r.error(), kLogAckTask, logger);
  } else if (!*r) {
    logger.Warn().Msg(kLogAckTaskMissing);
  }
}

void ackTaskAndDeleteMessage(const Context& ctx, partition::Partition& partition,
                             const std::string& raw, const proto::Task& task,
                             const logging::Logger& logger,
                             events::EventLogger::Prepared* delivered) {
  partition::Partition::Companions with;
  events::EventLogger::Outcomes outcomes;
  if (delivered != nullptr) with.before = std::move(delivered->commands);
  auto r = partition.AckAndDeleteMessage(ctx, raw, task, with.before.empty() ? nullptr : &with,
                                         &outcomes);
  if (delivered != nullptr) events::EventLogger::Report(*delivered, outcomes, logger);
  if (!r.ok()) {
    logging::LogError(r.error(), kLogAckDelete, logger);
  } else if (r->empty() || (*r)[0] == 0) {
    logger.Warn().Msg(kLogAckDeleteMissing);
  }
}

void ackScheduleOrWaiter(const Context& ctx, partition::Partition& partition,
                         const std::string& raw, bool is_schedule, const logging::Logger& logger) {
  auto r = partition.AckScheduleOrWaiter(ctx, raw, is_schedule);
  if (!r.ok()) {
    logging::LogError(r.error(), kLogAckSchedule, logger);
  } else if (!*r) {
    logger.Warn().Msg(kLogAckScheduleMissing);
  }
}

}  // namespace zolvex::worker
