/*
 * Stores waiters as fields of one hash per user and event, and notifications as a list per user,
 * run and event. Functions that need one command send it directly and turn a nil reply into an
 * empty answer. The Try functions first encode their records to bytes, then pass keys and
 * arguments by position to a Lua script, and read its reply through applied. Because encoding
 * comes first, a record that can't be encoded leaves the database untouched. Key and argument
 * positions form a contract with the scripts, so a change to either side must be made in both.
 */
#include "service/database/waiters.h"

#include <utility>

#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/notification.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/util/lua/waiter_scripts.h"
#include "service/util/lua/workflow_scripts.h"

namespace zolvex::database {
namespace {

// Only the answer 1 means the script applied its writes.
base::Result<bool> applied(const redis::Cmd& cmd) {
  // A failed command or script is an error, kept apart from a refusal, which is a successful
  // result holding false. Callers may read again after a refusal without mistaking an outage for a
  // lost race.
  if (auto err = cmd.Err()) return *err;
  const redis::Reply& r = cmd.Value();
  return r.type == redis::Reply::Type::kInteger && r.integer == 1;
}

// The prefix names the record that failed, which matters because one Try call may encode four of
// them.
base::Result<std::string> marshal(const google::protobuf::Message& m, std::string_view what) {
  auto bytes = proto::Marshal(m);
  if (!bytes.ok()) return bytes.error().Wrap(std::string(what));
  return bytes;
}

// TryConsumeNotification encodes through the same texts, so an error that says "for notify" can
// also come from consuming a stored notification.
constexpr std::string_view kMarshalTask = "failed to marshal task for notify";
constexpr std::string_view kMarshalMessage = "failed to marshal message for notify";
constexpr std::string_view kMarshalStep = "failed to marshal step for notify";
constexpr std::string_view kMarshalRun = "failed to marshal message for workflow run";
constexpr std::string_view kMarshalWaiter = "failed to marshal waiter";
constexpr std::string_view kParseWaiter = "failed to parse retrieved waiter";

// The encodings a script that moves a run on takes, in the order their failures are reported.
struct RunChange {
  // Each string is moved into the script's arguments after encoding, so a RunChange serves for one
  // call.
  std::string task, message, step, run;
};

base::Result<RunChange> encodeRunChange(const proto::Task& task, const proto::Message& message,
                                        const proto::WorkflowStep& step,
                                        const proto::WorkflowRun& run) {
  RunChange c;
  // The first record that fails ends the function with its own error, and the later ones aren't
  // encoded.
  ZV_ASSIGN_OR_RETURN(c.task, marshal(task, kMarshalTask));
  ZV_ASSIGN_OR_RETURN(c.message, marshal(message, kMarshalMessage));
  ZV_ASSIGN_OR_RETURN(c.step, marshal(step, kMarshalStep));
  ZV_ASSIGN_OR_RETURN(c.run, marshal(run, kMarshalRun));
  return c;
}

// Reads the whole hash of the event and filters by run on this side. A null run_id means no
// filter. The cost follows the number of waiters of the event, even when just one run is asked
// for.
base::Result<std::map<std::string, proto::Waiter>> fetchWaiters(const Context& ctx, Client& client,
                                                                std::string_view user_id,
                                                                std::string_view event_id,
                                                                const std::string* run_id) {
  // The reply is a flat list in which each field name is followed by its value.
  auto all = client.Do(ctx, {"HGETALL", ns::WaitersKey(user_id, event_id)}).Texts();
  std::map<std::string, proto::Waiter> out;
  if (!all.ok()) {
    if (all.error().Is(redis::Nil())) return out;
    return all.error().Wrap("failed to fetch the waiters of the event");
  }
  // Steps over pairs: for the reply w1, bytes, w2, bytes, i takes the values 0 and 2. Testing i +
  // 1 keeps the value's index in range and also covers an empty reply.
  for (size_t i = 0; i + 1 < all->size(); i += 2) {
    proto::Waiter w;
    // Decoding comes before the run filter, since the run id is inside the record. An undecodable
    // waiter of another run therefore fails a read for this run too.
    if (auto st = proto::Unmarshal((*all)[i + 1], &w); !st.ok()) {
      return st.error().Wrap(std::string(kParseWaiter));
    }
    if (run_id != nullptr && w.workflowrunid() != *run_id) continue;
    // The field name is the id that counts. AddWaiter stores the record as it was given, so the id
    // inside it may be unset.
    w.set_waiterid((*all)[i]);
    out.emplace((*all)[i], std::move(w));
  }
  return out;
}

}  // namespace

base::Status AddWaiter(const Context& ctx, Client& client, std::string_view user_id,
                       std::string_view waiter_id, std::string_view event_id,
                       const proto::Waiter& waiter) {
  ZV_ASSIGN_OR_RETURN(std::string bytes, marshal(waiter, kMarshalWaiter));
  auto cmd = client.Do(
      ctx, {"HSET", ns::WaitersKey(user_id, event_id), std::string(waiter_id), std::move(bytes)});
  // HSET answers how many fields were new, and that number isn't looked at, so adding and
  // replacing both end in Ok.
  if (auto err = cmd.Err()) return err->Wrap("failed to add the waiter");
  return base::Ok();
}

// There are three outcomes: an error, a result with an empty optional when there is no such
// waiter, and the waiter itself. Its waiterid is whatever was stored; unlike FetchWaiters, this
// doesn't fill it in.
base::Result<std::optional<proto::Waiter>> FetchWaiter(const Context& ctx, Client& client,
                                                       std::string_view user_id,
                                                       std::string_view waiter_id,
                                                       std::string_view event_id) {
  auto bytes =
      client.Do(ctx, {"HGET", ns::WaitersKey(user_id, event_id), std::string(waiter_id)}).Text();
  if (!bytes.ok()) {
    // HGET answers nil both when the hash is missing and when it lacks this field.
    if (bytes.error().Is(redis::Nil())) return std::optional<proto::Waiter>();
    return bytes.error().Wrap("failed to fetch the waiter");
  }
  proto::Waiter w;
  if (auto st = proto::Unmarshal(*bytes, &w); !st.ok()) {
    return st.error().Wrap(std::string(kParseWaiter));
  }
  return std::optional<proto::Waiter>(std::move(w));
}

base::Result<std::map<std::string, proto::Waiter>> FetchWaiters(const Context& ctx, Client& client,
                                                                std::string_view user_id,
                                                                std::string_view event_id) {
  return fetchWaiters(ctx, client, user_id, event_id, nullptr);
}

base::Result<std::map<std::string, proto::Waiter>> FetchWaitersForWorkflowRun(
    const Context& ctx, Client& client, std::string_view user_id, std::string_view event_id,
    std::string_view run_id) {
  // The helper takes a pointer to a string, so the view is copied into a local that lives through
  // the call.
  const std::string run(run_id);
  return fetchWaiters(ctx, client, user_id, event_id, &run);
}

base::Result<bool> DeleteWaiter(const Context& ctx, Client& client, std::string_view user_id,
                                std::string_view waiter_id, std::string_view event_id) {
  auto n =
      client.Do(ctx, {"HDEL", ns::WaitersKey(user_id, event_id), std::string(waiter_id)}).Int();
  if (!n.ok()) return n.error().Wrap("failed to delete the waiter");
  // HDEL counts the removed fields. With one field named, the count is 1 when this call removed
  // the waiter and 0 when it was already gone.
  return *n == 1;
}

base::Result<std::vector<proto::Notification>> FetchNotifications(const Context& ctx,
                                                                  Client& client,
                                                                  std::string_view user_id,
                                                                  std::string_view run_id,
                                                                  std::string_view event_id) {
  // The range 0 to -1 covers the whole list and keeps its order.
  auto items =
      client.Do(ctx, {"LRANGE", ns::NotificationsKey(user_id, run_id, event_id), "0", "-1"})
          .Texts();
  std::vector<proto::Notification> out;
  if (!items.ok()) {
    if (items.error().Is(redis::Nil())) return out;
    return items.error().Wrap("failed to fetch the notifications of the workflow run");
  }
  // Sized up front so that each item is decoded straight into its place. One undecodable item
  // fails the whole read.
  out.resize(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    if (auto st = proto::Unmarshal((*items)[i], &out[i]); !st.ok()) {
      return st.error().Wrap("failed to parse retrieved notification");
    }
  }
  return out;
}

base::Result<bool> TryNotifyWaiter(const Context& ctx, Client& client,
                                   std::string_view ready_set_key, std::string_view waiter_id,
                                   std::string_view event_id, const proto::Task& task,
                                   const proto::Message& message) {
  ZV_ASSIGN_OR_RETURN(std::string t, marshal(task, kMarshalTask));
  ZV_ASSIGN_OR_RETURN(std::string m, marshal(message, kMarshalMessage));
  // All user keys derive from the task, so its userid must be set, and must be the user the waiter
  // was stored under.
  const std::string& user = task.userid();
  // The due time travels beside the encoded task because it becomes the task's score in the ready
  // set: notbefore 7 gives score 7.
  return applied(lua::TryNotifyWaiterScript().Run(
      ctx, client,
      {ns::WaitersKey(user, event_id), std::string(ready_set_key),
       ns::MessageKey(user, message.messageid())},
      {std::string(waiter_id), std::move(t), std::to_string(task.notbefore()), std::move(m)}));
}

base::Result<bool> TryNotifyWorkflowRun(const Context& ctx, Client& client, std::string_view run_id,
                                        std::string_view event_id, std::string_view waiter_id,
                                        std::string_view ready_set_key, const proto::Task& task,
                                        const proto::Message& message,
                                        const proto::WorkflowStep& step,
                                        const proto::WorkflowRun& run,
                                        std::string_view expected_raw_run) {
  ZV_ASSIGN_OR_RETURN(RunChange c, encodeRunChange(task, message, step, run));
  const std::string& user = task.userid();
  // The step count sent is the one after the change. With two steps in the list, the run must say
  // 3, or the script refuses.
  return applied(lua::TryNotifyWorkflowRunScript().Run(
      ctx, client,
      {ns::WaitersKey(user, event_id), std::string(ready_set_key),
       ns::MessageKey(user, message.messageid()), ns::StepListKey(user, run_id),
       ns::WorkflowRunKey(user, run_id)},
      {std::string(waiter_id), std::move(c.task), std::to_string(task.notbefore()),
       std::move(c.message), std::move(c.step), std::move(c.run), std::to_string(run.stepcount()),
       std::string(expected_raw_run)}));
}

base::Result<bool> TryAddWaiter(const Context& ctx, Client& client, std::string_view user_id,
                                std::string_view run_id, const proto::Waiter& waiter,
                                std::string_view event_id, std::string_view ready_set_key,
                                int64_t timeout_ms, const proto::WorkflowRun& run,
                                std::string_view expected_raw_run) {
  // Whoever cancels the run finds the waiter through this step.
  proto::WorkflowStep wait_step;
  // For waiter w, event e and user u the body is {"waiterId":"w","eventId":"e","userId":"u"},
  // enough to find the waiter's hash and its field.
  wait_step.set_body(types::ToJson(
      types::WaiterIdentifier{waiter.waiterid(), std::string(event_id), std::string(user_id)}));
  wait_step.set_calltype(types::kCallTypeWait);
  ZV_ASSIGN_OR_RETURN(std::string step_bytes, proto::Marshal(wait_step));

  // A due task with a waiter id is the waiter's time-out.
  proto::Task timeout;
  timeout.set_waiterid(waiter.waiterid());
  timeout.set_eventid(std::string(event_id));
  timeout.set_userid(std::string(user_id));
  // Despite its name, timeout_ms is used as a point in time and not a duration: it is the task's
  // due time and, below, its score.
  timeout.set_notbefore(timeout_ms);
  ZV_ASSIGN_OR_RETURN(std::string task_bytes, proto::Marshal(timeout));

  ZV_ASSIGN_OR_RETURN(std::string waiter_bytes, marshal(waiter, kMarshalWaiter));
  ZV_ASSIGN_OR_RETURN(std::string run_bytes, marshal(run, kMarshalRun));
  // The notifications key is passed because a notification already stored for this run and event
  // must refuse the waiter.
  return applied(lua::TryAddWaiterScript().Run(
      ctx, client,
      {ns::WaitersKey(user_id, event_id), std::string(ready_set_key),
       ns::NotificationsKey(user_id, run_id, event_id), ns::StepListKey(user_id, run_id),
       ns::WorkflowRunKey(user_id, run_id)},
      {waiter.waiterid(), std::move(waiter_bytes), std::move(task_bytes),
       std::to_string(timeout_ms), std::move(step_bytes), std::to_string(run.stepcount()),
       std::move(run_bytes), std::string(expected_raw_run)}));
}

base::Result<bool> TryAddNotification(const Context& ctx, Client& client, std::string_view user_id,
                                      std::string_view run_id,
                                      const proto::Notification& notification,
                                      std::string_view event_id) {
  ZV_ASSIGN_OR_RETURN(std::string bytes, marshal(notification, "failed to marshal notification"));
  // The run id goes along as an argument as well, since the hash holds waiters of every run for
  // this event and only one of this run may refuse. The run record isn't among the keys, so
  // neither its existence nor its state is checked.
  return applied(lua::TryAddNotificationScript().Run(
      ctx, client,
      {ns::WaitersKey(user_id, event_id), ns::NotificationsKey(user_id, run_id, event_id)},
      {std::move(bytes), std::string(run_id)}));
}

base::Result<bool> TryConsumeNotification(
    const Context& ctx, Client& client, std::string_view user_id, std::string_view run_id,
    std::string_view event_id, std::string_view notification_id, std::string_view ready_set_key,
    const proto::Task& task, const proto::Message& message, const proto::WorkflowStep& step,
    const proto::WorkflowRun& run, std::string_view expected_raw_run) {
  ZV_ASSIGN_OR_RETURN(RunChange c, encodeRunChange(task, message, step, run));
  // The order of keys and arguments differs from TryNotifyWorkflowRun: the ready set comes first
  // and there is no waiters key. The notification id is sent so that the script can compare it
  // with the head of the list.
  return applied(lua::TryConsumeNotificationScript().Run(
      ctx, client,
      {std::string(ready_set_key), ns::MessageKey(user_id, message.messageid()),
       ns::StepListKey(user_id, run_id), ns::WorkflowRunKey(user_id, run_id),
       ns::NotificationsKey(user_id, run_id, event_id)},
      {std::move(c.task), std::to_string(task.notbefore()), std::move(c.message), std::move(c.step),
       std::move(c.run), std::string(notification_id), std::to_string(run.stepcount()),
       std::string(expected_raw_run)}));
}

}  // namespace zolvex::database
