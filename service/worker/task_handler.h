// The task handler: carries one due message task through one delivery attempt and settles its
// outcome (delivered, retried later, failed into the DLQ, cancelled or dropped), publishing the
// attempt's callback and logging the life-cycle events in the user's own database.
//
// handleTask answers with a reason. A non-empty reason means the message is finished and its
// record is to be deleted once the task is acknowledged; an empty reason means the task is
// acknowledged and the message kept (a retry task was stored, the message could not be read, the
// context ended, or the user could not be read and the task was put back for later).
//
// Partition workers call handleTask for every due delivery task; ordered-queue consumers call it
// for every queue entry and every callback of a queue message, and then removeMessage for a
// non-empty reason. A queue message's retry waits inside the call (the consumer stays blocked)
// and runs the next attempt itself.
//
// Stateless: any number of threads may call these functions at once, each with its own copy of
// the ProcessContext.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/types/callback.h"
#include "service/worker/process_context.h"

namespace zolvex::worker {

class EventGroup;

// The reasons of handleTask.
inline constexpr char kReasonSuccess[] = "successful delivery";
inline constexpr char kReasonFailed[] = "failed delivery";
inline constexpr char kReasonCancel[] = "message cancel";
inline constexpr char kReasonUserNotFound[] = "user not found";

// How long the recording of a delivered message (its events, callback and acknowledgement) may
// take once it runs on a context of its own.
inline constexpr std::chrono::seconds kSettleTimeout{30};

// One attempt of `task`. `ctx` is the owner's cancellation context: when it ends the attempt
// stops where it is and answers "" with nothing further stored, except once the endpoint has
// answered 2xx: the message is then delivered, and its outcome is settled on a context of its
// own (SettleContext) so that the caller's acknowledgement deletes it and nobody delivers it
// again.
std::string handleTask(const Context& ctx, const proto::Task& task, const ProcessContext& pc,
                       const logging::Logger& logger);
// The same for an ordered-queue consumer, whose requests (those of its retries in place
// included) go out under `request_ctx`: once `ctx` ends no new request is sent and every wait
// ends, but a request already out is answered and settled unless `request_ctx` ends too.
// REQUIRES: `request_ctx` outlives the call.
std::string handleTask(const Context& ctx, const Context& request_ctx, const proto::Task& task,
                       const ProcessContext& pc, const logging::Logger& logger);

// The same attempt without a thread held while its request is in flight: `done` gets the
// reason, and `task` back, once the outcome is settled, on the calling thread when the attempt
// ends before a request is sent, else on a thread of the shared pool. Ordered-queue consumers,
// whose retries wait inside the call, use handleTask. `record` is the message record the poll
// read as it took the task, if any (empty: read it now). When the user's database uses
// `ack_client` (the partition's store), a DELIVERED entry is not written by the attempt but
// handed to `done`, to go out with the acknowledgement. With `active_events`, the ACTIVE entry
// goes out through it, together with those of other attempts (REQUIRES: it outlives the call).
// REQUIRES: `pc` lives until `done` has been called and let go (the attempt reads it until
// then; `done` may own it). `done` is the last of what the attempt holds to be let go.
using TaskDone = std::function<void(
    std::string reason, std::optional<events::EventLogger::Prepared> delivered, proto::Task task)>;
void handleTaskAsync(const Context& ctx, proto::Task task, const ProcessContext& pc,
                     const logging::Logger& logger, TaskDone done, std::string record = {},
                     redisutil::Client* ack_client = nullptr, EventGroup* active_events = nullptr);

// A context for recording the outcome of a handled task: not cancelled with the owner's
// context, ended after kSettleTimeout, and carrying the user id for the read tracker.
Context SettleContext(const std::string& user_id);
// Deletes a finished message and its cancelled-message marker from the ProcessContext's
// database; failures are logged only.
void removeMessage(const Context& ctx, const std::string& user_id, const std::string& message_id,
                   const std::string& reason, const ProcessContext& pc,
                   const logging::Logger& logger);

// The user, as the user store answers.
struct UserLookup {
  UserPtr user;         // null when absent or when the read failed
  bool failed = false;  // the store could not be read: the user may well exist
};
// Reads the user; a store failure is logged ("Unexpected err while getting the user") and
// reported as `failed`, so callers can keep their work for later instead of taking the user for
// gone. A user whose record is inactive counts as absent.
UserLookup getUser(const Context& ctx, const std::string& user_id, const ProcessContext& pc,
                   const logging::Logger& logger);
// The user's own pool database, or null (logged "Unexpected error while getting the database
// of the user").
std::shared_ptr<database::Database> getUserDatabase(const Context& ctx, const proto::User& user,
                                                    const ProcessContext& pc,
                                                    const logging::Logger& logger);

// Delivers the callback (or failure callback) of an ordered-queue message at once, inside the
// consumer that delivers the message, before the queue's next entry: the callback becomes a
// stored message of its own (REQUESTED, CREATED) and goes through handleTask right away, never
// through the stream or a partition. The task handler's callback steps call it for messages
// with a queue; it lives with them (callbacks.cc).
base::Status deliverCallbackForQueue(const Context& ctx, const std::string& callback_url,
                                     const types::CallbackMessage& callback_message,
                                     const proto::HeaderMap& callback_header,
                                     const deliveryContext& dc, const logging::Logger& logger);

}  // namespace zolvex::worker
