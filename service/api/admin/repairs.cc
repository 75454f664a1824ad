// Repairs of the scheduling state: a flow-control key's rate period, its waker task, a waker for
// every wait list that lacks one, the parallelism counters rebuilt from the pending lists, and
// missing schedule tasks for one schedule or for every schedule of every user.
#include <charconv>
#include <cstdio>

#include "service/api/admin/internal.h"
#include "service/coordinator/coordinator.h"
#include "service/database/database.h"
#include "service/database/flow_control.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::api::admin {

namespace {

// Repairs scheduling state in place, through handlers that share one pattern: bind and check the
// input, get the coordinator, find the databases concerned, apply the repair and answer with a
// count or OK. Work on a single flow-control key finds its database and partition by hashing the
// key, while work on the global key or on everything walks the whole pool. Schedule repairs
// instead follow the database id in the user's record. Nothing is rolled back: a failure half-way
// ends the request and leaves the earlier repairs in place. The two functions at the end register
// the routes and return the descriptions that go with them.
constexpr char kGlobalKey[] = "$";

// Path parameters bound by name; a score that is not an integer is refused like a binder would.
struct WakerTaskRequest {
  // Both texts hold the decoded form of the path parameters. Score keeps its 0 for routes that
  // carry no score.
  std::string UserId;
  std::string FlowControlKey;
  int64_t Score = 0;
};

// Fills the names in order and stops at the first that cannot be decoded. `with_score` must match
// the route, since only the adding route has a score in its path.
base::Result<WakerTaskRequest> BindWakerTask(server::Ctx& c, bool with_score) {
  WakerTaskRequest r;
  for (auto [name, field] :
       {std::pair{"userId", &r.UserId}, {"flowControlKey", &r.FlowControlKey}}) {
    auto v = DecodedParam(c, name);
    if (!v.ok()) return v.error();
    *field = std::move(*v);
  }
  if (with_score) {
    std::string s = c.Param("score");
    auto p = std::from_chars(s.data(), s.data() + s.size(), r.Score);
    // The whole text has to be a 64-bit integer: "-5" and "0" pass, while "", "12x" and "1.5" are
    // refused.
    if (s.empty() || p.ec != std::errc() || p.ptr != s.data() + s.size()) {
      return base::Error("failed to bind score: strconv.ParseInt: parsing " + JsonQuote(s) +
                         ": invalid syntax");
    }
  }
  return r;
}

// Bad parameters answer as a bad request, failures in the pool or partition as an internal error.
base::Status resetFlowControlRate(Admin& a, server::Ctx& c) {
  auto req = BindWakerTask(c, false);
  if (!req.ok()) return BadRequest(c, ErrorText(req.error()));
  base::Status answered = base::Ok();
  if (!UsableUserId(c, req->UserId, &answered)) return answered;
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  // Database and partition are both chosen by hashing the same decoded key. Hashing anything else,
  // such as the still encoded text, could lead to a partition that does not hold this key's state.
  auto db = co->GetConfig().Pool->GetDatabaseWithHash(req->FlowControlKey);
  if (!db.ok()) return InternalError(c, ErrorText(db.error()));
  partition::Partition& p = (*db)->PartitionWithHash(req->FlowControlKey);
  if (auto st = p.ResetFlowControlRate(c.Context(), req->UserId, req->FlowControlKey); !st.ok()) {
    return InternalError(c, ErrorText(st.error()));
  }
  return c.SendString(200, "OK");
}

// One handler for both directions, so that adding and removing locate the task in the same way.
// The answer is the summed count the database layer reports.
base::Status addOrDeleteWaker(Admin& a, server::Ctx& c, bool add) {
  auto req = BindWakerTask(c, add);
  if (!req.ok()) return BadRequest(c, ErrorText(req.error()));
  base::Status answered = base::Ok();
  if (!UsableUserId(c, req->UserId, &answered)) return answered;
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  pool::Pool& pl = *co->GetConfig().Pool;
  int64_t count = 0;
  // The global key is not hashed to one place: its waker task is handled in every database of the
  // pool. If the third database fails, the first two keep their change and the request answers
  // with the error alone.
  if (req->FlowControlKey == kGlobalKey) {
    for (const auto& [id, db] : pl.ListDatabases()) {
      // The partition count is passed along with the client because the global task functions work
      // on a database, not on one partition object.
      database::FlowControlDatabase fdb{db->RedisClient(),
                                        static_cast<int64_t>(db->Partitions().size())};
      auto n = add ? database::AddGlobalWakerTask(c.Context(), fdb, req->UserId, req->Score)
                   : database::RemoveGlobalWakerTask(c.Context(), fdb, req->UserId);
      if (!n.ok()) return InternalError(c, ErrorText(n.error()));
      count += *n;
    }
  } else {
    auto db = pl.GetDatabaseWithHash(req->FlowControlKey);
    if (!db.ok()) return InternalError(c, ErrorText(db.error()));
    partition::Partition& p = (*db)->PartitionWithHash(req->FlowControlKey);
    auto n = add ? p.AddWakerTask(c.Context(), req->UserId, req->FlowControlKey, req->Score, false)
                 : p.RemoveWakerTask(c.Context(), req->UserId, req->FlowControlKey);
    if (!n.ok()) return InternalError(c, ErrorText(n.error()));
    count = *n;
  }
  return prettyJson(c, std::to_string(count));
}

// Finds the wait lists by scanning keys partition by partition, then adds a waker with score 0 for
// each key it can take apart. The partition being scanned is also the one that gets the task, so
// no hashing is needed.
base::Status addWakerTaskForAll(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  int64_t total = 0;
  for (const auto& [id, db] : co->GetConfig().Pool->ListDatabases()) {
    for (const auto& p : db->Partitions()) {
      char seq[16];
      // The sequence is padded to four digits to match the key names: partition 7 is scanned under
      // "0007:". The colon closes the number, so that 1234 does not also match the lists of 12345.
      std::snprintf(seq, sizeof seq, "%04lld", static_cast<long long>(p->Sequence()));
      // Keeps an insert error apart from an error of the scan itself, since both come out of
      // ScanBatch as a plain status and are answered differently.
      std::optional<base::Error> insert_failed;
      base::Status st = redisutil::ScanBatch(
          c.Context(), db->RedisClient(), std::string(ns::kWaitListPrefix) + seq + ":", "list", 200,
          [&](const std::vector<std::string>& keys) -> base::Status {
            for (const std::string& k : keys) {
              auto parts = ns::SplitWaitListKeyParts(k);
              // Keys that cannot be split, and those in the older global form, are passed over
              // without an error and do not enter the total.
              if (!parts.ok() || parts->OlderGlobalForm) continue;
              auto n = p->AddWakerTask(c.Context(), parts->UserId, parts->FlowControlKey, 0, true);
              if (!n.ok()) {
                insert_failed = n.error();
                return n.error();
              }
              total += *n;
            }
            return base::Ok();
          },
          a.Logger());
      // Tested before the scan's status: a failed insert is also returned from the callback, and
      // would otherwise be answered as a scan error.
      if (insert_failed.has_value()) return InternalError(c, ErrorText(*insert_failed));
      if (!st.ok()) return c.SendString(500, ErrorText(st.error()));
    }
  }
  return prettyJson(c, std::to_string(total));
}

// Rebuilds the counters one database at a time and answers with the sum. After an error the
// databases already done stay reset, so the request can be repeated to reach the others.
base::Status resetCounters(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  int64_t total = 0;
  for (const auto& [id, db] : co->GetConfig().Pool->ListDatabases()) {
    database::FlowControlDatabase fdb{db->RedisClient(),
                                      static_cast<int64_t>(db->Partitions().size())};
    auto n = database::ResetParallelismCounters(c.Context(), fdb);
    if (!n.ok()) return InternalError(c, ErrorText(n.error()));
    total += *n;
  }
  return prettyJson(c, std::to_string(total));
}

// Repairs one schedule. The user's record is read first because it names the database that holds
// the schedule.
base::Status addMissingTasksSchedule(Admin& a, server::Ctx& c) {
  // A missing parameter becomes an empty string: the user id is then judged by UsableUserId, the
  // schedule id by the lookup below.
  std::string user_id = c.Query("userId").value_or("");
  std::string schedule_id = c.Query("scheduleId").value_or("");
  base::Status answered = base::Ok();
  if (!UsableUserId(c, user_id, &answered)) return answered;
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto user = co->UserStore().GetUserRecord(c.Context(), user_id);
  if (!user.ok()) return InternalError(c, ErrorText(user.error()));
  if (*user == nullptr)
    return WriteError(c, errors::UserNotFoundError(user_id, a.GetConfig().Region));
  auto db = co->GetConfig().Pool->GetDatabase((*user)->databaseid());
  if (!db.ok()) return InternalError(c, ErrorText(db.error()));
  auto schedule = (*db)->GetSchedule(c.Context(), user_id, schedule_id);
  if (!schedule.ok()) return InternalError(c, ErrorText(schedule.error()));
  // Two layers: the outer result is a failed read, the inner optional a schedule that does not
  // exist, answered as not found and not as an internal error.
  if (!schedule->has_value()) {
    return WriteError(c, errors::NotFoundError("schedule", schedule_id));
  }
  auto added = (*db)->AddMissingTask(c.Context(), user_id, **schedule);
  if (!added.ok()) return InternalError(c, ErrorText(added.error()));
  // False is no error; it means no task was added. The reply is OK in both cases, so the log is
  // the place to see the difference.
  if (*added) {
    a.Logger().Info().Msg("adding missing task for user " + user_id + " and schedule " +
                          schedule_id);
  }
  a.Logger().Info().Msg("finished adding missing task");
  return c.SendString(200, "OK");
}

// Does the same for every schedule of every user, inside the request. The first error ends the
// run: users handled before it keep their added tasks, and later ones are not visited.
base::Status addMissingTasks(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  const logging::Logger& log = a.Logger();
  auto fail = [&](const base::Error& e) {
    log.Error().Err(e).Msg("migrate single user failed");
    return InternalError(c, ErrorText(e));
  };
  auto users = co->UserStore().ListUsers(c.Context());
  if (!users.ok()) return fail(users.error());
  int64_t scanned = 0, added_all = 0;
  for (const auto& [id, u] : *users) {
    // Looked up anew for each user, as users may live in different databases.
    auto db = co->GetConfig().Pool->GetDatabase(u.databaseid());
    if (!db.ok()) return fail(db.error());
    log.Info().Msg("adding missing tasks for user " + id);
    auto schedules = (*db)->ListUserSchedules(c.Context(), id);
    if (!schedules.ok()) return fail(schedules.error());
    int64_t added = 0;
    for (const auto& s : *schedules) {
      auto n = (*db)->AddMissingTask(c.Context(), id, s);
      if (!n.ok()) return fail(n.error());
      if (*n) {
        log.Info().Msg("adding missing task for user " + id + " and schedule " + s.id());
        ++added;
      }
    }
    log.Info().Msg("added missing tasks for user " + id + ", total " +
                   std::to_string(schedules->size()) + ", added " + std::to_string(added));
    // Users with 3 and 5 schedules, of which one lacked its task, end as 8 scanned and 1 added.
    scanned += static_cast<int64_t>(schedules->size());
    added_all += added;
  }
  log.Info().Msg("finished adding missing tasks. Total scanned " + std::to_string(scanned) +
                 ", added " + std::to_string(added_all));
  return c.SendString(200, "OK");
}

}  // namespace

// The routes and the returned descriptions are two separate lists, so a changed path has to be
// edited in both. These routes alter state even where the method is GET, hence the change access
// on each.
EndpointSection FlowControlEndpoints(Routes& r) {
  Admin* a = &r.admin();
  auto bind = [a](base::Status (*fn)(Admin&, server::Ctx&)) {
    return [a, fn](server::Ctx& c) { return fn(*a, c); };
  };
  r.Add("GET", "/v2/users/:userId/flowControl/:flowControlKey/resetRate", Access::kChange,
        bind(resetFlowControlRate));
  // addOrDeleteWaker takes a third argument and does not fit `bind`, so these two routes wrap it
  // themselves. Only the adding path ends in a score, in line with the flag that BindWakerTask
  // receives.
  r.Add("GET", "/v2/users/:userId/flowControl/:flowControlKey/wakerTask/:score", Access::kChange,
        [a](server::Ctx& c) { return addOrDeleteWaker(*a, c, true); });
  r.Add("DELETE", "/v2/users/:userId/flowControl/:flowControlKey/wakerTask", Access::kChange,
        [a](server::Ctx& c) { return addOrDeleteWaker(*a, c, false); });
  r.Add("GET", "/v2/flowControl/resetCounters", Access::kChange, bind(resetCounters));
  r.Add("GET", "/v2/flowControl/wakerTaskAll", Access::kChange, bind(addWakerTaskForAll));
  return {"Flow Control",
          {
              {"Reset Flow Control Rate", "/v2/users/:userId/flowControl/:flowControlKey/resetRate",
               "Resets rate/period/timestamp of a flow control key"},
              {"Remove/Add Flow Control Waker Task",
               "/v2/users/:userId/flowControl/:flowControlKey/wakerTask",
               "Remove or add the waker task for a flow control key"},
              {"Add Waker Task For All", "/v2/flowControl/wakerTaskAll",
               "Adds waker task to all flow control keys with wait list with 0 score"},
              {"Reset Parallelism Counters", "/v2/flowControl/resetCounters",
               "Resets and recalculates all parallelism counters based on tasks in PEL"},
          }};
}

// As with the flow-control section, paths are written once for the router and once for the
// description. The described link for a single schedule also shows the query parameters its
// handler reads.
EndpointSection ScheduleEndpoints(Routes& r) {
  Admin* a = &r.admin();
  auto bind = [a](base::Status (*fn)(Admin&, server::Ctx&)) {
    return [a, fn](server::Ctx& c) { return fn(*a, c); };
  };
  r.Add("GET", "/v2/schedules/addMissingTasks", Access::kChange, bind(addMissingTasks));
  r.Add("GET", "/v2/schedules/addMissingTaskSchedule", Access::kChange,
        bind(addMissingTasksSchedule));
  return {"Schedules",
          {
              {"Add Missing Tasks", "/v2/schedules/addMissingTasks", "Add Missing Tasks"},
              {"Add Missing Tasks Per Schedule",
               "/v2/schedules/addMissingTaskSchedule?userId=userId&scheduleId=scheduleId",
               "Add Missing Tasks"},
          }};
}

}  // namespace zolvex::api::admin
