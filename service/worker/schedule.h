// Schedule firing: a due schedule task fires its schedule once. The handler reads the schedule,
// computes the next fire time from its cron expression, publishes a message built from it to
// its URL or URL group (unless the schedule is paused or the user may not publish today),
// records the outcome in the schedule's last states and puts the schedule task back at the next
// fire time. Firings are not caught up: the next time always follows the start of this firing.
//
// A firing that cannot read its user (the user store failed) is not dropped: its task is put
// back one period later, so the schedule goes on once the store answers again.
//
// Stateless; firings of different schedules run concurrently on the worker's executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/publish/request.h"
#include "service/worker/process_context.h"

namespace zolvex::worker {

inline constexpr char kLogScheduleUserReadFailed[] = "can not schedule, error while getting user";
inline constexpr char kLogScheduleUserNotFound[] = "can not schedule, user not found";
inline constexpr char kErrScheduleNotFound[] = "schedule not found";
inline constexpr char kLogScheduleNotFetched[] =
    "can not schedule, could not fetch schedule for a minute";
inline constexpr char kLogScheduleDeleted[] = "user deleted schedule intentionally";
inline constexpr char kErrParseCron[] = "can not schedule, error while parsing cron (%s): %w";
inline constexpr char kErrCheckPaused[] = "can not schedule, error while checking paused";
inline constexpr char kErrNotFiring[] = "not firing schedule, ";
inline constexpr char kErrSuspended[] = "not firing schedule, the user is suspended";
inline constexpr char kLogQuotaCheckFailed[] =
    "can not schedule, error while checking the daily quota";
inline constexpr char kLogPutQueue[] = "unable to put queue for schedule";
inline constexpr char kErrPublishUrl[] = "failed to publish to url from schedule";
inline constexpr char kLogPublishTopic[] = "failed to publish to topic from schedule";
inline constexpr char kErrPublishEndpoint[] = "failed to publish to endpoint from schedule";
inline constexpr char kLogSaveLastSchedule[] = "error while saving last schedule to database";

// Fires one schedule task; every failure is logged and recorded.
void handleSchedule(const Context& ctx, const proto::Task& task, const ProcessContext& pc,
                    const logging::Logger& logger);

struct ScheduleFiring {
  std::vector<std::string> message_ids;
  int64_t next_ms = 0;
  int64_t last_ms = 0;  // 0 keeps the stored last time
  std::optional<base::Error> error;
  bool skip = false;  // nothing is recorded and no next task is put
};
ScheduleFiring handleScheduleWithError(const Context& ctx, const proto::Task& task,
                                       database::Database& user_db, const UserPtr& user,
                                       const std::string& schedule_id, const ProcessContext& pc,
                                       const logging::Logger& logger);

// The publish request of one firing.
publish::Request FromScheduleToRequest(const UserPtr& user, publish::HeaderMap header,
                                       const proto::Schedule& schedule,
                                       const std::string& queue_name_with_created_at);

}  // namespace zolvex::worker
