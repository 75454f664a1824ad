/*
 * Stores, reads, lists and deletes the cron schedules of a user in Redis. Changes that span
 * several keys go through Lua scripts, which the server runs atomically, while reads are plain
 * commands and listing is a scan with pipelined fetches. The next fire time is worked out here and
 * handed to the scripts in Unix milliseconds. Replies are parsed strictly: a missing value has a
 * set meaning, such as zero, not paused or no schedule, while malformed text is an error.
 */
#include "service/database/schedules.h"

#include <boost/json/parse.hpp>
#include <charconv>
#include <utility>

#include "service/database/database.h"
#include "service/namespace/keys.h"
#include "service/proto/enums.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/lua/schedule_scripts.h"
#include "service/util/redisutil/pipeline.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::database {
namespace {

constexpr int64_t kListScanCount = 1000;
// A message id must differ from these four names, because both go in the last place of stateKey.
constexpr char kNextField[] = "next";
constexpr char kLastField[] = "last";
constexpr char kIdsField[] = "ids";
constexpr char kErrorField[] = "error";
constexpr char kSucceeded[] = "SUCCESS";
constexpr char kMaxSchedulesQuota[] = "maxSchedules";
constexpr char kNegativeCount[] = "schedule count was negative {}, it is reset";

// The first fire time strictly after now, in Unix ms.
base::Result<int64_t> nextFireTime(const cron::Schedule& schedule) {
  // An expression can be well formed and still match no date, as "0 0 30 2 *" does. The empty
  // answer becomes an error, so PutSchedule stops before it stores a schedule without a time.
  auto next = schedule.Next(absl::Now());
  if (!next) return base::Error("the expression never fires");
  return absl::ToUnixMillis(*next);
}

std::string stateKey(std::string_view user_id, std::string_view schedule_id,
                     std::string_view field) {
  return ns::ScheduleLastStatesKey(user_id, schedule_id, field);
}

// MGET answers bulk texts and nils; anything else is not a stored state.
base::Result<std::optional<std::string>> textValue(const redis::Reply& r) {
  // A missing key stays distinct from a stored empty text, so each caller can pick its own
  // default.
  if (r.IsNil()) return std::optional<std::string>();
  if (r.type != redis::Reply::Type::kString) {
    // Indexed by the numeric value of Reply::Type, so the order here must follow that enum.
    static const char* const kNames[] = {"nil", "status", "error", "integer", "text", "array"};
    return base::Error(std::string("unexpected redis value type ") +
                       kNames[static_cast<int>(r.type)]);
  }
  return std::optional<std::string>(r.str);
}

// A missing value reads as 0, which is the last time of a schedule that has not run. The end check
// refuses trailing text: "12" gives 12, while "12x", "soon", an empty text and a number past
// int64_t are errors.
base::Result<int64_t> parseInt(const std::optional<std::string>& v) {
  if (!v) return int64_t{0};
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) {
    return base::Error("invalid number \"" + *v + "\"");
  }
  return n;
}

// The counterpart of idsJson. A missing key and a JSON null both give an empty list.
base::Result<std::vector<std::string>> parseIds(const std::optional<std::string>& v) {
  std::vector<std::string> ids;
  if (!v) return ids;
  boost::system::error_code ec;
  boost::json::value json = boost::json::parse(*v, ec);
  if (ec) return base::Error("unable to unmarshal last schedule message ids: " + ec.message());
  if (json.is_null()) return ids;
  if (!json.is_array()) {
    return base::Error("unable to unmarshal last schedule message ids: not an array");
  }
  for (const auto& id : json.as_array()) {
    if (!id.is_string()) {
      return base::Error("unable to unmarshal last schedule message ids: not a text");
    }
    // Built with its size, so an id with a NUL character inside is kept whole.
    ids.emplace_back(id.as_string().c_str(), id.as_string().size());
  }
  return ids;
}

// No ids are written as null, not as [], and parseIds reads that back as empty. The ids m1 and m2
// become ["m1","m2"].
std::string idsJson(const std::vector<std::string>& ids) {
  if (ids.empty()) return "null";
  util::jsonutil::JsonWriter w;
  w.BeginArray();
  for (const auto& id : ids) w.String(id);
  w.EndArray();
  return w.Take();
}

}  // namespace

// Matches are exact, so "tRUE", " true" and an empty text are errors and a damaged marker is not
// taken for false.
base::Result<bool> ParseBoolText(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return base::Error("invalid boolean \"" + std::string(text) + "\"");
}

// Whatever can be refused without the server is checked first, so a bad expression writes nothing.
// One script then stores record, count, task and next time together. Replacing a stored schedule
// keeps the count and moves its task to the new time.
std::optional<errors::ZolvexError> Database::PutSchedule(const Context& ctx,
                                                         std::string_view user_id,
                                                         int32_t max_schedules,
                                                         const proto::Schedule& schedule) {
  auto parsed = kBackwardCompatibleParser.Parse(schedule.cron());
  if (!parsed.ok()) {
    return errors::BadRequestError("Invalid cron expression " + parsed.error().ToString());
  }
  auto next = nextFireTime(*parsed);
  if (!next.ok()) {
    return errors::BadRequestError("Invalid cron expression " + next.error().ToString());
  }
  auto bytes = proto::Marshal(schedule);
  if (!bytes.ok()) {
    return errors::InternalServerError("unable to marshal schedule: " + bytes.error().ToString());
  }
  // The task holds just the two ids, so its bytes are the same on each put. As a sorted set member
  // it is then found again and gets a new score; a field that changed would add a second task for
  // the same schedule.
  proto::Task task;
  task.set_userid(std::string(user_id));
  task.set_scheduleid(schedule.id());
  auto task_bytes = proto::Marshal(task);
  if (!task_bytes.ok()) {
    return errors::InternalServerError("unable to marshal schedule task: " +
                                       task_bytes.error().ToString());
  }
  // The order of keys and arguments is the contract with the script. The partition depends on the
  // schedule id alone, so a later put of the same id reaches the same set.
  auto reply = lua::PutScheduleScript()
                   .Run(ctx, RedisClient(),
                        {ns::ScheduleKey(user_id, schedule.id()), ns::ScheduleCountKey(user_id),
                         PartitionWithHash(schedule.id()).ScheduleSortedSetKey(),
                         stateKey(user_id, schedule.id(), kNextField)},
                        {std::to_string(max_schedules), std::move(*bytes), std::to_string(*next),
                         std::move(*task_bytes)})
                   .Int();
  if (!reply.ok()) {
    return errors::InternalServerError("unable to put schedule: " + reply.error().ToString());
  }
  // -1 means the user is at the maximum. The script itself decides this, so two creations at once
  // cannot both take the last place: with 9 stored and a maximum of 10, one of them gets -1.
  if (*reply == -1) return errors::QuotaExceededError(kMaxSchedulesQuota, max_schedules, 0, "");
  return std::nullopt;
}

base::Result<std::optional<proto::Schedule>> Database::GetSchedule(const Context& ctx,
                                                                   std::string_view user_id,
                                                                   std::string_view schedule_id) {
  auto bytes = RedisClient().Do(ctx, {"GET", ns::ScheduleKey(user_id, schedule_id)}).Text();
  if (!bytes.ok()) {
    // A missing schedule is an ok result with an empty optional; errors are kept for a failed read
    // or decode.
    if (bytes.error().Is(redis::Nil())) return std::optional<proto::Schedule>();
    return bytes.error().Wrap("unable to load schedule");
  }
  proto::Schedule schedule;
  if (auto st = proto::Unmarshal(*bytes, &schedule); !st.ok()) {
    return st.error().Wrap("unable to unmarshal schedule");
  }
  return std::optional<proto::Schedule>(std::move(schedule));
}

// Works from the schedule the caller passes in and does not read the stored record. The answer is
// false when the task was already in its set and true when it was put back.
base::Result<bool> Database::AddMissingTask(const Context& ctx, std::string_view user_id,
                                            const proto::Schedule& schedule) {
  ZV_ASSIGN_OR_RETURN(cron::Schedule parsed, kBackwardCompatibleParser.Parse(schedule.cron()));
  ZV_ASSIGN_OR_RETURN(int64_t next, nextFireTime(parsed));
  return PutScheduleTask(ctx, next, user_id, schedule.id(), logger_);
}

// The schedule set is not among the keys: the task stays there until a worker drops it on seeing
// the deleted marker. Outcomes of single messages also stay, until they expire. Deleting a
// schedule that does not exist succeeds and changes nothing.
base::Status Database::DeleteSchedule(const Context& ctx, std::string_view user_id,
                                      std::string_view schedule_id) {
  auto left = lua::DeleteScheduleScript()
                  .Run(ctx, RedisClient(),
                       {ns::ScheduleKey(user_id, schedule_id),
                        ns::ScheduleDeletedRegistryKey(user_id, schedule_id),
                        ns::ScheduleCountKey(user_id), stateKey(user_id, schedule_id, kNextField),
                        stateKey(user_id, schedule_id, kLastField),
                        stateKey(user_id, schedule_id, kIdsField),
                        stateKey(user_id, schedule_id, kErrorField),
                        ns::SchedulePausedKey(user_id, schedule_id)},
                       {})
                  .Int();
  if (!left.ok()) return left.error().Wrap("unable to delete schedule");
  // The count goes below zero only if it was wrong before, for example 0 with one schedule left.
  // The deletion is done by then, so the call logs this and still succeeds.
  if (*left < 0) {
    logger_.Error()
        .Str("userId", user_id)
        .Str("scheduleId", schedule_id)
        .Msgf(kNegativeCount, *left);
  }
  return base::Ok();
}

// The script is given the record key as well, and writes nothing once the record is gone, so a run
// that ends after a deletion leaves no state behind.
base::Status Database::SetLastScheduleStates(const Context& ctx, std::string_view user_id,
                                             std::string_view schedule_id,
                                             const LastScheduleState& state) {
  // The record key has no argument of its own, so key i + 1 belongs to argument i. A run with two
  // messages sends 7 keys and 6 arguments.
  std::vector<std::string> keys = {
      ns::ScheduleKey(user_id, schedule_id), stateKey(user_id, schedule_id, kNextField),
      stateKey(user_id, schedule_id, kIdsField), stateKey(user_id, schedule_id, kErrorField),
      stateKey(user_id, schedule_id, kLastField)};
  std::vector<std::string> args = {std::to_string(state.NextScheduleTime),
                                   idsJson(state.LastMessageIDs), state.Error,
                                   std::to_string(state.LastScheduleTime)};
  // Key and argument are added in pairs to keep that offset. A final outcome already stored for a
  // message stays, since a fast delivery can finish before its run is recorded.
  for (const auto& [message_id, name] : state.LastScheduleStates) {
    keys.push_back(stateKey(user_id, schedule_id, message_id));
    args.push_back(name);
  }
  auto cmd = lua::SetLastScheduleStatesScript().Run(ctx, RedisClient(), keys, args);
  if (auto err = cmd.Err()) return err->Wrap("unable to set last schedule states");
  return base::Ok();
}

// Needs two reads, because the message ids must be known before their state keys can be built.
LastScheduleStatesRead Database::GetLastScheduleStates(const Context& ctx, std::string_view user_id,
                                                       std::string_view schedule_id) {
  LastScheduleStatesRead out;
  auto cmd = RedisClient().Do(
      ctx,
      {"MGET", stateKey(user_id, schedule_id, kNextField),
       stateKey(user_id, schedule_id, kLastField), stateKey(user_id, schedule_id, kIdsField),
       stateKey(user_id, schedule_id, kErrorField), ns::SchedulePausedKey(user_id, schedule_id)});
  if (auto err = cmd.Err()) {
    out.status = *err;
    return out;
  }
  // MGET answers in the order of its keys: 0 next, 1 last, 2 ids, 3 error, 4 paused. The indexes
  // below rely on it.
  const auto& values = cmd.Value().elements;
  if (values.size() != 5) {
    out.status = base::Error("unexpected reply to the schedule state read");
    return out;
  }
  std::optional<std::string> texts[5];
  for (size_t i = 0; i < 5; ++i) {
    auto t = textValue(values[i]);
    if (!t.ok()) {
      out.status = t.error();
      return out;
    }
    texts[i] = std::move(*t);
  }
  LastScheduleState state;
  auto next = parseInt(texts[0]);
  auto last = parseInt(texts[1]);
  auto ids = parseIds(texts[2]);
  base::Result<bool> paused = texts[4] ? ParseBoolText(*texts[4]) : base::Result<bool>(false);
  // The first error in the order next, last, ids, paused is reported. out.state is still unset
  // here, so half-parsed values are not handed out.
  for (const base::Status& st : {next.ok() ? base::Ok() : base::Status(next.error()),
                                 last.ok() ? base::Ok() : base::Status(last.error()),
                                 ids.ok() ? base::Ok() : base::Status(ids.error()),
                                 paused.ok() ? base::Ok() : base::Status(paused.error())}) {
    if (!st.ok()) {
      out.status = st;
      return out;
    }
  }
  state.NextScheduleTime = *next;
  state.LastScheduleTime = *last;
  state.LastMessageIDs = std::move(*ids);
  state.Error = texts[3].value_or("");
  out.paused = *paused;

  // MGET needs at least one key, so a run without messages skips the second read.
  if (!state.LastMessageIDs.empty()) {
    std::vector<std::string> mget = {"MGET"};
    for (const auto& id : state.LastMessageIDs) mget.push_back(stateKey(user_id, schedule_id, id));
    auto states = RedisClient().Do(ctx, std::move(mget)).OptionalTexts();
    if (!states.ok()) {
      // The fields read so far are still good and go out beside the error, so a caller has to look
      // at status even when state is set.
      out.state = std::move(state);
      out.status = states.error();
      return out;
    }
    // Replies stand in the order of the ids, so one index joins the two. For m1, m2, m3 with the
    // replies FAIL, SUCCESS and nil, the map holds FAIL, SUCCESS, SUCCESS.
    for (size_t i = 0; i < state.LastMessageIDs.size() && i < states->size(); ++i) {
      const auto& v = (*states)[i];
      // A state that has expired belonged to a message that was delivered long ago.
      state.LastScheduleStates[state.LastMessageIDs[i]] = v && !v->empty() ? *v : kSucceeded;
    }
  }
  out.state = std::move(state);
  return out;
}

// May come before SetLastScheduleStates has recorded the run. For a deleted schedule it changes
// nothing and still returns ok.
base::Status Database::UpdateScheduleState(const Context& ctx, std::string_view user_id,
                                           std::string_view schedule_id,
                                           std::string_view message_id,
                                           proto::ScheduleState state) {
  auto cmd = lua::UpdateScheduleStateScript().Run(
      ctx, RedisClient(),
      {ns::ScheduleKey(user_id, schedule_id), stateKey(user_id, schedule_id, message_id),
       stateKey(user_id, schedule_id, kNextField)},
      {proto::EnumName(state)});
  if (auto err = cmd.Err()) return err->Wrap("unable to update schedule state");
  return base::Ok();
}

base::Result<bool> Database::IsSchedulePaused(const Context& ctx, std::string_view user_id,
                                              std::string_view schedule_id) {
  auto v = RedisClient().Do(ctx, {"GET", ns::SchedulePausedKey(user_id, schedule_id)}).Text();
  if (!v.ok()) {
    // Resuming deletes the marker, so a missing key is the normal state of a schedule that is not
    // paused.
    if (v.error().Is(redis::Nil())) return false;
    return v.error();
  }
  return ParseBoolText(*v);
}

// Pausing a schedule that is not stored is ok and leaves no marker behind.
base::Status Database::SetSchedulePaused(const Context& ctx, std::string_view user_id,
                                         std::string_view schedule_id, bool paused) {
  auto cmd = lua::SetSchedulePausedScript().Run(
      ctx, RedisClient(),
      {ns::ScheduleKey(user_id, schedule_id), ns::SchedulePausedKey(user_id, schedule_id)},
      {paused ? "true" : "false"});
  if (auto err = cmd.Err()) return err->Wrap("unable to set schedule paused");
  return base::Ok();
}

base::Result<int64_t> Database::LenSchedules(const Context& ctx, std::string_view user_id) {
  auto v = RedisClient().Do(ctx, {"GET", ns::ScheduleCountKey(user_id)}).Text();
  if (!v.ok()) {
    // A user without a counter key has no counted schedules, so this is 0 and not an error.
    if (v.error().Is(redis::Nil())) return int64_t{0};
    return v.error().Wrap("unable to get number of schedules");
  }
  auto n = parseInt(*v);
  if (!n.ok()) return n.error().Wrap("unable to get number of schedules");
  return n;
}

base::Result<std::vector<proto::Schedule>> Database::ListUserSchedules(const Context& ctx,
                                                                       std::string_view user_id) {
  std::vector<proto::Schedule> out;
  // The user id is outside input: escaped, it matches only itself in the pattern.
  const std::string prefix = ns::ScheduleKey(redisutil::EscapeScanPattern(user_id), "");
  // Each batch of keys is fetched in one round trip. The list is no snapshot: a schedule created
  // or deleted during the scan may be in it or not.
  base::Status st = redisutil::ScanBatch(
      ctx, RedisClient(), prefix, "string", kListScanCount,
      [&](const std::vector<std::string>& keys) -> base::Status {
        redis::Pipeliner p = RedisClient().Pipeline();
        std::vector<redis::Cmd*> gets;
        gets.reserve(keys.size());
        for (const auto& k : keys) gets.push_back(p.Do({"GET", k}));
        base::Status sent = p.Exec(ctx);
        // A nil for one key can surface as the error of the whole pipeline. It is let through
        // here, and the loop below judges each reply alone.
        if (!sent.ok() && !sent.error().Is(redis::Nil())) return sent;
        for (redis::Cmd* get : gets) {
          auto bytes = get->Text();
          if (!bytes.ok()) {
            if (bytes.error().Is(redis::Nil())) continue;  // deleted meanwhile
            return bytes.error();
          }
          proto::Schedule s;
          if (auto dec = proto::Unmarshal(*bytes, &s); !dec.ok()) {
            // One unreadable record fails the whole listing, so a caller does not take a short
            // list for a full one.
            return dec.error().Wrap("unable to unmarshal schedule");
          }
          out.push_back(std::move(s));
        }
        return base::Ok();
      },
      logger_);
  if (!st.ok()) return st.error();
  return out;
}

base::Result<bool> Database::ClearDeletedScheduleRegistry(const Context& ctx,
                                                          std::string_view user_id,
                                                          std::string_view schedule_id) {
  auto n =
      RedisClient().Do(ctx, {"DEL", ns::ScheduleDeletedRegistryKey(user_id, schedule_id)}).Int();
  if (!n.ok()) return n.error().Wrap("unable to clear deleted schedule registry");
  // DEL answers how many keys it removed: 1 if the marker was there, 0 on a second call.
  return *n > 0;
}

}  // namespace zolvex::database
