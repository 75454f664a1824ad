// Waiters and notifications in a user's message database. A waiter waits for an event id: a
// plain waiter (the wait route) turns the event into a message to its URL; a workflow waiter
// (a run's wait step) wakes its run with the event. A notification that reaches a run before
// the run waits is stored for it and consumed at the run's wait.
//
// The Try operations are scripts run atomically in the key-value server. Those that move a run
// on are compare-and-set: they apply only when the stored run record is byte for byte the raw
// record the caller read (GetWorkflowRunWithRaw) and the step list is one shorter than the new
// run's stepCount; otherwise they write nothing and answer false, and the caller reads again.
// A registered waiter of a run and a notification stored for it exclude each other, so an event
// is never both stored and waited for by the same run, and a waiter is served at most once
// however many notifiers race for it.
//
// The functions hold no state and may be called from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/proto/records.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::database {

using redisutil::Client;
using redisutil::Context;

// Stores (or replaces) a plain waiter of the event.
base::Status AddWaiter(const Context& ctx, Client& client, std::string_view user_id,
                       std::string_view waiter_id, std::string_view event_id,
                       const proto::Waiter& waiter);

base::Result<std::optional<proto::Waiter>> FetchWaiter(const Context& ctx, Client& client,
                                                       std::string_view user_id,
                                                       std::string_view waiter_id,
                                                       std::string_view event_id);

// Every waiter of the event by waiter id (each with its waiterId set to its id).
base::Result<std::map<std::string, proto::Waiter>> FetchWaiters(const Context& ctx, Client& client,
                                                                std::string_view user_id,
                                                                std::string_view event_id);

// The waiters of the event that belong to one workflow run.
base::Result<std::map<std::string, proto::Waiter>> FetchWaitersForWorkflowRun(
    const Context& ctx, Client& client, std::string_view user_id, std::string_view event_id,
    std::string_view run_id);

// True when the waiter existed.
base::Result<bool> DeleteWaiter(const Context& ctx, Client& client, std::string_view user_id,
                                std::string_view waiter_id, std::string_view event_id);

// The notifications stored for the run and event, oldest first.
base::Result<std::vector<proto::Notification>> FetchNotifications(const Context& ctx,
                                                                  Client& client,
                                                                  std::string_view user_id,
                                                                  std::string_view run_id,
                                                                  std::string_view event_id);

// Serves a plain waiter: removes it, stores the message and queues its task in one step.
// False when the waiter was already served or deleted. The user is the task's userId.
base::Result<bool> TryNotifyWaiter(const Context& ctx, Client& client,
                                   std::string_view ready_set_key, std::string_view waiter_id,
                                   std::string_view event_id, const proto::Task& task,
                                   const proto::Message& message);

// Wakes a run for its waiter: removes the waiter, appends `step`, stores `run` (which already
// counts the step), the continuation message and its task.
base::Result<bool> TryNotifyWorkflowRun(const Context& ctx, Client& client, std::string_view run_id,
                                        std::string_view event_id, std::string_view waiter_id,
                                        std::string_view ready_set_key, const proto::Task& task,
                                        const proto::Message& message,
                                        const proto::WorkflowStep& step,
                                        const proto::WorkflowRun& run,
                                        std::string_view expected_raw_run);

// Registers the run's waiter (under waiter.waiterId) with its wait step and its time-out task
// due at `timeout_ms`. Refused while a notification for the event is stored for the run.
base::Result<bool> TryAddWaiter(const Context& ctx, Client& client, std::string_view user_id,
                                std::string_view run_id, const proto::Waiter& waiter,
                                std::string_view event_id, std::string_view ready_set_key,
                                int64_t timeout_ms, const proto::WorkflowRun& run,
                                std::string_view expected_raw_run);

// Stores a notification for a run that is not waiting for the event. Refused while a waiter of
// that run waits for it (the caller notifies the waiter instead).
base::Result<bool> TryAddNotification(const Context& ctx, Client& client, std::string_view user_id,
                                      std::string_view run_id,
                                      const proto::Notification& notification,
                                      std::string_view event_id);

// Consumes the oldest stored notification, which must be `notification_id`, moving the run on
// as TryNotifyWorkflowRun does.
base::Result<bool> TryConsumeNotification(
    const Context& ctx, Client& client, std::string_view user_id, std::string_view run_id,
    std::string_view event_id, std::string_view notification_id, std::string_view ready_set_key,
    const proto::Task& task, const proto::Message& message, const proto::WorkflowStep& step,
    const proto::WorkflowRun& run, std::string_view expected_raw_run);

}  // namespace zolvex::database
