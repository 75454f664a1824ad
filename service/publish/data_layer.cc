/*
 * Reads and writes in Redis what publishing needs: event streams, messages, tasks, topics,
 * schedules, workflow runs, waiters and notifications. Records are marshalled to protobuf first,
 * so one that cannot be encoded is never sent. Event logging reports its failures to the log
 * alone, while the other calls return them. A workflow run, its step list and the waiters and
 * notifications of an event must change together: AppendToWorkflow does this with a watched
 * transaction that it retries, the Try functions with Lua scripts that check before they write.
 * Several of these scripts compare the stored run with the raw bytes the caller read earlier,
 * which GetWorkflowRunWithRaw returns beside the decoded run.
 */
#include "service/publish/data_layer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "service/cron/cron.h"
#include "service/namespace/keys.h"
#include "service/types/workflow.h"
#include "service/util/httpconv/header.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/lua/pieces.h"
#include "service/util/lua/script.h"
#include "service/util/random/random.h"

namespace zolvex::publish {

namespace {

// Field names inside a stream entry. Whoever reads the streams has to ask for the same names, so
// changing one breaks entries that are already waiting.
constexpr char kEventField[] = "event";
constexpr char kQueueField[] = "message";

// Names the record in the error, so a failure among several records encoded in a row can be told
// apart.
base::Result<std::string> Bytes(const google::protobuf::Message& m, std::string_view what) {
  auto b = proto::Marshal(m);
  if (!b) return b.error().Wrap(std::string("failed to marshal ") + std::string(what));
  return b;
}

// A text reply, or none for nil.
base::Result<std::optional<std::string>> OptionalText(const redis::Cmd& c) {
  auto t = c.Text();
  if (t) return std::optional<std::string>(std::move(*t));
  // Redis answers nil for a missing key or hash field. Only that becomes an empty optional; every
  // other error is passed on, so callers can tell "not there" from "could not ask".
  if (t.error().Is(redis::Nil())) return std::optional<std::string>();
  return t.error();
}

// The scripts answer 1 when they wrote, and 0 or -1 when a check stopped them; both of the latter
// become false. A failed call stays an error, so false means that the state did not fit, not that
// Redis was unreachable.
base::Result<bool> ScriptOutcome(const redis::Cmd& c) {
  ZV_ASSIGN_OR_RETURN(int64_t n, c.Int());
  return n == 1;
}

}  // namespace

// ---- events ----

void StreamEventLog::Append(const Context& ctx, const std::string& stream,
                            const google::protobuf::Message& e, const logging::Logger& log) {
  // Nothing is returned to the caller: an event that cannot be encoded or written leaves a log
  // line, and the publishing goes on.
  auto b = proto::Marshal(e);
  if (!b) {
    log.Error().Err(b.error()).Msg("failed to marshal event");
    return;
  }
  // The "*" lets the server choose the entry id, which carries the time of the append.
  redis::Cmd c = client_->Do(ctx, {"XADD", stream, "*", kEventField, *b});
  if (c.Err()) logging::LogError(*c.Err(), "failed to write event", log);
}

void StreamEventLog::Message(const Context& ctx, const std::string& user_id,
                             const proto::Message& m, proto::EventState state,
                             int64_t next_delivery, const proto::StepInfo* step,
                             const logging::Logger& log) {
  // A message that belongs to a workflow run goes to the workflow stream in another record type,
  // and only there is `step` used.
  if (!m.workflowrunid().empty()) {
    Append(ctx, ns::WorkflowEventsStreamKey(user_id),
           types::CreateWorkflowMessageEvent(user_id, m, state, next_delivery, "", step, ""), log);
    return;
  }
  proto::Event e;
  e.set_userid(user_id);
  // REQUESTED keeps the message's creation time; the others take the entry id's time.
  e.set_time(state == proto::REQUESTED ? m.createdat() : types::NowMillis());
  e.set_messageid(m.messageid());
  e.set_state(state);
  e.set_nextdeliverytime(next_delivery);
  e.set_url(m.url());
  e.set_topicname(m.topicname());
  e.set_endpointname(m.endpointname());
  e.set_scheduleid(m.scheduleid());
  e.set_queuename(m.queuename());
  *e.mutable_header() = m.header();
  e.set_body(m.body());
  e.set_timeout(m.timeout());
  e.set_method(m.method());
  e.set_callback(m.callback());
  *e.mutable_callbackheader() = m.callbackheader();
  e.set_failurecallback(m.failurecallback());
  *e.mutable_failurecallbackheader() = m.failurecallbackheader();
  e.set_maxretries(m.maxretries());
  e.set_flowcontrolkey(m.flowcontrolkey());
  e.set_parallelism(m.parallelism());
  e.set_rate(m.rate());
  e.set_period(m.period());
  e.set_retrydelayexpr(m.retrydelayexpr());
  // Repeated fields are copied element by element and keep their order.
  for (const auto& l : m.label()) e.add_label(l);
  e.set_callerip(m.callerip());
  for (const auto& f : m.redactfields()) e.add_redactfields(f);
  // Host and path are stored beside the full URL, so a reader of the event does not have to parse
  // it.
  auto [host, path] = types::HostAndPath(m.url());
  e.set_host(host);
  e.set_path(path);
  Append(ctx, ns::EventsStreamKey(user_id), e, log);
}

void StreamEventLog::LogRequested(const Context& ctx, const std::string& user_id,
                                  const proto::Message& m, const proto::StepInfo* step,
                                  const logging::Logger& log) {
  // A next delivery time of 0 takes no bytes in the record, so it reads the same as no time at
  // all.
  Message(ctx, user_id, m, proto::REQUESTED, 0, step, log);
}
void StreamEventLog::LogCreated(const Context& ctx, const std::string& user_id,
                                const proto::Message& m, const logging::Logger& log) {
  // A created message has a planned delivery, so notBefore goes along as the next delivery time;
  // the other states logged here pass 0.
  Message(ctx, user_id, m, proto::CREATED, m.notbefore(), nullptr, log);
}
void StreamEventLog::LogActive(const Context& ctx, const std::string& user_id,
                               const proto::Message& m, const logging::Logger& log) {
  Message(ctx, user_id, m, proto::ACTIVE, 0, nullptr, log);
}
void StreamEventLog::LogDelivered(const Context& ctx, const std::string& user_id,
                                  const proto::Message& m, const logging::Logger& log) {
  Message(ctx, user_id, m, proto::DELIVERED, 0, nullptr, log);
}

void StreamEventLog::LogInvoked(const Context& ctx, const std::string& user_id,
                                int64_t invoker_created_at, const proto::InvokerContext& invoker,
                                const proto::Message& m, const std::string& /*body*/,
                                const logging::Logger& log) {
  // The event belongs to the run that did the invoking: URL, run id and creation time come from
  // `invoker`, and the message contributes its id, caller address and flow control key.
  auto e = types::CreateWorkflowEvent(user_id, invoker.workflowurl(), invoker.workflowrunid(),
                                      invoker_created_at, proto::INVOKED, {}, m.callerip(),
                                      m.flowcontrolkey(), {});
  e.set_messageid(m.messageid());
  Append(ctx, ns::WorkflowEventsStreamKey(user_id), e, log);
}

void StreamEventLog::LogWorkflowRunStarted(
    const Context& ctx, const std::string& user_id, const std::string& url,
    const std::string& run_id, int64_t created_at, const proto::InvokerContext* invoker,
    int64_t invoker_created_at, const std::vector<std::string>& labels,
    const std::string& caller_ip, const std::string& flow_control_key,
    const std::vector<std::string>& redact_fields, const logging::Logger& log) {
  auto e = types::CreateWorkflowEvent(user_id, url, run_id, created_at, proto::RUN_STARTED, labels,
                                      caller_ip, flow_control_key, redact_fields);
  // The start event carries the run's creation time, so the two agree even when the event is
  // written later.
  e.set_time(created_at);
  // A null invoker means that no other run started this one; its three fields then stay empty.
  if (invoker != nullptr) {
    e.set_invokerworkflowrunid(invoker->workflowrunid());
    e.set_invokerworkflowurl(invoker->workflowurl());
    e.set_invokerworkflowcreatedat(invoker_created_at);
  }
  Append(ctx, ns::WorkflowEventsStreamKey(user_id), e, log);
}

void StreamEventLog::LogWaiterAdded(const Context& ctx, const std::string& user_id,
                                    const proto::StepInfo& step, const std::string& workflow_url,
                                    int64_t created_at, const std::string& run_id,
                                    const std::string& caller_ip, const logging::Logger& log) {
  auto e = types::CreateWorkflowEvent(user_id, workflow_url, run_id, created_at,
                                      proto::WAITER_ADDED, {}, caller_ip, "", {});
  *e.mutable_stepinfo() = step;
  // The message id is copied to the event itself, so it can be found without opening the nested
  // step.
  e.set_messageid(step.messageid());
  Append(ctx, ns::WorkflowEventsStreamKey(user_id), e, log);
}

// ---- databases ----

partition::Partition& MessageDb::RandomPartition() const {
  // At least one partition is required: with an empty list there is no index to draw.
  const auto& ps = Partitions();
  return *ps[static_cast<size_t>(util::random::Uint64n(ps.size()))];
}

base::Status MessageDb::PutMessage(const Context& ctx, const std::string& user_id,
                                   const proto::Message& m) {
  ZV_ASSIGN_OR_RETURN(std::string b, Bytes(m, "message"));
  // SET replaces a message already stored under the same id, and no expiry is given.
  redis::Cmd c = RedisClient().Do(ctx, {"SET", ns::MessageKey(user_id, m.messageid()), b});
  if (c.Err()) return c.Err()->Wrap("failed to write the message to redis");
  return base::Ok();
}

// Chooses the partition from the first key the task has: flow control key, then message id, then
// chance. Tasks with one flow control key thus meet in one partition, including those that carry
// no message id. With 4 partitions, a key hashing to 10 goes to index 10 % 4 = 2. A different
// number of partitions sends the same key elsewhere.
base::Status MessageDb::PutTask(const Context& ctx, const proto::Task& task) {
  // Schedule tasks are placed by the hash of their schedule id with InsertSchedule, as PutSchedule
  // does. Here they could land in another partition, so they are refused.
  if (!task.scheduleid().empty()) return base::Error("schedule task is detected in PutTask");
  const auto& ps = Partitions();
  size_t index;
  if (!task.flowcontrolkey().empty()) {
    index = util::KeyHash(task.flowcontrolkey()) % ps.size();
  } else if (!task.messageid().empty()) {
    index = util::KeyHash(task.messageid()) % ps.size();
  } else {
    // Nothing ties such a task to a partition, so any will do.
    index = util::random::Uint64n(ps.size());
  }
  return ps[index]->Insert(ctx, task);
}

base::Status MessageDb::Enqueue(const Context& ctx, const std::string& stream,
                                const proto::Task& task) {
  // The stream entry holds the encoded task, not the message, although the field is called
  // "message".
  ZV_ASSIGN_OR_RETURN(std::string b, Bytes(task, "task"));
  return RedisClient().Do(ctx, {"XADD", stream, "*", kQueueField, b}).Status();
}

RedisMessageDb::RedisMessageDb(std::string id, std::shared_ptr<Client> client, int64_t partitions)
    : id_(std::move(id)), client_(std::move(client)) {
  // Uses the member, because the parameter `client` was moved from in the initializer list and is
  // empty by now.
  events_ = std::make_unique<StreamEventLog>(client_);
  for (int64_t i = 0; i < partitions; ++i) {
    // Each partition is told its own index and the total, and shares the one client.
    partitions_.push_back(partition::Partition::New(id_, i, partitions, client_));
  }
}

StaticPool::StaticPool(std::vector<std::shared_ptr<MessageDb>> dbs) : sorted_(std::move(dbs)) {
  // Sorting by id makes the order independent of how the databases were listed.
  // GetDatabaseWithHash picks by position, so without it the same key could lead to different
  // databases in two processes.
  std::sort(sorted_.begin(), sorted_.end(),
            [](const auto& a, const auto& b) { return a->Id() < b->Id(); });
}

base::Result<std::shared_ptr<MessageDb>> StaticPool::GetDatabase(const std::string& id) const {
  for (const auto& db : sorted_) {
    if (db->Id() == id) return db;
  }
  // An unknown id that starts with "dev_redis" gets an error of its own, which separates a
  // development database from a mistyped id.
  if (id.rfind("dev_redis", 0) == 0) return base::Error(kErrDevDatabaseInProduction);
  return base::Error(kErrDatabaseNotFound);
}

std::shared_ptr<MessageDb> StaticPool::GetDatabaseWithHash(std::string_view key) const {
  // Takes the position from the hash: with databases a, b and c, a hash of 7 gives 7 % 3 = 1, so
  // b. The list must not be empty, as the modulo would divide by zero. Adding or removing a
  // database moves keys.
  return sorted_[util::KeyHash(key) % sorted_.size()];
}

std::shared_ptr<MessageDb> StaticPool::GetRandomDatabase() const {
  return sorted_[util::random::Uint64n(sorted_.size())];
}

base::Result<std::optional<proto::Topic>> RedisTopicStore::GetTopic(const Context& ctx,
                                                                    const std::string& user_id,
                                                                    const std::string& name) {
  auto v = OptionalText(client_->Do(ctx, {"HGET", ns::TopicsKey(user_id), name}));
  if (!v) return v.error().Wrap("unable to load topic");
  // A missing topic is a normal answer and comes back as an empty optional, not as an error.
  if (!*v) return std::optional<proto::Topic>();
  proto::Topic t;
  if (auto s = proto::Unmarshal(**v, &t); !s) return s.error().Wrap("unable to unmarshal topic");
  return std::optional<proto::Topic>(std::move(t));
}

// ---- workflow runs ----

base::Result<std::pair<std::optional<proto::WorkflowRun>, std::string>> GetWorkflowRunWithRaw(
    const Context& ctx, Client& client, const std::string& user_id, const std::string& run_id) {
  using Out = std::pair<std::optional<proto::WorkflowRun>, std::string>;
  ZV_ASSIGN_OR_RETURN(auto raw,
                      OptionalText(client.Do(ctx, {"GET", ns::WorkflowRunKey(user_id, run_id)})));
  // For an unknown run both parts are empty, so test the optional and not the string.
  if (!raw) return Out{};
  proto::WorkflowRun run;
  if (auto s = proto::Unmarshal(*raw, &run); !s) {
    return s.error().Wrap("failed to unmarshal workflow run");
  }
  // The raw bytes go back as read because the scripts compare them with the stored value. Encoding
  // the decoded run again need not give the same bytes, since protobuf fixes no order for map
  // entries.
  return Out{std::move(run), std::move(*raw)};
}

base::Result<std::optional<proto::WorkflowRun>> GetWorkflowRun(const Context& ctx, Client& client,
                                                               const std::string& user_id,
                                                               const std::string& run_id) {
  ZV_ASSIGN_OR_RETURN(auto r, GetWorkflowRunWithRaw(ctx, client, user_id, run_id));
  return std::move(r.first);
}

base::Result<std::optional<proto::WorkflowStep>> GetLastWorkflowStep(const Context& ctx,
                                                                     Client& client,
                                                                     const std::string& user_id,
                                                                     const std::string& run_id) {
  // Index -1 is the last element, so at most one step is transferred. A list that does not exist
  // reads as empty, which becomes "no step" below.
  ZV_ASSIGN_OR_RETURN(
      auto items, client.Do(ctx, {"LRANGE", ns::StepListKey(user_id, run_id), "-1", "-1"}).Texts());
  if (items.empty()) return std::optional<proto::WorkflowStep>();
  proto::WorkflowStep s;
  ZV_RETURN_IF_ERROR(proto::Unmarshal(items[0], &s));
  return std::optional<proto::WorkflowStep>(std::move(s));
}

base::Result<std::pair<std::optional<proto::WorkflowRun>, int64_t>> AppendToWorkflow(
    const Context& ctx, Client& client, const std::string& user_id, const std::string& url,
    const std::string& run_id, const AppendRequest& req) {
  using Out = std::pair<std::optional<proto::WorkflowRun>, int64_t>;
  const std::string run_key = ns::WorkflowRunKey(user_id, run_id);
  const std::string steps_key = ns::StepListKey(user_id, run_id);
  // The step does not depend on the stored run, so it is built and encoded once, ahead of the
  // retry loop.
  proto::WorkflowStep step;
  step.set_messageid(req.MessageId);
  step.set_body(req.Body);
  step.set_calltype(req.CallType);
  *step.mutable_requestheaders() = util::httpconv::HttpHeaderToProto(req.Headers);
  ZV_ASSIGN_OR_RETURN(std::string step_bytes, Bytes(step, "workflow step"));

  while (true) {
    // The answer when nothing is written: no run and a count of -1. Every early Ok below leaves it
    // like this, so a refusal is not an error and callers have to look at the optional.
    Out out{std::nullopt, -1};
    // Both keys are watched from before the read, so a change by anyone else between the GET and
    // the commit makes the transaction fail and not overwrite that change.
    base::Status s = client.Watch(
        ctx,
        [&](redis::Tx& tx) -> base::Status {
          ZV_ASSIGN_OR_RETURN(auto raw, OptionalText(tx.Do(ctx, {"GET", run_key})));
          proto::WorkflowRun run;
          if (req.InitialCall) {
            // The first call creates the run, so an existing one means that another request was
            // first; it is left untouched.
            if (raw) return base::Ok();
            run.set_url(url);
            *run.mutable_triggerheaders() = util::httpconv::HttpHeaderToProto(req.Headers);
            run.set_createdat(types::NowMillis());
            if (req.InvokerContext) *run.mutable_invokercontext() = *req.InvokerContext;
            run.set_callerip(req.CallerIp);
          } else {
            // A later step needs a run to belong to; it does not create one.
            if (!raw) return base::Ok();
            ZV_RETURN_IF_ERROR(proto::Unmarshal(*raw, &run));
            // A run that shows no steps, neither embedded nor by count, is not extended.
            if (run.steps_size() == 0 && run.stepcount() == 0) return base::Ok();
            // A run id can be deleted and created again. The creation time tells the two runs
            // apart, so a late step does not land in the newer one; 0 turns the check off.
            if (req.ExpectedCreatedAt != 0 && req.ExpectedCreatedAt != run.createdat()) {
              return base::Ok();
            }
          }
          // The counters start at zero in a new run, so its first step gets count 1. The context
          // size grows by the body's bytes: 300 stored plus a body of 20 gives 320.
          run.set_stepcount(run.stepcount() + 1);
          run.set_countablestepcount(run.countablestepcount() + 1);
          run.set_contextsize(run.contextsize() + static_cast<int64_t>(req.Body.size()));
          ZV_ASSIGN_OR_RETURN(std::string run_bytes, Bytes(run, "workflow run"));
          // Run and step are committed together. The scripts below rely on this when they compare
          // the length of the step list with the run's step count.
          auto p = tx.TxPipeline();
          p.Do({"SET", run_key, run_bytes});
          p.Do({"RPUSH", steps_key, step_bytes});
          ZV_RETURN_IF_ERROR(p.Exec(ctx));
          // The run is moved into `out` first, so the count has to be read from there in the next
          // line; `run` no longer holds it.
          out = Out{std::move(run), 0};
          out.second = out.first->stepcount();
          return base::Ok();
        },
        {run_key, steps_key});
    if (s) return out;
    // Only a conflict is worth another attempt, which then reads the run afresh. Any other error
    // ends the call.
    if (!s.error().Is(redis::TxFailed())) return s.error();
    // The number of attempts has no limit of its own; the end of the context stops the loop.
    if (ctx.Err()) return *ctx.Err();
    // A conflicting change: start again after a short, spread-out pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + util::random::Uint64n(11)));
  }
}

// ---- schedules ----

base::Status PutSchedule(const Context& ctx, MessageDb& db, const std::string& user_id,
                         const proto::Schedule& schedule,
                         std::chrono::system_clock::time_point now) {
  // The expression is parsed and its next time worked out before anything is written, so a bad one
  // leaves a schedule stored earlier as it was.
  auto cron = cron::ParseBackwardCompatible(schedule.cron());
  if (!cron) return cron.error().Wrap("unable to parse cron");
  auto next = cron->Next(absl::FromChrono(now));
  if (!next) return base::Error("cron expression never fires: " + schedule.cron());
  ZV_ASSIGN_OR_RETURN(std::string b, Bytes(schedule, "schedule"));
  // The schedule is stored before its task is inserted, so a task that comes due finds the record
  // it points to.
  redis::Cmd c = db.RedisClient().Do(ctx, {"SET", ns::ScheduleKey(user_id, schedule.id()), b});
  if (c.Err()) return c.Err()->Wrap("unable to store schedule");
  // The task carries only the user and the schedule id; the time it is due is handed to
  // InsertSchedule separately, in milliseconds.
  proto::Task t;
  t.set_userid(user_id);
  t.set_scheduleid(schedule.id());
  const auto& ps = db.Partitions();
  // The hash of the id always leads to the same partition while their number stays the same, so
  // storing a schedule again reaches the partition that holds its earlier task.
  auto& p = *ps[util::KeyHash(schedule.id()) % ps.size()];
  auto inserted = p.InsertSchedule(ctx, absl::ToUnixMillis(*next), t);
  if (!inserted) return inserted.error().Wrap("failed to insert task");
  return base::Ok();
}

// ---- waiters and notifications ----

namespace {

base::Result<std::map<std::string, proto::Waiter>> DecodeWaiters(
    const std::vector<std::string>& flat, const std::string& run_id) {
  std::map<std::string, proto::Waiter> out;
  // HGETALL answers with field and value in turn: the waiter id at i, its record at i + 1.
  for (size_t i = 0; i + 1 < flat.size(); i += 2) {
    proto::Waiter w;
    // One record that cannot be read fails the whole call. The run is known only after decoding,
    // so this holds for waiters of other runs too.
    if (auto s = proto::Unmarshal(flat[i + 1], &w); !s) {
      return s.error().Wrap("failed to parse retrieved waiter");
    }
    // An empty run id keeps all waiters, which is how FetchWaiters asks for them.
    if (!run_id.empty() && w.workflowrunid() != run_id) continue;
    // The hash field is the id the waiter is deleted by, so it takes precedence over what the
    // record says.
    w.set_waiterid(flat[i]);
    out.emplace(flat[i], std::move(w));
  }
  return out;
}

// Stores a notification for a run that is not waiting yet. If the run already has a waiter for the
// event the answer is -1, so the notification does not sit in the list while the waiter sleeps on.
// The loop starts at 2 in steps of 2 because HGETALL alternates ids and records, and only the
// records name the run.
const lua::Script& AddNotificationScript() {
  // Built once, on first use. The joined pieces come first because the body calls protobufDecode
  // with the schema they define.
  static const lua::Script s = lua::Script::Join({lua::kProtobufReader, lua::kWaiterSchema, R"lua(
local all = redis.call('HGETALL', KEYS[1])
for i = 2, #all, 2 do
  local w = protobufDecode(all[i], 'Waiter', waiterSchema)
  if w.workflowRunId == ARGV[2] then return -1 end
end
redis.call('RPUSH', KEYS[2], ARGV[1])
return 1)lua"});
  return s;
}

// The counterpart of AddNotificationScript: it refuses to wait when a notification is already
// there. Redis runs one script at a time, so of two racing calls the second sees what the first
// wrote. The list must hold one step less than the new run counts: a count of 4 needs 3 stored
// steps. The EXISTS check matters for a count of 1, as a missing list has length 0 and would pass
// the length check.
const lua::Script& AddWaiterScript() {
  static const lua::Script s(R"lua(
if redis.call('EXISTS', KEYS[4]) == 0 then return -1 end
if redis.call('GET', KEYS[5]) ~= ARGV[8] then return -1 end
if redis.call('LLEN', KEYS[4]) ~= tonumber(ARGV[6]) - 1 then return -1 end
if redis.call('LLEN', KEYS[3]) ~= 0 then return -1 end
redis.call('RPUSH', KEYS[4], ARGV[5])
redis.call('SET', KEYS[5], ARGV[7])
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[3])
return 1)lua");
  return s;
}

// Takes the oldest notification and continues the run. The head of the list must still be the one
// the caller saw, because LPOP removes the head whatever it is; checking and removing within one
// script keeps them the same. All checks come before the first write, as Redis does not undo the
// writes of a script that stops halfway.
const lua::Script& ConsumeNotificationScript() {
  static const lua::Script s =
      lua::Script::Join({lua::kProtobufReader, lua::kNotificationSchema, R"lua(
if redis.call('GET', KEYS[4]) ~= ARGV[8] then return -1 end
local first = redis.call('LINDEX', KEYS[5], 0)
if not first then return -1 end
local n = protobufDecode(first, 'Notification', notificationSchema)
if n.notificationId ~= ARGV[6] then return -1 end
if redis.call('LLEN', KEYS[3]) ~= tonumber(ARGV[7]) - 1 then return -1 end
redis.call('RPUSH', KEYS[3], ARGV[4])
redis.call('SET', KEYS[4], ARGV[5])
redis.call('SET', KEYS[2], ARGV[3])
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[1])
redis.call('LPOP', KEYS[5])
return 1)lua"});
  return s;
}

// Deleting the waiter is the claim: HDEL answers 1 to one caller only, and everyone else gets 0
// and writes nothing. A waiter thus leads to a single message and task, even when a timeout and a
// notification arrive together.
const lua::Script& NotifyWaiterScript() {
  static const lua::Script s(R"lua(
if redis.call('HDEL', KEYS[1], ARGV[1]) == 0 then return 0 end
redis.call('SET', KEYS[3], ARGV[4])
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[2])
return 1)lua");
  return s;
}

// Like NotifyWaiterScript, but it also adds a step to the run. The run and the step count are
// checked ahead of HDEL, which is the last check and the first write in one. In the other order a
// changed run would lose its waiter without being continued.
const lua::Script& NotifyWorkflowRunScript() {
  static const lua::Script s(R"lua(
if redis.call('GET', KEYS[5]) ~= ARGV[8] then return -1 end
if redis.call('LLEN', KEYS[4]) ~= tonumber(ARGV[7]) - 1 then return -1 end
if redis.call('HDEL', KEYS[1], ARGV[1]) == 0 then return -1 end
redis.call('RPUSH', KEYS[4], ARGV[5])
redis.call('SET', KEYS[5], ARGV[6])
redis.call('SET', KEYS[3], ARGV[4])
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[2])
return 1)lua");
  return s;
}

}  // namespace

base::Result<std::map<std::string, proto::Waiter>> FetchWaiters(const Context& ctx, Client& client,
                                                                const std::string& user_id,
                                                                const std::string& event_id) {
  // An event without waiters has no hash; that reads as an empty list and gives an empty map.
  auto flat = client.Do(ctx, {"HGETALL", ns::WaitersKey(user_id, event_id)}).Texts();
  if (!flat) return flat.error().Wrap("failed to fetch waiters");
  return DecodeWaiters(*flat, "");
}

base::Result<std::map<std::string, proto::Waiter>> FetchWaitersForWorkflowRun(
    const Context& ctx, Client& client, const std::string& user_id, const std::string& event_id,
    const std::string& run_id) {
  // The hash holds the waiters of all runs for this event, so the whole of it is fetched and
  // filtered here.
  auto flat = client.Do(ctx, {"HGETALL", ns::WaitersKey(user_id, event_id)}).Texts();
  if (!flat) return flat.error().Wrap("failed to fetch waiters");
  return DecodeWaiters(*flat, run_id);
}

base::Result<std::optional<proto::Waiter>> FetchWaiter(const Context& ctx, Client& client,
                                                       const std::string& user_id,
                                                       const std::string& waiter_id,
                                                       const std::string& event_id) {
  // An empty result means that the waiter is gone, for example because it was already notified.
  auto raw = OptionalText(client.Do(ctx, {"HGET", ns::WaitersKey(user_id, event_id), waiter_id}));
  if (!raw) return raw.error().Wrap("failed to fetch waiter");
  if (!*raw) return std::optional<proto::Waiter>();
  proto::Waiter w;
  if (auto s = proto::Unmarshal(**raw, &w); !s) {
    return s.error().Wrap("failed to parse retrieved waiter");
  }
  return std::optional<proto::Waiter>(std::move(w));
}

base::Result<bool> DeleteWaiter(const Context& ctx, Client& client, const std::string& user_id,
                                const std::string& waiter_id, const std::string& event_id) {
  auto n = client.Do(ctx, {"HDEL", ns::WaitersKey(user_id, event_id), waiter_id}).Int();
  if (!n) return n.error().Wrap("failed to delete waiter");
  // True only for the call that removed the waiter, so of several callers one can act on it.
  return *n > 0;
}

base::Result<std::vector<proto::Notification>> FetchNotifications(const Context& ctx,
                                                                  Client& client,
                                                                  const std::string& user_id,
                                                                  const std::string& run_id,
                                                                  const std::string& event_id) {
  auto items =
      client.Do(ctx, {"LRANGE", ns::NotificationsKey(user_id, run_id, event_id), "0", "-1"})
          .Texts();
  if (!items) return items.error().Wrap("failed to fetch notifications");
  std::vector<proto::Notification> out;
  for (const auto& b : *items) {
    proto::Notification n;
    if (auto s = proto::Unmarshal(b, &n); !s) {
      return s.error().Wrap("failed to parse retrieved notification");
    }
    out.push_back(std::move(n));
  }
  return out;
}

base::Result<bool> TryAddNotification(const Context& ctx, Client& client,
                                      const std::string& user_id, const std::string& run_id,
                                      const proto::Notification& n, const std::string& event_id) {
  // False means that the run already has a waiter for the event and nothing was stored; the caller
  // then has a waiter to notify.
  ZV_ASSIGN_OR_RETURN(std::string b, Bytes(n, "notification"));
  return ScriptOutcome(AddNotificationScript().Run(
      ctx, client,
      {ns::WaitersKey(user_id, event_id), ns::NotificationsKey(user_id, run_id, event_id)},
      {b, run_id}));
}

// `run` is the run as it should be after the wait step, its step count already raised, and
// `stored_run` is the bytes as last read. False means that the run or its steps have changed, or
// that a notification is already there, and nothing was written.
base::Result<bool> TryAddWaiter(const Context& ctx, Client& client, const std::string& user_id,
                                const std::string& run_id, const proto::Waiter& waiter,
                                const std::string& event_id, const std::string& sorted_set_key,
                                int64_t timeout_ms, const proto::WorkflowRun& run,
                                const std::string& stored_run) {
  types::WaiterIdentifier ident{waiter.waiterid(), event_id, user_id};
  proto::WorkflowStep step;
  // The body of the step names waiter, event and user, so the waiter can be found again from the
  // step list.
  step.set_body(types::ToJson(ident));
  step.set_calltype(types::kCallTypeWait);
  // The timeout is an ordinary task that names the waiter and the event and has no message id. Its
  // due time is also its score in the sorted set, so the two must be the same number.
  proto::Task task;
  task.set_waiterid(waiter.waiterid());
  task.set_eventid(event_id);
  task.set_userid(user_id);
  task.set_notbefore(timeout_ms);
  // All four records are encoded before the script runs, so one that cannot be encoded leaves
  // Redis unchanged.
  ZV_ASSIGN_OR_RETURN(std::string waiter_bytes, Bytes(waiter, "waiter"));
  ZV_ASSIGN_OR_RETURN(std::string task_bytes, Bytes(task, "task"));
  ZV_ASSIGN_OR_RETURN(std::string step_bytes, Bytes(step, "step"));
  ZV_ASSIGN_OR_RETURN(std::string run_bytes, Bytes(run, "workflow run"));
  // The script addresses keys and arguments by position, so the order here has to match its KEYS
  // and ARGV numbers. A swap would not fail to compile; it would write under the wrong key.
  return ScriptOutcome(AddWaiterScript().Run(
      ctx, client,
      {ns::WaitersKey(user_id, event_id), sorted_set_key,
       ns::NotificationsKey(user_id, run_id, event_id), ns::StepListKey(user_id, run_id),
       ns::WorkflowRunKey(user_id, run_id)},
      {waiter.waiterid(), waiter_bytes, task_bytes, std::to_string(timeout_ms), step_bytes,
       std::to_string(run.stepcount()), run_bytes, stored_run}));
}

base::Result<bool> TryConsumeNotification(
    const Context& ctx, Client& client, const std::string& user_id, const std::string& run_id,
    const std::string& event_id, const std::string& notification_id,
    const std::string& sorted_set_key, const proto::Task& task, const proto::Message& m,
    const proto::WorkflowStep& step, const proto::WorkflowRun& run, const std::string& stored_run) {
  // The names given to Bytes differ from those in TryAddWaiter, so the error shows which operation
  // failed.
  ZV_ASSIGN_OR_RETURN(std::string task_bytes, Bytes(task, "task for notify"));
  ZV_ASSIGN_OR_RETURN(std::string msg_bytes, Bytes(m, "message for notify"));
  ZV_ASSIGN_OR_RETURN(std::string step_bytes, Bytes(step, "step for notify"));
  ZV_ASSIGN_OR_RETURN(std::string run_bytes, Bytes(run, "message for workflow run"));
  // The key order differs from the other scripts: the sorted set comes first and the notification
  // list last. False means that the run moved on or the notification is no longer at the head.
  return ScriptOutcome(ConsumeNotificationScript().Run(
      ctx, client,
      {sorted_set_key, ns::MessageKey(user_id, m.messageid()), ns::StepListKey(user_id, run_id),
       ns::WorkflowRunKey(user_id, run_id), ns::NotificationsKey(user_id, run_id, event_id)},
      {task_bytes, std::to_string(task.notbefore()), msg_bytes, step_bytes, run_bytes,
       notification_id, std::to_string(run.stepcount()), stored_run}));
}

// For a waiter whose run needs no new step here. The existence of the waiter is the only
// condition, so there is no run to compare, and the user comes from the task.
base::Result<bool> TryNotifyWaiter(const Context& ctx, Client& client,
                                   const std::string& sorted_set_key, const std::string& waiter_id,
                                   const std::string& event_id, const proto::Task& task,
                                   const proto::Message& m) {
  ZV_ASSIGN_OR_RETURN(std::string task_bytes, Bytes(task, "task for notify"));
  ZV_ASSIGN_OR_RETURN(std::string msg_bytes, Bytes(m, "message for notify"));
  return ScriptOutcome(NotifyWaiterScript().Run(
      ctx, client,
      {ns::WaitersKey(task.userid(), event_id), sorted_set_key,
       ns::MessageKey(task.userid(), m.messageid())},
      {waiter_id, task_bytes, std::to_string(task.notbefore()), msg_bytes}));
}

// As in TryAddWaiter, the step count of `run` must already include the new step: with a count of 5
// the list must hold 4. False means that the run changed since it was read or that the waiter is
// gone; reading again tells which.
base::Result<bool> TryNotifyWorkflowRun(const Context& ctx, Client& client,
                                        const std::string& run_id, const std::string& event_id,
                                        const std::string& waiter_id,
                                        const std::string& sorted_set_key, const proto::Task& task,
                                        const proto::Message& m, const proto::WorkflowStep& step,
                                        const proto::WorkflowRun& run,
                                        const std::string& stored_run) {
  ZV_ASSIGN_OR_RETURN(std::string task_bytes, Bytes(task, "task for notify"));
  ZV_ASSIGN_OR_RETURN(std::string msg_bytes, Bytes(m, "message for notify"));
  ZV_ASSIGN_OR_RETURN(std::string step_bytes, Bytes(step, "step for notify"));
  ZV_ASSIGN_OR_RETURN(std::string run_bytes, Bytes(run, "message for workflow run"));
  // A reference into the task, used for every key below, so waiter, message, steps and run belong
  // to the same user.
  const std::string& user = task.userid();
  return ScriptOutcome(NotifyWorkflowRunScript().Run(
      ctx, client,
      {ns::WaitersKey(user, event_id), sorted_set_key, ns::MessageKey(user, m.messageid()),
       ns::StepListKey(user, run_id), ns::WorkflowRunKey(user, run_id)},
      {waiter_id, task_bytes, std::to_string(task.notbefore()), msg_bytes, step_bytes, run_bytes,
       std::to_string(run.stepcount()), stored_run}));
}

}  // namespace zolvex::publish
