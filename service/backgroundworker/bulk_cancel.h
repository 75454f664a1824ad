// Bulk cancellation of one user's messages (mode "zolvex") or workflow runs (mode "workflow")
// that match a filter and were created no later than the request. The background worker runs
// it for each "cancel_message" task: first "via events" (the log server lists the matching
// items still in progress, once it has read the user's event stream up to its current tail),
// and, when that fails, "via scan" (every message key of the user in every pool database, or
// every run key in the user's database). Each item cancelled adds 1 to the action's processed
// counter; the worker then stamps the completion time and removes the active entry.
//
// A bulk action whose cancellation failed both ways (or whose filter does not parse) is still
// finished, so that it no longer holds back the user's deliveries, but the failure is recorded
// under "zolvex:users:<user>:bulkActionFailed:<mode>:<action>" (kept 8 days like the other
// progress keys), where GetBulkActionFailure finds it.
//
// Stateless; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/database/database.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/errors/zolvex_error.h"
#include "service/logging/logger.h"
#include "service/pool/pool.h"
#include "service/publish/publisher.h"
#include "service/types/bulk_action.h"
#include "service/util/context/context.h"

namespace zolvex::backgroundworker {

using util::context::Context;
using ErrOpt = std::optional<errors::ZolvexError>;

inline constexpr char kErrReadTail[] = "failed to read the tail of the event stream: ";
inline constexpr char kErrCompareStreamIds[] = "failed to compare stream ids: ";
inline constexpr char kErrContextWhileWaiting[] =
    "context cancelled while waiting for the event server to catch up: ";
inline constexpr char kErrBulkCancelRuns[] = "failed to bulk cancel workflow runs: ";
inline constexpr char kLogProgressFailed[] = "failed to update cancel request progress";
// How long a bulk cancellation waits for the log server to catch up; the public API waits 30 s.
inline constexpr std::chrono::seconds kEventServerSyncTimeout{60};
inline constexpr int64_t kBulkActionFailedTtlSeconds = 691200;  // 8 days

// "zolvex:users:<user>:bulkActionFailed:<mode>:<action id>": why a finished action failed.
std::string BulkActionFailedKey(std::string_view user_id, std::string_view mode,
                                std::string_view action_id);
// The recorded failure of a finished action; none when it did not fail (or was never run).
base::Result<std::optional<std::string>> GetBulkActionFailure(const Context& ctx,
                                                              database::Database& user_db,
                                                              std::string_view user_id,
                                                              std::string_view mode,
                                                              std::string_view action_id);

// Waits until the log server has read the user's stream of the mode ("zolvex" events or
// "workflow" events) up to the entry that is its newest now. An empty stream, or another mode,
// needs no wait. EventServiceUnavailableError when the log server is still behind after
// `timeout`; the log-server client's own errors come back unchanged.
ErrOpt WaitForEventServerSync(const Context& ctx,
                              const elasticsearch::EventServerRestClient& event_client,
                              database::Database& user_db, const std::string& user_id,
                              std::string_view mode, std::chrono::nanoseconds timeout);

// The "toDate" a bulk action cancels up to: its creation time when the filter has none (0),
// else the earlier of the two.
int64_t cutoffToDate(int64_t to_date, int64_t created_at);

// The four ways of cancelling, each counting into the action's processed counter. The events
// ways fail as a whole at the first error; the scan ways walk everything.
ErrOpt cancelAllMessagesViaEvents(const Context& ctx, pool::Pool& pool,
                                  const elasticsearch::EventServerRestClient& event_client,
                                  const proto::User& user, database::Database& user_db,
                                  const std::string& action_id, const types::CancelFilter& filter,
                                  const logging::Logger& log, const std::string& caller_ip,
                                  std::chrono::nanoseconds sync_timeout = kEventServerSyncTimeout);
ErrOpt cancelAllMessagesViaScan(const Context& ctx, pool::Pool& pool, const proto::User& user,
                                database::Database& user_db, const std::string& action_id,
                                const types::CancelFilter& filter, const logging::Logger& log,
                                const std::string& caller_ip);
ErrOpt cancelAllWorkflowRunsViaEvents(
    const Context& ctx, pool::Pool& pool, publish::Publisher& publisher,
    const elasticsearch::EventServerRestClient& event_client, const publish::UserPtr& user,
    database::Database& user_db, const std::string& action_id, const types::CancelFilter& filter,
    const logging::Logger& log, const std::string& caller_ip,
    std::chrono::nanoseconds sync_timeout = kEventServerSyncTimeout);
ErrOpt cancelAllWorkflowRunsViaScan(const Context& ctx, pool::Pool& pool,
                                    publish::Publisher& publisher, const publish::UserPtr& user,
                                    database::Database& user_db, const std::string& action_id,
                                    const types::CancelFilter& filter, const logging::Logger& log,
                                    const std::string& caller_ip);

}  // namespace zolvex::backgroundworker
