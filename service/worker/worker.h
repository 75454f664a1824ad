// Worker: the poll loop of one partition of one message database. It takes the partition's due
// schedule tasks and ready tasks (the data layer's scripts move each into its PEL and apply
// pause, rate and parallelism limits), hands each to the node's bounded executor, and
// acknowledges it once handled (a delivery keeps its executor permit, but no thread, while its
// request is in flight): schedule tasks fire their schedule, waiter time-outs continue
// their waiter, delivery tasks go through the task handler. A worker with nothing to do, or whose
// poll took fewer deliveries than it asked for (all that was due and allowed), waits its back-off
// (the first step after a poll that found work) on the partition's wake-up signal, which an
// Insert of a task due now (the publisher of this process) or an acknowledgement in any partition
// of the database (it may free parallelism for waiting tasks) ends at once; tasks stored by other
// processes are found by the next poll after the back-off. The acknowledgement of a handled
// delivery runs on a context of its own, so a stop that comes after the outcome is settled does not
// leave the task to be delivered again.
//
// The coordinator makes one Worker per owned partition with New, runs Start on a thread of its
// own and calls Stop when the partition moves away or the node shuts down. Every restart cycle
// first returns both PELs to their sets, so tasks of a stopped or restarted worker are never
// lost. A poll whose outcome is unknown (the script may or may not have run) is never repeated
// by the Redis client: the worker pauses and starts a new cycle instead. That ends the polls of
// the cycle, not the tasks it started: the next cycle returns the PEL once those are settled
// (waiting at most restart_wait), so that none still in flight here is handed out again.
//
// The deliveries of one claim whose message records came with it are started a few to a job
// (each still under a permit of its own, its ACTIVE entry sent with the job's others): a job
// wakes a thread, and the start of an attempt that has its record in hand waits on nothing
// long. A job starts as soon as it is full, while the rest of the claim is still being read, and
// the claim's last few start together at its end. Every other task (a waiter time-out, a
// schedule task, a delivery whose record is still to be read) gets a job of its own.
//
// Start runs on one thread; Stop may be called from any thread, any number of times. The jobs of
// all workers share the executor.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "service/cluster/cluster.h"
#include "service/deliver/host_blocker.h"
#include "service/logging/logger.h"
#include "service/partition/partition.h"
#include "service/util/context/context.h"
#include "service/util/idler/idler.h"
#include "service/util/sync/bounded_executor.h"
#include "service/util/sync/wait_group.h"
#include "service/worker/event_group.h"
#include "service/worker/process_context.h"

namespace zolvex::worker {

inline constexpr char kLogStartingWorker[] = "starting worker";
inline constexpr char kLogWorkerStarted[] = "worker started";
inline constexpr char kLogShuttingDown[] = "Shutting down worker %s";
inline constexpr char kLogUnknownOutcome[] = "restarting worker: outcome of the poll is unknown";
inline constexpr char kLogFailedNextTasks[] = "failed to get next tasks";
inline constexpr char kLogNoTask[] = "no new task found, sleeping";
inline constexpr char kLogWorkerAlreadyStopped[] = "worker already stopped";

// Timings of a worker; the defaults are the service's, tests shorten them.
struct WorkerOptions {
  std::chrono::nanoseconds idle_unit = std::chrono::milliseconds(100);
  std::chrono::nanoseconds idle_max = std::chrono::seconds(1);
  // Pause after an unknown poll outcome (skipped in single-node mode).
  std::chrono::nanoseconds unknown_outcome_pause = std::chrono::seconds(30);
  // How long Stop and a restart wait for schedule tasks in flight.
  std::chrono::nanoseconds schedule_wait = std::chrono::seconds(60);
  // How long a restart waits for the tasks of the cycle it ends to settle before the next cycle
  // returns the PEL to the sets; those still in flight then are cancelled.
  std::chrono::nanoseconds restart_wait = std::chrono::seconds(60);
  // When a waiter time-out could not be handled, its task is put back this much later.
  std::chrono::nanoseconds waiter_retry_delay = std::chrono::seconds(10);
  // While every poll finds deliveries, schedule tasks are looked for at most this often.
  std::chrono::nanoseconds schedule_poll_every = std::chrono::milliseconds(50);
  // At most this many deliveries of one claim share an executor job (see Worker).
  size_t tasks_per_job = 16;
  // Gathering (see Worker::gather): a poll that follows a caught-up one by less than gather_max
  // waits out the rest of it first, the wait shrinking as the last poll's take nears
  // gather_target, and none while tasks wait for flow-control room. Zero: no gathering.
  std::chrono::nanoseconds gather_max = std::chrono::milliseconds(2);
  int64_t gather_target = 16;
};

class Worker {
 public:
  // Builds the Deliverer (from the validator's settings), the idler, the logger (field
  // "partitionId") and the process context; starts nothing. `cancel` cancels the context that
  // Start will run under. `cluster` may be null. REQUIRES: every pointer outlives the worker.
  static std::unique_ptr<Worker> New(
      std::shared_ptr<partition::Partition> partition, std::shared_ptr<database::Database> database,
      users::Store* user_store, const cluster::Cluster* cluster, pool::Pool* pool,
      util::sync::BoundedExecutor* executor, util::context::CancelFunc cancel,
      metrics::HandlerMetrics* metrics, bool single_node_mode, logging::Logger logger,
      validation::URLValidator url_validator, publish::Publisher publisher,
      std::shared_ptr<deliver::HostBlocker> host_blocker, std::string region,
      std::shared_ptr<dlq::Dlq> dlq, Clock now, ActiveBulkActionsMap* active_bulk_actions,
      WorkerOptions options = {});

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Runs restart cycles until `ctx` ends.
  void Start(const Context& ctx);
  // Cancels Start's context and waits (bounded) for schedule tasks in flight; delivery tasks in
  // flight only have their contexts cancelled. Idempotent; a call made while another is under
  // way returns once that one has.
  void Stop();

  partition::Partition& Partition() const { return *partition_; }
  redis::Client& Client() const { return database_->RedisClient(); }
  const ProcessContext& Process() const { return pCtxt_; }

 private:
  Worker(ProcessContext pc, WorkerOptions options);

  void restart(const Context& ctx);
  void iteration(const Context& ctx, const util::context::CancelFunc& cancel);
  // (error, found)
  std::pair<base::Status, bool> fetchNewTasks(const Context& ctx);
  std::pair<base::Status, bool> fetchNewScheduleTasks(const Context& ctx);
  std::pair<base::Status, bool> fetchNewMessageTasks(const Context& ctx);
  int64_t freePermits() const;
  void idle(const Context& ctx);
  // Once woken after a caught-up poll: lets the tasks stored meanwhile come together, so that one
  // poll takes several of them rather than one each. Every poll costs a survey and a claim
  // whatever it takes, so at a moderate rate of stores a poll per store costs several times the
  // store itself. The wait is what is left of the window since the last poll that took
  // deliveries started: a store that comes later, as one on its own does, finds its poll at once.
  // While tasks wait for room, the acknowledgement that frees it is not kept waiting, and a
  // backlog (a poll that took gather_target or more, or all it asked for) is never waited for.
  void gather(const Context& ctx);
  // The window after a poll that took `taken` deliveries, `caught_up` when that was all due.
  std::chrono::nanoseconds gatherWindow(int64_t taken, bool caught_up) const;
  // A delivery gathered from a claim, waiting for its job.
  struct GatheredTask {
    std::function<void(util::sync::BoundedExecutor::Permit)> run;
    logging::Logger logger;
  };
  // Starts `tasks` (then empties it) in jobs of at most tasks_per_job, sized alike.
  void offloadGathered(const Context& ctx, std::vector<GatheredTask>& tasks);
  struct Starter;
  // Starts the tasks an acknowledgement handed on (see Partition::SetHandOff), in jobs of at most
  // tasks_per_job that each read their tasks' records in one exchange, while `ctx` lasts.
  static void startHandedOff(const std::shared_ptr<const Starter>& starter, const Context& ctx,
                             const std::shared_ptr<void>& hold, std::vector<std::string> raws);
  // As startHandedOff, for the stored bytes of delivery tasks taken into the PEL without their
  // records. `handed`: the tasks came from an acknowledgement, and one whose message is gone is
  // dropped with its marker, as a claim drops it; else (tasks of a claim) each attempt whose
  // record was not read reads it itself. Every job holds `hold` until its tasks are settled.
  static void startUnread(const std::shared_ptr<const Starter>& starter, const Context& ctx,
                          const std::shared_ptr<void>& hold, std::vector<std::string> raws,
                          bool handed);
  // Waits, at most restart_wait and while `ctx` lasts, for `settled` (the jobs of the cycle that
  // ended) to reach zero.
  void waitForCycleJobs(const Context& ctx, util::sync::WaitGroup& settled);

  ProcessContext pCtxt_;
  logging::Logger logger_;
  std::shared_ptr<const Starter> starter_;
  util::context::CancelFunc cancelFn_;
  std::once_flag stopped_;
  std::shared_ptr<partition::Partition> partition_;
  std::shared_ptr<database::Database> database_;
  users::Store* userStore_ = nullptr;
  const cluster::Cluster* nodeCount_ = nullptr;
  metrics::HandlerMetrics* metrics_ = nullptr;
  util::sync::BoundedExecutor* executor_ = nullptr;
  std::unique_ptr<util::idler::Idler> idl_;
  std::shared_ptr<util::sync::WaitGroup> scheduleTasksWg_;
  // The current cycle's, for the poll loop: the context its tasks run under (it ends with the
  // worker, not with the cycle) and what each of its jobs holds until its task is settled.
  Context jobs_;
  std::shared_ptr<void> cycleHold_;
  // The ACTIVE entries of this worker's attempts go out together (the jobs share it).
  std::shared_ptr<EventGroup> activeEvents_ = std::make_shared<EventGroup>();
  bool singleNodeMode_ = false;
  WorkerOptions options_;
  // The poll loop's own: whether the last poll found deliveries and the last schedule poll a
  // schedule task, and when that one was.
  bool lastFound_ = false;
  bool scheduleFound_ = false;
  // The last poll took fewer deliveries than it asked for: all that was due and allowed.
  bool caughtUp_ = false;
  std::chrono::steady_clock::time_point lastSchedulePoll_;
  // The deliveries the last poll took, and until when the next poll gathers (see gather).
  int64_t lastTaken_ = 0;
  std::chrono::steady_clock::time_point gatherUntil_;
};

// ---- the task functions of the poll loop (exposed for the tests) ----

// One ready-set task: a waiter time-out, a schedule task found there, or a delivery.
void handle(const Context& ctx, partition::Partition& partition, const proto::Task& task,
            const std::string& raw, const ProcessContext& pc, const logging::Logger& logger,
            const WorkerOptions& options = {});
// Acknowledges a delivery task handled with `reason` (deleting its message when the reason is
// not empty); a task given up because `ctx` ended stays in the PEL. `delivered`, when given, is
// the attempt's DELIVERED entry, sent with the acknowledgement's run.
void settleHandled(const Context& ctx, partition::Partition& partition, const proto::Task& task,
                   const std::string& raw, const std::string& reason, const logging::Logger& logger,
                   std::optional<events::EventLogger::Prepared> delivered = std::nullopt);
// settleHandled without a thread waiting for the acknowledgement: its outcome is logged where it
// arrives, and `keep` (such as the task's executor permit) is held until then.
void settleHandledAsync(const Context& ctx, const std::shared_ptr<partition::Partition>& partition,
                        proto::Task task, std::string raw, const std::string& reason,
                        const logging::Logger& logger,
                        std::optional<events::EventLogger::Prepared> delivered,
                        std::shared_ptr<void> keep);
// Continues a timed-out waiter. False when it could not be handled for a passing reason (the
// user or the store could not be read) and should be tried again.
bool handleWaiterTimeout(const Context& ctx, const proto::Task& task, const ProcessContext& pc,
                         const logging::Logger& logger);
void ackTask(const Context& ctx, partition::Partition& partition, const std::string& raw,
             const proto::Task& task, const logging::Logger& logger);
void ackTaskAndDeleteMessage(const Context& ctx, partition::Partition& partition,
                             const std::string& raw, const proto::Task& task,
                             const logging::Logger& logger,
                             events::EventLogger::Prepared* delivered = nullptr);
void ackScheduleOrWaiter(const Context& ctx, partition::Partition& partition,
                         const std::string& raw, bool is_schedule, const logging::Logger& logger);

}  // namespace zolvex::worker
