/*
 * Stores, reads and cancels message records, assembles what a due task has to deliver, and can
 * make a waiting task due at once. Cancelling copies the record under a marker key before deleting
 * it, and the delivery read looks for the record first and the marker second; together these
 * orders tell a cancelled message from one that is not written yet. For a workflow message the run
 * comes from the user's database and its steps become the body. The retry search goes through the
 * ready sets of the partitions and replaces the task it finds with a copy that carries the present
 * time.
 */
#include <chrono>

#include "service/database/database.h"
#include "service/database/workflow_runs.h"
#include "service/events/event_logger.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/lua/message_scripts.h"
#include "service/util/redisutil/scan.h"
#include "service/util/until_success.h"

namespace zolvex::database {

namespace {

constexpr char kMarshalMessageFailed[] = "failed to marshal message";
constexpr char kWriteMessageFailed[] = "failed to write the message to redis";
constexpr char kRemoveMessageFailed[] = "failed to remove the message from redis ";
constexpr char kRetrieveMessageFailed[] = "failed to retrieve message from redis";
constexpr char kParseMessageFailed[] = "failed to parse retrieved message from redis";
constexpr char kWorkflowMessageCancel[] = "individual message of a workflow cannot be cancelled";
constexpr char kGetMessageRetry[] =
    "Unexpected error while getting the message. It will retry to get message";
constexpr char kMarshalTaskPrefixFailed[] = "failed to marshal task prefix";
constexpr char kCopyRetryTaskFailed[] = "failed to copy retry task";
constexpr char kMarshalRetryTaskFailed[] = "failed to marshal retry task";

// Redis takes COUNT as a hint for the work of one scan step, not as a limit on what a page holds.
constexpr int64_t kMessageScanCount = 200;
constexpr int64_t kRetryNowScanCount = 100;

int64_t NowMillis() { return types::NowMillis(); }

// Walks the string keys that begin with `prefix` and hands fn what follows it. SCAN promises
// neither an order nor freedom from repeats, and keys written during the walk may be missed, so fn
// must not depend on these.
base::Status ForEachKeySuffix(const Context& ctx, Client& client, const std::string& prefix,
                              const Database::IdFunc& fn, const logging::Logger& logger) {
  // A user id may contain pattern characters. Unescaped, the prefix of a user "a*" would also
  // match the keys of "ab".
  return redisutil::ScanBatch(
      ctx, client, redisutil::EscapeScanPattern(prefix), "string", kMessageScanCount,
      [&](const std::vector<std::string>& page) -> base::Status {
        for (const std::string& key : page) {
          // The first error of fn ends the whole walk; the keys after it are not visited.
          ZV_RETURN_IF_ERROR(fn(key.substr(prefix.size())));
        }
        return base::Ok();
      },
      logger);
}

}  // namespace

// Built once at the first call, also when several threads make it together, and valid until the
// process ends. The same holds for the three errors below.
const base::Error& ErrMessageNotFound() {
  static const base::Error e("message not found");
  return e;
}
const base::Error& ErrWorkflowMetadataNotFound() {
  static const base::Error e("workflow metadata not found");
  return e;
}
const base::Error& ErrStepListNotFound() {
  static const base::Error e("step list not found");
  return e;
}
const base::Error& ErrWorkflowCreatedAtMismatch() {
  static const base::Error e("workflow created at does not match");
  return e;
}

// ---- storing and reading ----

base::Status Database::PutMessage(const Context& ctx, std::string_view user_id,
                                  const proto::Message& m) {
  auto b = proto::Marshal(m);
  if (!b.ok()) return b.error().Wrap(kMarshalMessageFailed);
  // A plain SET replaces an earlier record and leaves the key without an expiry, so the record
  // stays until it is deleted.
  redis::Cmd c = Client_->Do(ctx, {"SET", ns::MessageKey(user_id, m.messageid()), *b});
  if (c.Err()) return c.Err()->Wrap(kWriteMessageFailed);
  return base::Ok();
}

// Hands the record and its task to the partition in one call. If the message cannot be marshalled,
// nothing is stored and the rest of the outcome keeps its defaults, so `message` has to be checked
// first.
partition::Partition::StoreOutcome Database::PutMessageAndTask(
    const Context& ctx, std::string_view user_id, const proto::Message& m, const proto::Task& task,
    const partition::Partition::Companions* with) {
  partition::Partition::StoreOutcome out;
  auto b = proto::Marshal(m);
  if (!b.ok()) {
    out.message = b.error().Wrap(kMarshalMessageFailed);
    return out;
  }
  // The task picks the partition, not the message id: a flow-control key can place it elsewhere.
  // That is why RetryMessageNow may have to search beyond the id's own partition.
  out = PartitionForTask(task).InsertWithMessage(ctx, task, ns::MessageKey(user_id, m.messageid()),
                                                 *b, with);
  if (!out.message.ok()) out.message = out.message.error().Wrap(kWriteMessageFailed);
  return out;
}

base::Status Database::UpdateMessage(const Context& ctx, std::string_view user_id,
                                     const proto::Message& m) {
  auto b = proto::Marshal(m);
  if (!b.ok()) return b.error().Wrap(kMarshalMessageFailed);
  // XX writes only over an existing key. Without it, an update that comes after a cancellation
  // would bring the deleted record back.
  redis::Cmd c = Client_->Do(ctx, {"SET", ns::MessageKey(user_id, m.messageid()), *b, "XX"});
  // A nil reply: the record is gone, and stays gone.
  if (c.Err() && !c.Err()->Is(redis::Nil())) return c.Err()->Wrap(kWriteMessageFailed);
  return base::Ok();
}

base::Result<bool> Database::RemoveMessage(const Context& ctx, std::string_view user_id,
                                           std::string_view message_id) {
  auto n = Client_->Do(ctx, {"DEL", ns::MessageKey(user_id, message_id)}).Int();
  if (!n.ok()) return n.error().Wrap(kRemoveMessageFailed);
  // Redis runs commands one after the other, so of several concurrent calls just one sees its DEL
  // count 1. CancelMessage relies on this to decide which caller cancelled the message.
  return *n == 1;
}

base::Result<bool> Database::HasMessage(const Context& ctx, std::string_view user_id,
                                        std::string_view message_id) {
  auto n = Client_->Do(ctx, {"EXISTS", ns::MessageKey(user_id, message_id)}).Int();
  if (!n.ok()) return n.error().Wrap(kRetrieveMessageFailed);
  return *n == 1;
}

// Three outcomes: a record, an empty optional when the key does not exist, and an error when the
// read or the parsing fails. Absence is kept apart from failure because the callers treat it as a
// normal answer.
base::Result<std::optional<proto::Message>> Database::GetMessage(const Context& ctx,
                                                                 std::string_view user_id,
                                                                 std::string_view message_id) {
  auto raw = Client_->Do(ctx, {"GET", ns::MessageKey(user_id, message_id)}).Text();
  if (!raw.ok()) {
    if (raw.error().Is(redis::Nil())) return std::optional<proto::Message>();
    return raw.error().Wrap(kRetrieveMessageFailed);
  }
  proto::Message m;
  base::Status st = proto::Unmarshal(*raw, &m);
  if (!st.ok()) return st.error().Wrap(kParseMessageFailed);
  return std::optional<proto::Message>(std::move(m));
}

base::Status Database::ForEachMessageId(const Context& ctx, std::string_view user_id,
                                        const IdFunc& fn, const logging::Logger& logger) {
  // With an empty id the key is just the part that the user's message keys share. It ends behind
  // the user id's separator, so a walk for "ab" does not take in "abc".
  return ForEachKeySuffix(ctx, *Client_, ns::MessageKey(user_id, ""), fn, logger);
}

base::Status Database::ForEachWorkflowRunId(const Context& ctx, std::string_view user_id,
                                            const IdFunc& fn, const logging::Logger& logger) {
  return ForEachKeySuffix(ctx, *Client_, ns::WorkflowRunKey(user_id, ""), fn, logger);
}

// ---- cancellation ----

CancelResult Database::CancelMessage(const Context& ctx, std::string_view user_id,
                                     std::string_view message_id, Database& event_db,
                                     bool skip_workflow_messages, const logging::Logger& logger,
                                     bool refuse_workflow_messages,
                                     const types::CancelFilter& filter,
                                     const std::string& caller_ip) {
  auto m = GetMessage(ctx, user_id, message_id);
  if (!m.ok()) return {false, false, m.error()};
  // No record: neither found nor cancelled, and no error.
  if (!m->has_value()) return {};
  const proto::Message& msg = **m;
  // The filter comes before the workflow checks, so a workflow message that does not match is left
  // alone without the refusal error. Below, skipping wins over refusing when both are set.
  if (!types::MatchesCancelFilter(filter, msg)) return {true, false, base::Ok()};
  if (!msg.workflowrunid().empty()) {
    if (skip_workflow_messages) return {true, false, base::Ok()};
    if (refuse_workflow_messages) return {true, false, base::Error(kWorkflowMessageCancel)};
  }
  // The marker goes first: a worker that then finds the record gone knows it was cancelled.
  base::Status st = RegisterCanceledMessage(ctx, user_id, msg);
  // Without its marker the record must stay: deleting it now would make the delivery read wait for
  // a record that never comes.
  if (!st.ok()) return {true, false, st};
  auto removed = RemoveMessage(ctx, user_id, message_id);
  if (!removed.ok()) return {false, false, removed.error()};
  // The record disappeared between the read and the DEL. This call did not remove it, so it
  // reports no cancellation and logs no event; otherwise two racing calls would log the same
  // message twice.
  if (!*removed) return {true, false, base::Ok()};
  // The event goes to event_db, which need not be the database that held the message.
  event_db.EventLogger().LogCancelled(ctx, std::string(user_id), msg, caller_ip, logger);
  return {true, true, base::Ok()};
}

// Cancels the user's messages one by one through CancelMessage and counts those it removed itself.
// The walk is no transaction: on an error, what was cancelled before stays cancelled. If the third
// of five messages fails, the result is 2 together with the error.
std::pair<int64_t, base::Status> Database::CancelAllMessages(const Context& ctx,
                                                             std::string_view user_id,
                                                             Database& event_db,
                                                             const types::CancelFilter& filter,
                                                             const std::string& caller_ip,
                                                             const logging::Logger& logger) {
  int64_t cancelled = 0;
  base::Status st = ForEachMessageId(
      ctx, user_id,
      [&](const std::string& id) -> base::Status {
        // The `true` passes over workflow messages without an error, so they neither end the walk
        // nor raise the count. With refusal instead, the first of them would stop everything.
        CancelResult r =
            CancelMessage(ctx, user_id, id, event_db, true, logger, false, filter, caller_ip);
        if (!r.Err.ok()) return r.Err;
        if (r.Cancelled) ++cancelled;
        return base::Ok();
      },
      logger);
  return {cancelled, st};
}

base::Status Database::RegisterCanceledMessage(const Context& ctx, std::string_view user_id,
                                               const proto::Message& m) {
  auto b = proto::Marshal(m);
  if (!b.ok()) return b.error().Wrap(kMarshalMessageFailed);
  // The marker holds the full record, not just a flag, so that the delivery read can still return
  // the message after its own key is gone. It has no expiry and stays until ClearCanceledRegistry
  // deletes it.
  return Client_->Do(ctx, {"SET", ns::CanceledMessageKey(user_id, m.messageid()), *b}).Status();
}

base::Result<std::optional<proto::Message>> Database::CheckCanceledRegistry(
    const Context& ctx, std::string_view user_id, std::string_view message_id) {
  auto raw = Client_->Do(ctx, {"GET", ns::CanceledMessageKey(user_id, message_id)}).Text();
  if (!raw.ok()) {
    if (raw.error().Is(redis::Nil())) return std::optional<proto::Message>();
    return raw.error();
  }
  // Empty bytes are a valid protobuf encoding of a message with no fields set. Without this check
  // an empty marker would count as a cancelled message that has no id.
  if (raw->empty()) return std::optional<proto::Message>();
  proto::Message m;
  ZV_RETURN_IF_ERROR(proto::Unmarshal(*raw, &m));
  return std::optional<proto::Message>(std::move(m));
}

base::Status Database::ClearCanceledRegistry(const Context& ctx, std::string_view user_id,
                                             std::string_view message_id) {
  return Client_->Do(ctx, {"DEL", ns::CanceledMessageKey(user_id, message_id)}).Status();
}

// ---- the delivery read ----

base::Result<std::string> Database::JsonMarshallWorkflow(
    const google::protobuf::RepeatedPtrField<proto::WorkflowStep>& steps) {
  // Writes the steps in their given order with three fields each; no steps give "[]".
  util::jsonutil::JsonWriter w;
  w.BeginArray();
  for (const proto::WorkflowStep& s : steps) {
    w.BeginObject();
    w.Key("messageId").String(s.messageid());
    // Bytes writes base64, so a body may hold arbitrary bytes: "hi<>" becomes "aGk8Pg==".
    w.Key("body").Bytes(s.body());
    w.Key("callType").String(s.calltype());
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// The attempt below speaks to UntilSuccess in two ways: a returned error means try again, while a
// MessageToDeliver ends the loop, even when its Err is set. A final failure therefore has to
// travel inside the value.
MessageToDeliver Database::GetMessageToDeliver(const Context& ctx, const proto::Task& task,
                                               Database& user_db,
                                               std::chrono::nanoseconds not_found_window,
                                               const logging::Logger& logger,
                                               std::chrono::nanoseconds workflow_window,
                                               std::string_view record) {
  // Both windows count from here, not from the moment the message is found. If the record turns up
  // after 15 s and the workflow window is 20 s, the run has 5 s left to appear.
  const auto start = std::chrono::steady_clock::now();
  // A record that is not there yet may still be on its way (the publisher writes the task and
  // the record separately); only a gap longer than its window is final.
  auto not_found = [&](const base::Error& err,
                       std::chrono::nanoseconds window) -> base::Result<MessageToDeliver> {
    // The window is tested only when a try fails, so the wait lasts at least that long. With 300
    // ms, a miss at 200 ms is tried again and the first miss after 300 ms is final.
    if (std::chrono::steady_clock::now() - start > window) {
      MessageToDeliver out;
      out.Err = err;
      return out;
    }
    return err;
  };
  auto attempt = [&]() -> base::Result<MessageToDeliver> {
    std::optional<proto::Message> m;
    if (!record.empty()) {
      proto::Message given;
      // Bytes that do not parse are no failure: m stays empty and the store is read in the same
      // try.
      if (proto::Unmarshal(record, &given).ok()) m = std::move(given);
      record = {};  // a later try reads the store
    }
    if (!m.has_value()) {
      // An error of the read itself leaves here and is retried without regard to the windows,
      // which apply only to things that were not found.
      ZV_ASSIGN_OR_RETURN(m, GetMessage(ctx, task.userid(), task.messageid()));
    }
    if (!m.has_value()) {
      // Looked up only once the record is missing. As CancelMessage writes the marker before its
      // DEL, a record it deleted has its marker by now, and the wait ends at once instead of using
      // up the window.
      ZV_ASSIGN_OR_RETURN(auto marker, CheckCanceledRegistry(ctx, task.userid(), task.messageid()));
      if (marker.has_value()) {
        MessageToDeliver out;
        out.Message = std::move(marker);
        out.Cancelled = true;
        return out;
      }
      return not_found(ErrMessageNotFound(), not_found_window);
    }
    // No steps expected: a plain message, delivered with its stored body and without a run.
    if (m->steplistlength() <= 0) {
      MessageToDeliver out;
      out.Message = std::move(m);
      return out;
    }
    // The run is read through the user's database, not this one. The last argument limits the
    // steps to the number this message was stored with, so steps added later do not change what it
    // delivers.
    ZV_ASSIGN_OR_RETURN(auto run, GetWorkflowRun(ctx, user_db.RedisClient(), task.userid(),
                                                 m->workflowrunid(), true, m->steplistlength()));
    if (!run.has_value()) return not_found(ErrWorkflowMetadataNotFound(), workflow_window);
    // The id matches but the creation time does not, so this is another run. Waiting cannot change
    // that, hence a final error without asking for the window.
    if (run->createdat() != m->workflowcreatedat()) {
      MessageToDeliver out;
      out.Err = base::Error("message=" + std::to_string(m->workflowcreatedat()) +
                                ", metadata=" + std::to_string(run->createdat()),
                            ErrWorkflowCreatedAtMismatch());
      return out;
    }
    // With two steps expected and one read, the list may still be growing, so this is tried again
    // until the window has passed.
    if (run->steps_size() != m->steplistlength()) {
      return not_found(ErrStepListNotFound(), workflow_window);
    }
    ZV_ASSIGN_OR_RETURN(std::string body, JsonMarshallWorkflow(run->steps()));
    // The step list takes the place of the body that was stored with the message.
    m->set_body(std::move(body));
    MessageToDeliver out;
    out.Message = std::move(m);
    out.Run = std::move(run);
    return out;
  };
  auto result = util::UntilSuccess(ctx, attempt, kGetMessageRetry, logger);
  if (!result.ok()) return {};  // the context ended while waiting
  return std::move(*result);
}

// ---- retry now ----

base::Result<bool> Database::RetryMessageNow(const Context& ctx, std::string_view user_id,
                                             std::string_view message_id) {
  // Looks for a waiting task of this message and user and makes it due now; true once one was
  // found. Only the ready sets are searched, so a task that a worker has already taken gives
  // false.
  proto::Task prefix_task;
  prefix_task.set_messageid(std::string(message_id));
  auto prefix = proto::Marshal(prefix_task);
  if (!prefix.ok()) return prefix.error().Wrap(kMarshalTaskPrefixFailed);
  // Every task of the message begins with these bytes (field 1, its length, the id), and the
  // length byte keeps the tasks of a longer id with the same beginning out.
  const std::string pattern = redisutil::EscapeScanPattern(*prefix) + "*";

  // The ready set first, then its overflow sets; a copy always goes to the ready set.
  auto search_set = [&](partition::Partition& p, const std::string& set) -> base::Result<bool> {
    // Redis ends a ZSCAN by returning cursor "0". A page may be empty long before that, so the
    // cursor decides and not the number of members.
    std::string cursor = "0";
    do {
      redis::Cmd c = Client_->Do(ctx, {"ZSCAN", set, cursor, "MATCH", pattern, "COUNT",
                                       std::to_string(kRetryNowScanCount)});
      const redis::Reply& r = c.Value();
      if (c.Err() || r.type != redis::Reply::Type::kArray || r.elements.size() != 2 ||
          r.elements[1].type != redis::Reply::Type::kArray) {
        base::Error err = c.Err() ? *c.Err() : base::Error("unexpected ZSCAN reply");
        return err.Wrap("failed to scan partition " + p.Id());
      }
      cursor = r.elements[0].str;
      const auto& members = r.elements[1].elements;
      // The reply alternates member and score, hence the step of two.
      for (size_t i = 0; i + 1 < members.size(); i += 2) {
        // The exact stored bytes are kept, because a sorted-set member can be addressed only by
        // its full value.
        const std::string& bytes = members[i].str;
        proto::Task task;
        base::Status st = proto::Unmarshal(bytes, &task);
        if (!st.ok()) return st.error().Wrap("failed to unmarshal task in partition " + p.Id());
        // The pattern covers the message id alone, and another user may have a task with the same
        // id. A task with notbefore 0 is already due and needs no retry.
        if (task.messageid() != message_id || task.userid() != user_id || task.notbefore() <= 0) {
          continue;
        }
        auto copy = proto::Copy(&task);
        if (!copy.ok()) return copy.error().Wrap(kCopyRetryTaskFailed);
        // The new time changes the serialized bytes, so the copy is a different member from the
        // one it replaces.
        copy->set_notbefore(NowMillis());
        auto fresh = proto::Marshal(*copy);
        if (!fresh.ok()) return fresh.error().Wrap(kMarshalRetryTaskFailed);
        // Redis lets no other command in while a script runs, so a worker cannot take the old
        // member halfway through the exchange.
        redis::Cmd ran =
            lua::RetryNowScript().Run(ctx, *Client_, {set, p.SortedSetKey()}, {bytes, *fresh});
        if (ran.Err() && !ran.Err()->Is(redis::Nil())) {
          return ran.Err()->Wrap("failed to retry task in partition " + p.Id());
        }
        return true;
      }
    } while (cursor != "0");
    return false;
  };
  auto search = [&](partition::Partition& p) -> base::Result<bool> {
    for (const std::string& set : p.ReadySetKeys()) {
      ZV_ASSIGN_OR_RETURN(bool found, search_set(p, set));
      if (found) return true;
    }
    return false;
  };

  // A task without a flow-control key lies in the partition of its message id, so the likely place
  // is tried before the full search.
  partition::Partition& first = PartitionWithHash(message_id);
  ZV_ASSIGN_OR_RETURN(bool found, search(first));
  if (found) return true;
  for (const auto& p : Partitions_) {
    if (p->Id() == first.Id()) continue;
    ZV_ASSIGN_OR_RETURN(found, search(*p));
    if (found) return true;
  }
  // No waiting task: the id is unknown, its task is already due or taken, or it belongs to another
  // user.
  return false;
}

}  // namespace zolvex::database
