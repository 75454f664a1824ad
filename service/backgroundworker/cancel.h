// Cancelling single things: one message, one workflow run (its pending step messages and
// waiters, the run record, the report to the run that invoked it and its RUN_CANCELED event),
// a list of runs, and what a run's steps left behind. Used by the bulk cancellation, by the
// public API's cancel routes, by the task handler's passive cancellation and by the workflow
// failure handling.
//
// Cancelling a message copies its record to the cancelled-message record, deletes the message
// record and appends CANCELED to the user's events; the task or queue entry that still points
// at it stays, and whoever takes it later finds the cancelled record instead. Two cancellations
// of one message race safely: only the one whose deletion removed the record logs the event
// and reports cancelled. Failures come back as API error kinds (400 or 500).
//
// Stateless and lock-free: call from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/database/database.h"
#include "service/errors/zolvex_error.h"
#include "service/logging/logger.h"
#include "service/pool/pool.h"
#include "service/proto/records.h"
#include "service/publish/publisher.h"
#include "service/types/bulk_action.h"
#include "service/util/context/context.h"

namespace zolvex::backgroundworker {

using util::context::Context;
using ErrOpt = std::optional<errors::ZolvexError>;

inline constexpr char kErrInvalidMessageId[] = "invalid message id: ";
inline constexpr char kErrGetDatabase[] = "failed to get database: ";
inline constexpr char kErrCancelMessage[] = "failed to cancel message: ";
inline constexpr char kErrWorkflowNotDeleted[] = "workflow can not be deleted ";
inline constexpr char kErrInvalidWaiterIdentifier[] =
    "wait on workflow can not be deleted, because of invalid waiter identifier ";
inline constexpr char kErrWaitNotDeleted[] = "wait on workflow can not be deleted ";
inline constexpr char kLogGetDatabaseFailed[] = "failed to get database";
inline constexpr char kLogInvokeFailed[] = "failed to invoke workflow run";

struct CancelSingleMessageResult {
  // The message record existed, whether or not this call cancelled it (404 when false).
  bool Found = false;
  bool Cancelled = false;
  ErrOpt Err;
};

// Cancels the message `message_id` of `user` in the pool database its id names; the user's own
// database `user_db` records the CANCELED event. Only a message matching `filter` is
// cancelled. A message of a workflow run is left alone (found, not cancelled) with
// `skip_workflow_messages`, refused with `refuse_workflow_messages`. An empty `caller_ip`
// keeps the message's own caller IP in the event.
CancelSingleMessageResult CancelSingleMessage(
    const Context& ctx, pool::Pool& pool, database::Database& user_db, const proto::User& user,
    const std::string& message_id, const types::CancelFilter& filter, bool skip_workflow_messages,
    const logging::Logger& log, const std::string& caller_ip, bool refuse_workflow_messages);

// Cancels the run `run_id` when it exists, has steps, matches `filter` and (for an
// `expected_created_at` other than 0) was created then: its step messages and waiters, the
// run itself (only the run that was read: one replaced meanwhile stays), the cancelled result
// for the run that invoked it, and RUN_CANCELED. (cancelled, error).
std::pair<bool, ErrOpt> CancelSingleWorkflowRun(
    const Context& ctx, pool::Pool& pool, publish::Publisher& publisher,
    database::Database& user_db, const publish::UserPtr& user, const std::string& run_id,
    int64_t expected_created_at, const logging::Logger& log, const types::CancelFilter& filter,
    const std::string& caller_ip);

// CancelSingleWorkflowRun over the ids in order, any creation time, no filter. The first error
// ends the walk and comes with a count of 0; otherwise the number cancelled.
std::pair<int64_t, ErrOpt> CancelWorkflowRuns(const Context& ctx, pool::Pool& pool,
                                              publish::Publisher& publisher,
                                              database::Database& user_db,
                                              const publish::UserPtr& user,
                                              const std::vector<std::string>& run_ids,
                                              const logging::Logger& log,
                                              const std::string& caller_ip);

// Deletes the waiters of the run's wait steps and cancels its other step messages, but the one
// named `spare_message_id` (steps without a message id are spared when it is empty). A step
// message whose database is not in the pool is logged and skipped. Stops at the first failure;
// what was done before stays done.
ErrOpt CancelStepMessages(const Context& ctx, pool::Pool& pool, const proto::WorkflowRun& run,
                          database::Database& user_db, const std::string& user_id,
                          const std::string& spare_message_id, const logging::Logger& log,
                          const std::string& caller_ip);

}  // namespace zolvex::backgroundworker
