/*
 * Cancels a user's messages or workflow runs in bulk, working either from pages listed by the
 * event server or from a walk over the ids held in the databases. The events ways first call
 * WaitForEventServerSync, since a listing taken too early could miss recent items, and then follow
 * a cursor until it comes back empty. Items are cancelled one at a time, and a reported
 * cancellation adds 1 to the action's counter in the user's database. Nothing is rolled back on an
 * error: items cancelled before it stay cancelled and counted.
 */
#include "service/backgroundworker/bulk_cancel.h"

#include <algorithm>

#include "base/quote.h"
#include "service/backgroundworker/cancel.h"
#include "service/logging/duration.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::backgroundworker {

using errors::EventServiceUnavailableError;
using errors::InternalServerError;

namespace {

constexpr char kBulkActionFailedPart[] = "bulkActionFailed";

// Adds 1 to the action's counter. A failure is only logged, because the item is already cancelled
// by then and a missed count must not stop the rest; the counter can therefore end below the real
// number.
void CountProcessed(const Context& ctx, database::Database& db, const std::string& user_id,
                    std::string_view mode, const std::string& action_id,
                    const logging::Logger& log) {
  base::Status st = db.IncrementBulkActionProcessed(ctx, user_id, mode, action_id, 1);
  if (!st.ok()) log.Error().Err(st.error()).Msg(kLogProgressFailed);
}

}  // namespace

// User "u1", mode "workflow" and action "a1" give "zolvex:users:u1:bulkActionFailed:workflow:a1".
// The reader below builds its key here too, so the layout must stay the same for records already
// stored.
std::string BulkActionFailedKey(std::string_view user_id, std::string_view mode,
                                std::string_view action_id) {
  std::string key = "zolvex:users:";
  key.append(user_id).append(":").append(kBulkActionFailedPart).append(":");
  key.append(mode).append(":").append(action_id);
  return key;
}

base::Result<std::optional<std::string>> GetBulkActionFailure(const Context& ctx,
                                                              database::Database& user_db,
                                                              std::string_view user_id,
                                                              std::string_view mode,
                                                              std::string_view action_id) {
  auto text =
      user_db.RedisClient().Do(ctx, {"GET", BulkActionFailedKey(user_id, mode, action_id)}).Text();
  if (!text.ok()) {
    // Redis answers nil for a missing key. That means no failure was recorded, so it becomes an
    // empty optional and not an error; other errors are passed on.
    if (text.error().Is(redis::Nil())) return std::optional<std::string>();
    return text.error();
  }
  return std::optional<std::string>(std::move(*text));
}

int64_t cutoffToDate(int64_t to_date, int64_t created_at) {
  // 0 stands for "no date given" and has to be handled first, or min() would return 0 as the
  // cutoff. With created_at 500, a to_date of 0 gives 500, 900 gives 500 and 300 gives 300.
  if (to_date == 0) return created_at;
  return std::min(to_date, created_at);
}

// Reads the stream's tail once, then asks the server about once a second for its latest event id
// until that id reaches the tail. Events appended after the first read do not lengthen the wait,
// so a busy stream cannot keep it going.
ErrOpt WaitForEventServerSync(const Context& ctx,
                              const elasticsearch::EventServerRestClient& event_client,
                              database::Database& user_db, const std::string& user_id,
                              std::string_view mode, std::chrono::nanoseconds timeout) {
  base::Result<std::string> tail = std::string();
  if (mode == types::kModeMessages) {
    tail = user_db.ZolvexEventsTail(ctx, user_id);
  } else if (mode == types::kModeWorkflow) {
    tail = user_db.WorkflowEventsTail(ctx, user_id);
  } else {
    return std::nullopt;
  }
  if (!tail.ok()) return InternalServerError(kErrReadTail + tail.error().ToString());
  if (tail->empty()) return std::nullopt;

  const auto deadline = util::context::Clock::now() + timeout;
  while (true) {
    elasticsearch::Outcome<std::string> latest =
        mode == types::kModeMessages ? event_client.LatestZolvexEventId(ctx, user_id)
                                     : event_client.LatestWorkflowEventId(ctx, user_id);
    if (!latest.ok()) return latest.error;
    // An empty id means the server has no event for this user to compare yet, so the loop goes on
    // waiting.
    if (!latest.value.empty()) {
      auto cmp = redisutil::CompareStreamIDs(latest.value, *tail);
      if (!cmp.ok()) return InternalServerError(kErrCompareStreamIds + cmp.error().ToString());
      // Equal ids mean the tail itself has been read; a greater one means the server is already
      // past it. Either is enough.
      if (*cmp >= 0) return std::nullopt;
    }
    // Checked after the comparison, so even a zero timeout gets one query. The wait can overrun
    // the timeout by about one sleep plus the time of a query.
    if (util::context::Clock::now() > deadline) {
      return EventServiceUnavailableError(
          "event server did not catch up with the event stream in " +
          logging::FormatDuration(timeout) + ": latestEventId " + base::Quote(latest.value) +
          ", tail " + base::Quote(*tail));
    }
    // SleepFor returns false when the context ends during the pause, which stops the wait before
    // the deadline.
    if (!ctx.SleepFor(std::chrono::seconds(1))) {
      std::string why = ctx.Err() ? ctx.Err()->ToString() : "context canceled";
      return InternalServerError(kErrContextWhileWaiting + why);
    }
  }
}

// The filter is used twice: by the server to choose the ids, and again by CancelSingleMessage on
// each message. Messages that are listed but not cancelled, for instance because they are gone by
// now, are passed over without being counted.
ErrOpt cancelAllMessagesViaEvents(const Context& ctx, pool::Pool& pool,
                                  const elasticsearch::EventServerRestClient& event_client,
                                  const proto::User& user, database::Database& user_db,
                                  const std::string& action_id, const types::CancelFilter& filter,
                                  const logging::Logger& log, const std::string& caller_ip,
                                  std::chrono::nanoseconds sync_timeout) {
  if (ErrOpt err = WaitForEventServerSync(ctx, event_client, user_db, user.id(),
                                          types::kModeMessages, sync_timeout)) {
    return err;
  }
  std::string cursor;
  // An empty cursor both asks for the first page and marks the last one, so the test has to come
  // after the fetch. A page without ids but with a cursor does not end the loop.
  do {
    auto page = event_client.InProgressMessages(ctx, user.id(), cursor, filter);
    if (!page.ok()) return page.error;
    for (const std::string& id : page.value.ids) {
      CancelSingleMessageResult r =
          CancelSingleMessage(ctx, pool, user_db, user, id, filter, true, log, caller_ip, false);
      if (r.Err) return r.Err;
      if (r.Cancelled)
        CountProcessed(ctx, user_db, user.id(), types::kModeMessages, action_id, log);
    }
    cursor = page.value.cursor;
  } while (!cursor.empty());
  return std::nullopt;
}

// Needs no event server: it visits the pool's databases in turn and applies the filter to each
// message found there. The first database whose walk reports an error ends the whole scan, so
// later databases are then not visited.
ErrOpt cancelAllMessagesViaScan(const Context& ctx, pool::Pool& pool, const proto::User& user,
                                database::Database& user_db, const std::string& action_id,
                                const types::CancelFilter& filter, const logging::Logger& log,
                                const std::string& caller_ip) {
  for (const auto& [id, db] : pool.ListDatabases()) {
    // The lambda captures this reference because a structured binding such as db cannot be
    // captured in standard C++ before C++20.
    database::Database& here = *db;
    base::Status st = here.ForEachMessageId(
        ctx, user.id(),
        [&](const std::string& message_id) -> base::Status {
          // The message is cancelled in the database being walked, while user_db, which may be a
          // different one, is passed along and also holds the progress counter.
          database::CancelResult r = here.CancelMessage(ctx, user.id(), message_id, user_db, true,
                                                        log, false, filter, caller_ip);
          if (!r.Err.ok()) return r.Err;
          if (r.Cancelled) {
            CountProcessed(ctx, user_db, user.id(), types::kModeMessages, action_id, log);
          }
          return base::Ok();
        },
        log);
    if (!st.ok()) return InternalServerError(st.error().ToString());
  }
  return std::nullopt;
}

ErrOpt cancelAllWorkflowRunsViaEvents(const Context& ctx, pool::Pool& pool,
                                      publish::Publisher& publisher,
                                      const elasticsearch::EventServerRestClient& event_client,
                                      const publish::UserPtr& user, database::Database& user_db,
                                      const std::string& action_id,
                                      const types::CancelFilter& filter, const logging::Logger& log,
                                      const std::string& caller_ip,
                                      std::chrono::nanoseconds sync_timeout) {
  if (ErrOpt err = WaitForEventServerSync(ctx, event_client, user_db, user->id(),
                                          types::kModeWorkflow, sync_timeout)) {
    return err;
  }
  // The server has already applied the caller's filter to the listing, so the runs are cancelled
  // with an empty one that adds no further condition. The scan way has no such listing and passes
  // the real filter.
  const types::CancelFilter everything;
  std::string cursor;
  do {
    auto page = event_client.InProgressWorkflowRuns(ctx, user->id(), cursor, filter);
    if (!page.ok()) return page.error;
    for (const std::string& id : page.value.ids) {
      // The 0 turns off the check of the run's creation time, as the listing gives only ids.
      auto [cancelled, err] = CancelSingleWorkflowRun(ctx, pool, publisher, user_db, user, id, 0,
                                                      log, everything, caller_ip);
      if (err) return err;
      if (cancelled) {
        CountProcessed(ctx, user_db, user->id(), types::kModeWorkflow, action_id, log);
      }
    }
    cursor = page.value.cursor;
  } while (!cursor.empty());
  return std::nullopt;
}

// Walks only user_db, where the user's run records are kept, unlike the message scan over the
// whole pool. CancelSingleWorkflowRun reads each run and tests it against the filter.
ErrOpt cancelAllWorkflowRunsViaScan(const Context& ctx, pool::Pool& pool,
                                    publish::Publisher& publisher, const publish::UserPtr& user,
                                    database::Database& user_db, const std::string& action_id,
                                    const types::CancelFilter& filter, const logging::Logger& log,
                                    const std::string& caller_ip) {
  ErrOpt cancel_err;
  base::Status st = user_db.ForEachWorkflowRunId(
      ctx, user->id(),
      [&](const std::string& run_id) -> base::Status {
        auto [cancelled, err] = CancelSingleWorkflowRun(ctx, pool, publisher, user_db, user, run_id,
                                                        0, log, filter, caller_ip);
        if (err) {
          // Kept outside the lambda so that the error is still returned at the end if the walk
          // itself reports success. When the walk reports the failure, its text is wrapped in an
          // InternalServerError instead.
          cancel_err = err;
          return err->AsError();
        }
        if (cancelled) {
          CountProcessed(ctx, user_db, user->id(), types::kModeWorkflow, action_id, log);
        }
        return base::Ok();
      },
      log);
  if (!st.ok()) return InternalServerError(kErrBulkCancelRuns + st.error().ToString());
  return cancel_err;
}

}  // namespace zolvex::backgroundworker
