// ProcessContext: what one partition worker or one ordered-queue consumer hands to every call
// of the task handler: the stores it reads and writes, its own Deliverer, the publisher for
// callbacks and workflow steps, the DLQ, the clock and the node's view of the active bulk
// actions. deliveryContext: the record of one delivery attempt, built by the task handler once
// the message is loaded and handed to every outcome routine.
//
// A ProcessContext is a plain value the handler only reads: any number of threads may run
// handler calls over one ProcessContext (or copies of it), and a deliveryContext refers to the
// one its attempt was started with instead of copying it (a copy per attempt was a dozen
// reference counts shared by every attempt, raised on one thread and lowered on another). The
// referenced stores are safe for concurrent use. REQUIRES: everything referenced by raw pointer
// outlives every call that uses the context, and a ProcessContext outlives the attempts started
// with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "service/backgroundworker/active_bulk_action.h"
#include "service/database/database.h"
#include "service/deliver/deliverer.h"
#include "service/events/event_logger.h"
#include "service/metrics/handler_metrics.h"
#include "service/pool/pool.h"
#include "service/proto/message.pb.h"
#include "service/proto/records.h"
#include "service/proto/task.pb.h"
#include "service/publish/publisher.h"
#include "service/users/store.h"
#include "service/validation/url_validator.h"

namespace zolvex::dlq {
class Dlq;
}  // namespace zolvex::dlq

namespace zolvex::worker {

using util::context::Context;
using UserPtr = std::shared_ptr<const proto::User>;
using Clock = std::function<std::chrono::system_clock::time_point()>;
// The node's replicated copy of the active bulk actions: one hash per (user, mode, kind), each
// field an action's deduplication id.
using ActiveBulkActionsMap = backgroundworker::ActiveBulkActionMap;

struct ProcessContext {
  users::Store* UserStore = nullptr;
  // The database of the owner's partition or queue: messages are read, updated, re-queued and
  // removed here.
  std::shared_ptr<database::Database> Database;
  pool::Pool* Pool = nullptr;
  // The owner's own outgoing HTTP client.
  std::shared_ptr<deliver::Deliverer> Deliverer;
  validation::URLValidator UrlValidator;
  publish::Publisher Publisher;
  // The owner's metrics record; the task handler records nothing in it. May be null.
  metrics::HandlerMetrics* Metrics = nullptr;
  // True for ordered-queue consumers: retries wait inside the consumer, message reads wait
  // longer for a message to appear.
  bool IsConsumer = false;
  std::shared_ptr<dlq::Dlq> Dlq;
  // The coordinator's clock; schedule firing takes its start time from it.
  Clock Now = [] { return std::chrono::system_clock::now(); };
  // May be null: no passive cancellation check then.
  ActiveBulkActionsMap* ActiveBulkActions = nullptr;
};

// One delivery attempt. The outcome routines set the response fields, the duration and (for
// queue messages) the retry count of `message` in place before they log it.
struct deliveryContext {
  // Built in place, the message moved in once.
  deliveryContext(const ProcessContext& process, proto::Message&& read_message,
                  const UserPtr& read_user, const proto::Task& read_task,
                  std::shared_ptr<database::Database> user_database,
                  std::optional<proto::WorkflowRun>&& read_run)
      : pc(process),
        message(std::move(read_message)),
        user(read_user),
        task(read_task),
        userDatabase(std::move(user_database)),
        run(std::move(read_run)) {}
  deliveryContext(const deliveryContext&) = delete;
  deliveryContext& operator=(const deliveryContext&) = delete;

  const ProcessContext& pc;
  proto::Message message;
  UserPtr user;
  // The attempt's task, which outlives the context (the caller's, or the asynchronous
  // attempt's own state): a copy was an allocation per string of the task for every attempt.
  const proto::Task& task;
  // The user's own database: every event of the attempt goes to its EventLogger, schedule
  // states are updated there, workflow runs are read and deleted through its client.
  std::shared_ptr<database::Database> userDatabase;
  // The workflow run of a workflow message, as the message read returned it.
  std::optional<proto::WorkflowRun> run;
  // Set when the user's database is the partition's own store: the DELIVERED entry is then
  // prepared in `delivered` and goes out in the acknowledgement's exchange instead of one of its
  // own.
  redisutil::Client* ackClient = nullptr;
  std::optional<events::EventLogger::Prepared> delivered;
  // An ACTIVE entry prepared but not sent yet: an attempt whose request goes out first sends it
  // while the request is in flight. Every later event of the attempt goes out after it
  // (SendPendingActive).
  std::optional<events::EventLogger::Prepared> active;
  // Set for an ordered-queue consumer's attempt: the request goes out under it instead of the
  // attempt's context (see handleTask).
  const Context* requestCtx = nullptr;
};

// Sends the attempt's pending ACTIVE entry, if any, once.
void SendPendingActive(const Context& ctx, deliveryContext& dc, const logging::Logger& logger);

}  // namespace zolvex::worker
