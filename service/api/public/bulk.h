// Cancellation shared by the message, workflow-run and workflow-DLQ routes: one message by id,
// and many messages or runs by filter through a bulk action worked off by the background
// worker. Internal to service/api/public.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/api/public/handlers.h"
#include "service/pool/pool.h"
#include "service/types/bulk_action.h"

namespace zolvex::api::publicapi {

// What cancelling one message did: whether it was there, whether this call removed it.
struct CancelOutcome {
  bool Found = false;
  bool Cancelled = false;
  MaybeError Err;
};

// Cancels one message of the user in the database its id names; CANCELED is logged in
// `user_db`. Refusals: 400 "invalid message id: %s", 400 "failed to get database: %s", 500
// "failed to cancel message: %s".
CancelOutcome CancelSingleMessage(const Context& ctx, pool::Pool& pool, database::Database& user_db,
                                  const proto::User& user, const std::string& message_id,
                                  const types::CancelFilter& filter, bool skip_workflow,
                                  bool refuse_workflow, const logging::Logger& log,
                                  const std::string& caller_ip);

// Cancels one workflow run: when it exists, has steps, was created at `created_at` (0: any) and
// matches `filter`, its step messages are cancelled, the run is deleted, its invoker is told and
// RUN_CANCELED is logged; otherwise nothing happens. (cancelled, error).
std::pair<bool, MaybeError> CancelSingleWorkflowRun(
    Public& api, const Context& ctx, database::Database& user_db, const UserPtr& user,
    const std::string& run_id, int64_t created_at, const types::CancelFilter& filter,
    const std::string& caller_ip, const logging::Logger& log);

// Cancels every in-progress item of `mode` matching `filter` through a bulk action; waits for
// it unless `async`. (total when created, action id, error).
std::tuple<int64_t, std::string, MaybeError> BulkCancel(Public& api, server::Ctx& c,
                                                        types::CancelFilter filter, bool async,
                                                        const std::string& mode);

}  // namespace zolvex::api::publicapi
