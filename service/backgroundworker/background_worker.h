// BackgroundWorker runs the long, cluster-wide jobs an API request must not wait for: bulk
// cancellations of a user's messages or workflow runs, and the cancellation of what is left in
// a deleted ordered queue. Jobs are entries of the stream "cluster:background:tasks" in the
// consensus database. Each node runs one read loop (Start) over the whole stream from its
// start; every entry goes to a handler on the shared thread pool, at most `handlerLimit` at a
// time, and is deleted (XDEL) once its handler reports it finished.
//
// A handler that cannot finish (the user record or the user's database out of reach, a queue
// that cannot be read) does not stop the loop: its entry stays in the stream, the failure is
// logged, and the entry is handed to its handler again after a pause that doubles up to a
// ceiling, while the other tasks go on. Entries that can never be handled (unparsable, or of
// an unknown type or mode) are logged and left in the stream for an operator. Restart stops
// the loop, waits for its handlers and starts it again, so every entry still in the stream is
// read again from the start.
//
// One per node, owned by the coordinator. Internally synchronised: Start runs on a thread of
// its own, and the other methods may be called from any thread at the same time. The
// destructor ends the loop and waits (bounded) for the handlers still running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/backgroundworker/active_bulk_action.h"
#include "service/database/database.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/logging/logger.h"
#include "service/pool/pool.h"
#include "service/publish/publisher.h"
#include "service/redisclient/client.h"
#include "service/types/bulk_action.h"
#include "service/users/store.h"
#include "service/util/context/context.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/sync/bounded_executor.h"

namespace zolvex::backgroundworker {

using util::context::Context;

inline constexpr int kDefaultHandlerLimit = 64;

inline constexpr char kErrNeverStarted[] = "background worker was never started on this node";
inline constexpr char kErrStartContextDone[] =
    "the context the background worker was started with is done";  // ": " and the cause follow
inline constexpr char kErrRestartInProgress[] =
    "a restart of the background worker is already in progress";

// The worker's state as operators see it:
// {"running","started"[,"stopReason"],"restarting"}; the stop reason only while not running.
struct Status {
  bool Running = false;
  bool Started = false;
  std::string StopReason;
  bool Restarting = false;

  void WriteJson(util::jsonutil::JsonWriter& w) const;
  std::string ToJson() const;
};

// Timings of the worker; the defaults are the production ones, tests shorten them.
struct BackgroundWorkerOptions {
  // One read of the task stream: up to `read_count` entries, blocking up to `read_block`.
  int64_t read_count = 100;
  std::chrono::milliseconds read_block{10000};
  // How long a bulk task waits for its action record and its active entry to appear.
  std::chrono::nanoseconds record_wait = std::chrono::seconds(60);
  // How long a bulk cancellation waits for the log server to catch up.
  std::chrono::nanoseconds event_sync_timeout = std::chrono::seconds(60);
  // How long a queue cancellation looks for a message that is not there (yet).
  std::chrono::nanoseconds message_wait = std::chrono::seconds(60);
  // Restart: how long the old run may take to stop and drain.
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(600);
  // A task whose handler could not finish is tried again after `retry_first`, doubling up to
  // `retry_max`.
  std::chrono::nanoseconds retry_first = std::chrono::seconds(10);
  std::chrono::nanoseconds retry_max = std::chrono::minutes(5);
  // One round of waiting for a free handler permit before the wait is logged.
  std::chrono::nanoseconds permit_wait = std::chrono::seconds(10);
};

class BackgroundWorker {
 public:
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Runs the read loop on the calling thread until `ctx` (or the run's own cancellation, by
  // Restart or the destructor) ends. A second Start while a loop runs logs a warning and
  // returns at once.
  void Start(const Context& ctx);

  // Refuses when never started ("background worker was never started on this node"), when the
  // start context has ended, or while a restart is in progress; otherwise stops the current run
  // on a thread of its own (up to 600 s for it and its handlers) and starts a new one with the
  // recorded start context, and returns at once.
  base::Status Restart();

  // Files a bulk cancellation: XADD "cluster:background:tasks" * type cancel_message mode
  // <mode> user_id <user> action_id <action id>. The Redis error comes back unchanged.
  base::Status EnqueueCancelMessages(const Context& ctx, const std::string& user_id,
                                     const std::string& mode, const std::string& action_id);
  // Files the cancellation of a deleted queue: type cancel_queue, user_id, queue_name (the
  // stored queue name its stream key is built from).
  base::Status EnqueueCancelQueue(const Context& ctx, const std::string& user_id,
                                  const std::string& queue_name);

  Status CurrentStatus() const;
  // Handlers running now.
  int InFlight() const;
  int HandlerLimit() const { return handlerLimit_; }
  // Entries of this run whose handler failed and that wait for their next try.
  int64_t Retrying() const;
  // XLEN "cluster:background:tasks".
  base::Result<int64_t> StreamLength(const Context& ctx) const;
  ActiveBulkActionMap& ActiveBulkActions() const { return *activeBulkActions_; }

 private:
  friend std::unique_ptr<BackgroundWorker> NewBackgroundWorker(
      std::shared_ptr<redis::Client> consensus_db, users::Store& user_store, pool::Pool& pool,
      publish::Publisher publisher,
      std::shared_ptr<const elasticsearch::EventServerRestClient> event_client,
      std::shared_ptr<ActiveBulkActionMap> active_bulk_actions, int handler_limit,
      const logging::Logger& logger, BackgroundWorkerOptions options);

  // A mode handler of a bulk action: cancels for one mode, given the user, the user's database,
  // the action record and the logger; answers why the cancellation failed, none when it did not.
  using ModeHandler =
      std::function<std::optional<std::string>(const publish::UserPtr&, database::Database&,
                                               const proto::BulkAction&, const logging::Logger&)>;

  struct Retry {
    types::BackgroundWorkerTask task;
    std::chrono::steady_clock::time_point due;
    std::chrono::nanoseconds pause;
  };

  BackgroundWorker(std::shared_ptr<redis::Client> consensus_db, users::Store& user_store,
                   pool::Pool& pool, publish::Publisher publisher,
                   std::shared_ptr<const elasticsearch::EventServerRestClient> event_client,
                   std::shared_ptr<ActiveBulkActionMap> active_bulk_actions, int handler_limit,
                   const logging::Logger& logger, BackgroundWorkerOptions options);

  void run(const Context& run_ctx);
  void offload(const Context& run_ctx, types::BackgroundWorkerTask task,
               std::chrono::nanoseconds pause);
  void offloadDueRetries(const Context& run_ctx);
  bool dispatch(const Context& ctx, const types::BackgroundWorkerTask& task);
  bool handleBulkAction(const Context& ctx, const types::BackgroundWorkerTask& task,
                        const ModeHandler& handler);
  bool handleQueueCancel(const Context& ctx, const types::BackgroundWorkerTask& task);
  std::optional<std::string> handleCancelMessagesRequest(
      const Context& ctx, const std::string& action_id, const publish::UserPtr& user,
      database::Database& db, const proto::BulkAction& action, const logging::Logger& log);
  std::optional<std::string> handleCancelWorkflowRunsRequest(
      const Context& ctx, const std::string& action_id, const publish::UserPtr& user,
      database::Database& db, const proto::BulkAction& action, const logging::Logger& log);
  base::Status stopRunningLoop();
  void setStopReasonIfAbsent(const std::string& reason);
  void setStopReason(const std::string& reason);
  void clearStopReason();

  logging::Logger logger_;
  std::shared_ptr<redis::Client> consensusDb_;
  pool::Pool& pool_;
  users::Store& userStore_;
  publish::Publisher publisher_;
  std::shared_ptr<const elasticsearch::EventServerRestClient> eventClient_;
  std::shared_ptr<ActiveBulkActionMap> activeBulkActions_;
  std::unique_ptr<util::sync::BoundedExecutor> executor_;
  int handlerLimit_;
  BackgroundWorkerOptions options_;

  std::atomic<bool> running_{false};
  std::atomic<bool> restarting_{false};
  mutable base::Mutex mu_;
  bool closing_ ZV_GUARDED_BY(mu_) =
      false;  // set by the destructor: a run that starts after it ends at once
  std::optional<Context> startCtx_ ZV_GUARDED_BY(mu_);
  std::optional<util::context::CancelFunc> cancelRun_ ZV_GUARDED_BY(mu_);
  std::optional<std::string> stopReason_ ZV_GUARDED_BY(mu_);
  std::deque<Retry> retries_ ZV_GUARDED_BY(mu_);
  // Touched only by the restart that won `restarting_` (and the destructor).
  std::jthread restarter_;

  // The loop a restart started; joined by the next restart and the destructor.
  base::Mutex runner_mu_;
  std::jthread runner_ ZV_GUARDED_BY(runner_mu_);
};

// Builds the worker; nothing starts. A handler limit of 0 or less becomes 64. The user store and
// the pool are borrowed and must outlive the worker. `event_client` may be null only where no
// log server exists: bulk cancellations then always take the scan way.
std::unique_ptr<BackgroundWorker> NewBackgroundWorker(
    std::shared_ptr<redis::Client> consensus_db, users::Store& user_store, pool::Pool& pool,
    publish::Publisher publisher,
    std::shared_ptr<const elasticsearch::EventServerRestClient> event_client,
    std::shared_ptr<ActiveBulkActionMap> active_bulk_actions, int handler_limit,
    const logging::Logger& logger, BackgroundWorkerOptions options = {});

}  // namespace zolvex::backgroundworker
