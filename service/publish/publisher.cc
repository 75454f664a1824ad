#include "service/publish/publisher.h"

#include <algorithm>
#include <iterator>

#include "service/database/workflow_runs.h"
#include "service/deduplication/deduplication.h"
#include "service/events/event_logger.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/step_info.h"
#include "service/publish/workflow.h"
#include "service/types/workflow.h"
#include "service/uid/uid.h"
#include "service/util/httpconv/header.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/lua/script.h"
#include "service/util/sync/thread_pool.h"

namespace zolvex::publish {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;

// Deletes a deduplication record only while it still names the message given, so a record a
// concurrent publish made is never removed.
const lua::Script& ClearDeduplicationScript() {
  static const lua::Script s(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)lua");
  return s;
}

deduplication::DeduplicationRequest DedupRequest(const std::string& message_id,
                                                 const std::string& destination, const Request& r,
                                                 const logging::Logger& log) {
  deduplication::DeduplicationRequest d;
  d.MessageId = message_id;
  d.UserId = r.User->id();
  d.Destination = destination;
  d.DeduplicationId = r.DeduplicationId;
  d.ContentBasedDeduplication = r.ContentBasedDeduplication;
  d.Body = r.BodyText();
  d.Header = r.Header;
  d.CallbackHeader = r.CallbackHeader;
  d.WorkflowRunId = r.WorkflowRunId;
  d.WorkflowCreatedAt = r.WorkflowCreatedAt;
  d.Logger = log;
  return d;
}

// The record and the task a publish builds, kept by each thread from one publish to the next:
// cleared, their texts and lists keep their room, so filling them again allocates little
// (a fresh record allocates each text it sets, and an arena's setting up and cleaning away cost
// about as much). A publish made on a thread while another one there still holds them (none
// does so today) gets records of its own. Past kKeptBodyBytes a body's room is let go.
class RecordLease {
 public:
  RecordLease() {
    thread_local Records kept;
    if (!kept.busy) {
      records_ = &kept;
    } else {
      own_ = std::make_unique<Records>();
      records_ = own_.get();
    }
    records_->busy = true;
  }
  ~RecordLease() {
    records_->message.Clear();
    records_->task.Clear();
    if (records_->message.body().capacity() > kKeptBodyBytes) {
      std::string().swap(*records_->message.mutable_body());
    }
    records_->busy = false;
  }
  RecordLease(const RecordLease&) = delete;
  RecordLease& operator=(const RecordLease&) = delete;

  proto::Message& Message() { return records_->message; }
  proto::Task& Task() { return records_->task; }

 private:
  static constexpr size_t kKeptBodyBytes = 16 << 10;
  struct Records {
    proto::Message message;
    proto::Task task;
    bool busy = false;
  };
  Records* records_ = nullptr;
  std::unique_ptr<Records> own_;
};

// As the database words a failed store of the record.
constexpr char kWriteMessageFailed[] = "failed to write the message to redis";

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Response::WriteJson(util::jsonutil::JsonWriter& w) const {
  w.BeginObject();
  w.Key("messageId").String(MessageId);
  if (!Url.empty()) w.Key("url").String(Url);
  if (Deduplicated) w.Key("deduplicated").Bool(true);
  w.EndObject();
}

void WorkflowResponse::WriteJson(util::jsonutil::JsonWriter& w) const {
  w.BeginObject();
  w.Key("workflowRunId").String(WorkflowRunId);
  w.Key("workflowCreatedAt").Int(WorkflowCreatedAt);
  if (Deduplicated) w.Key("deduplicated").Bool(true);
  w.EndObject();
}

Publisher::Publisher(std::shared_ptr<users::Store> user_store, std::shared_ptr<pool::Pool> pool,
                     validation::URLValidator validator, RetryPolicy retry)
    : user_store_(std::move(user_store)),
      pool_(std::move(pool)),
      url_validator_(std::move(validator)),
      retry_(retry) {}

Publisher::Publisher(users::Store& user_store, pool::Pool& pool, validation::URLValidator validator,
                     RetryPolicy retry)
    : Publisher(std::shared_ptr<users::Store>(&user_store, [](users::Store*) {}),
                std::shared_ptr<pool::Pool>(&pool, [](pool::Pool*) {}), std::move(validator),
                retry) {}

proto::Message Publisher::CreateMessage(const std::string& message_id,
                                        const std::string& topic_name,
                                        const std::string& endpoint_name,
                                        const std::string& destination, const Request& r) {
  proto::Message m;
  FillMessage(m, message_id, topic_name, endpoint_name, destination, r);
  return m;
}

void Publisher::FillMessage(proto::Message& m, const std::string& message_id,
                            const std::string& topic_name, const std::string& endpoint_name,
                            const std::string& destination, const Request& r) {
  auto now = std::chrono::system_clock::now();
  // Texts are set only when they have something: setting a text field that was never set
  // allocates its string even for an empty value, and an empty text is the same as none in the
  // stored record (most of these are empty for most messages).
  m.set_messageid(message_id);
  if (!topic_name.empty()) m.set_topicname(topic_name);
  if (!endpoint_name.empty()) m.set_endpointname(endpoint_name);
  m.set_url(destination);
  m.set_method(r.Method.empty() ? kDefaultMethod : r.Method);
  util::httpconv::HttpHeaderIntoProto(r.Header, m.mutable_header());
  if (r.Body) m.set_body(*r.Body);
  m.set_maxretries(r.Retries);
  auto not_before =
      r.NotBefore ? *r.NotBefore
                  : now + std::chrono::duration_cast<std::chrono::system_clock::duration>(r.Delay);
  m.set_notbefore(UnixMillis(not_before));
  m.set_createdat(UnixMillis(now));
  if (!r.Callback.empty()) m.set_callback(r.Callback);
  if (!r.FailureCallback.empty()) m.set_failurecallback(r.FailureCallback);
  if (!r.ScheduleId.empty()) m.set_scheduleid(r.ScheduleId);
  if (!r.CallerIP.empty()) m.set_callerip(r.CallerIP);
  if (!r.QueueName.empty()) m.set_queuename(r.QueueName);
  m.set_state(kStateActive);
  m.set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(r.Timeout).count());
  util::httpconv::HttpHeaderIntoProto(r.CallbackHeader, m.mutable_callbackheader());
  util::httpconv::HttpHeaderIntoProto(r.FailureCallbackHeader, m.mutable_failurecallbackheader());
  if (!r.WorkflowRunId.empty()) m.set_workflowrunid(r.WorkflowRunId);
  if (!r.WorkflowUrl.empty()) m.set_workflowurl(r.WorkflowUrl);
  m.set_workflowcreatedat(r.WorkflowCreatedAt);
  m.set_hideheaders(r.HideHeaders);
  for (const auto& [k, v] : r.FeatureSet) (*m.mutable_featureset())[k] = v;
  m.set_workflowinitcall(r.WorkflowInitialCall);
  if (!r.FlowControlKey.empty()) m.set_flowcontrolkey(r.FlowControlKey);
  m.set_rate(r.Rate);
  m.set_period(r.Period);
  m.set_parallelism(r.Parallelism);
  m.set_steplistlength(r.StepListLength);
  if (!r.RetryDelayExpr.empty()) m.set_retrydelayexpr(r.RetryDelayExpr);
  for (const auto& l : r.Label) m.add_label(l);
  for (const auto& f : r.RedactFields) m.add_redactfields(f);
  // The caller's credentials are never stored with the message.
  util::httpconv::HttpHeaderIntoProto(r.RawHeaders, m.mutable_requestheaders(),
                                      kHeaderAuthorization);
}

proto::Task Publisher::taskForPublish(const proto::Message& m, const Request& r) {
  proto::Task t;
  fillTaskForPublish(t, m, r);
  return t;
}

void Publisher::fillTaskForPublish(proto::Task& t, const proto::Message& m, const Request& r) {
  t.set_messageid(m.messageid());
  t.set_userid(r.User->id());
  t.set_notbefore(m.notbefore());
  if (!r.FlowControlKey.empty()) t.set_flowcontrolkey(r.FlowControlKey);
  t.set_parallelism(r.Parallelism);
  t.set_rate(r.Rate);
  t.set_period(r.Period);
  t.set_globalparallelism(r.User->quota().maxglobalparallelism());
}

base::Status Publisher::storeForPublish(const Context& ctx, Database& db, const proto::Message& m,
                                        const logging::Logger& log, const Request& r) {
  proto::Task t = taskForPublish(m, r);
  // The partition's own insert, so that a failure reaches the caller instead of only the log.
  base::Status s = db.PartitionForTask(t).Insert(ctx, t);
  if (!s) logging::LogError(s.error(), kLogPutTask, log);
  return s;
}

proto::Task Publisher::taskForEnqueue(const proto::Message& m, const Request& r) {
  proto::Task t;
  t.set_messageid(m.messageid());
  t.set_userid(r.User->id());
  t.set_notbefore(m.notbefore());
  return t;
}

base::Result<std::pair<bool, std::string>> Publisher::Deduplicate(const Context& ctx,
                                                                  const std::string& message_id,
                                                                  const std::string& destination,
                                                                  const logging::Logger& log,
                                                                  const Request& r) {
  using Out = std::pair<bool, std::string>;
  if (r.DeduplicationId.empty() && !r.ContentBasedDeduplication) return Out{false, ""};
  auto db = UserDatabase(*r.User);
  if (!db) return db.error().Wrap("failed to get write database");
  auto [dup, id] = deduplication::Deduplicate(ctx, (*db)->RedisClient(),
                                              DedupRequest(message_id, destination, r, log));
  if (dup) return Out{true, id};
  return Out{false, ""};
}

base::Result<std::shared_ptr<Database>> Publisher::UserDatabase(const proto::User& user) const {
  return pool_->GetDatabase(user.databaseid());
}

void Publisher::ClearDeduplication(const Context& ctx, Database& user_db,
                                   const std::string& message_id, const std::string& destination,
                                   const Request& r, const logging::Logger& log) {
  if (r.DeduplicationId.empty() && !r.ContentBasedDeduplication) return;
  std::string key = ns::DeduplicationKey(
      r.User->id(),
      deduplication::HashDeduplicationRequest(DedupRequest(message_id, destination, r, log)));
  redis::Cmd c = ClearDeduplicationScript().Run(ctx, user_db.RedisClient(), {key}, {message_id});
  if (c.Err())
    logging::LogError(*c.Err(), "failed to clear deduplication of a failed publish", log);
}

namespace {

// A new message's REQUESTED and CREATED go one right behind the other, ahead of its record and
// its task, in the transaction that stores them: the store appends the two entries to the
// user's events stream as one run of adds, and nobody sees the record or the task before either.
// Returns how many of the companions' commands are REQUESTED's.
size_t withNewMessageEvents(partition::Partition::Companions& with,
                            events::EventLogger::Prepared& requested,
                            events::EventLogger::Prepared& created) {
  const size_t sent = requested.commands.size();
  with.before = std::move(requested.commands);
  for (auto& c : created.commands) with.before.push_back(std::move(c));
  requested.commands.clear();
  created.commands.clear();
  return sent;
}

// Reports each event's failure from the companions' outcomes (withNewMessageEvents' order, the
// first `requested_sent` REQUESTED's), and returns CREATED's, to take its entry back should the
// store have failed.
events::EventLogger::Outcomes reportNewMessageEvents(const events::EventLogger::Prepared& requested,
                                                     const events::EventLogger::Prepared& created,
                                                     size_t requested_sent,
                                                     partition::Partition::StoreOutcome& out,
                                                     const logging::Logger& log) {
  events::EventLogger::Outcomes& all = out.before;
  const size_t split = std::min(requested_sent, all.size());
  events::EventLogger::Outcomes mine(std::make_move_iterator(all.begin()),
                                     std::make_move_iterator(all.begin() + split));
  events::EventLogger::Outcomes theirs(std::make_move_iterator(all.begin() + split),
                                       std::make_move_iterator(all.end()));
  events::EventLogger::Report(requested, mine, log);
  events::EventLogger::Report(created, theirs, log);
  return theirs;
}

}  // namespace

struct Publisher::Stored {
  Context ctx;
  std::shared_ptr<Database> db;
  // The user's own database when it is not `db`.
  std::shared_ptr<Database> user_db;
  // The user is held, not its id copied: the id is read where a failure is taken back.
  UserPtr user;
  std::string message_id;
  std::string destination;
  // What the answer names of the record.
  std::string workflow_run_id;
  int64_t workflow_created_at = 0;
  // The record itself, kept only where CREATED is logged after the store (an asynchronous
  // store neither builds nor frees one here).
  std::optional<proto::Message> m;
  std::optional<Request> dedup_view;
  bool events_with_store = false;
  events::EventLogger::Prepared requested;
  events::EventLogger::Prepared created;
  size_t requested_sent = 0;  // of the store's companions (withNewMessageEvents)
  logging::Logger log;
};

Publisher::PublishOutcome Publisher::publish(const Context& ctx, const std::string& topic_name,
                                             const std::string& endpoint_name,
                                             const std::string& destination,
                                             const logging::Logger& log, Request r) {
  return *publishTo(ctx, topic_name, endpoint_name, destination, log, std::move(r), nullptr);
}

void Publisher::PublishAsync(const Context& ctx, const std::string& destination,
                             const logging::Logger& log, Request&& r, PublishDone done) {
  if (auto out = publishTo(ctx, "", "", destination, log, std::move(r), &done)) {
    done(std::move(*out), nullptr);
  }
}

std::optional<Publisher::PublishOutcome> Publisher::publishTo(const Context& ctx,
                                                              const std::string& topic_name,
                                                              const std::string& endpoint_name,
                                                              const std::string& destination,
                                                              const logging::Logger& in_log,
                                                              Request&& r, PublishDone* async) {
  auto fail = [](errors::ZolvexError e) {
    return std::make_tuple(Response{}, WorkflowResponse{}, ErrOpt(std::move(e)));
  };
  // 1. The user's own database holds events, runs and deduplication records.
  auto user_db_r = UserDatabase(*r.User);
  if (!user_db_r) return fail(InternalServerError(user_db_r.error().ToString()));
  Database& user_db = **user_db_r;
  const std::string& user_id = r.User->id();

  // 2. A continuing step takes the run's configuration before the database is chosen (its flow
  // control key picks the database). The run read here serves the rest of this publish.
  std::optional<proto::WorkflowRun> known_run;
  if (!r.WorkflowRunId.empty() && !r.WorkflowInitialCall &&
      r.WorkflowCallType != types::kCallTypeFailureCall) {
    auto run =
        database::GetWorkflowRun(ctx, user_db.RedisClient(), user_id, r.WorkflowRunId, false, 0);
    if (!run) in_log.Error().Err(run.error()).Msg(kLogRunFetchInPublisher);
    if (!run || !*run) return fail(BadRequestError(kErrCancelledWorkflow));
    known_run = std::move(**run);
    modifyConfigurationForWorkflow(r, types::FromProtoHeaders(known_run->triggerheaders()));
  }

  // 3. Database choice: a queue lives in the user's database, a flow-control key in the one
  // its hash names (its counters are there), anything else in any database.
  std::shared_ptr<Database> db;
  logging::Logger log = in_log;
  if (!r.QueueName.empty()) {
    db = *user_db_r;
    log = log.With({logging::Str("queue", r.QueueName)});
  } else {
    auto chosen = r.FlowControlKey.empty() ? pool_->GetRandomDatabase()
                                           : pool_->GetDatabaseWithHash(r.FlowControlKey);
    if (!chosen) return fail(InternalServerError(chosen.error().ToString()));
    db = std::move(*chosen);
    if (!r.FlowControlKey.empty()) log = log.With({logging::Str("flow", r.FlowControlKey)});
  }

  // 4. The id names the database that holds the message.
  auto id = uid::NewMessageId(db->DatabaseId());
  std::string message_id = id ? *id : "";
  log = log.With({logging::Str("messageId", message_id)});

  // 5. Workflow steps are always deduplicated by content.
  if (!r.WorkflowRunId.empty()) {
    log = log.With({logging::Str("workflowRunId", r.WorkflowRunId)});
    r.ContentBasedDeduplication = true;
  }

  // 6. A repeat of a recent request answers the first one's message id.
  auto dup = Deduplicate(ctx, message_id, destination, log, r);
  if (!dup) return fail(InternalServerError(dup.error().ToString()));
  if (dup->first) {
    return PublishOutcome{Response{dup->second, "", true}, WorkflowResponse{"", 0, true},
                          std::nullopt};
  }
  // From here on a failure must not leave a record that would answer a repeat as a duplicate
  // of a message that was never stored.
  // The record is keyed by the request as it stands now, before the workflow shaping below;
  // a request without deduplication needs no copy.
  std::optional<Request> dedup_view;
  if (!r.DeduplicationId.empty() || r.ContentBasedDeduplication) dedup_view = r;
  auto fail_after_dedup = [&](errors::ZolvexError e) {
    if (dedup_view) ClearDeduplication(ctx, user_db, message_id, destination, *dedup_view, log);
    return fail(std::move(e));
  };

  // 7. Workflow shaping may empty the body into the step list; the step and the invoke event
  // keep the body as it came.
  std::string kept_body;
  if (!r.WorkflowRunId.empty() || r.InvokerContext) kept_body = r.BodyText();
  if (auto e = modifyRequestForWorkflow(ctx, user_db, r, message_id, log,
                                        known_run ? &*known_run : nullptr)) {
    return fail_after_dedup(*e);
  }

  // 8.-10. The message record, the step it adds to its run, and its REQUESTED event. The
  // record takes the body over: nothing below reads it from the request.
  std::optional<std::string> body = std::exchange(r.Body, std::nullopt);
  // The record lives for this call only (a stored one goes as its bytes, a kept one is moved
  // out): the thread's own record, whose texts keep their room from one publish to the next.
  RecordLease lease;
  proto::Message& m = lease.Message();
  FillMessage(m, message_id, topic_name, endpoint_name, destination, r);
  if (body) m.set_body(std::move(*body));
  std::optional<proto::StepInfo> step_info;
  if (!m.workflowrunid().empty()) {
    types::WorkflowStep ws{message_id, kept_body, r.WorkflowCallType, r.RawHeaders};
    step_info = CreateStepInfo(ws, m, log);
  }
  // Where the message lives in the user's own database, its REQUESTED and CREATED go in the
  // transaction that stores it and its task, so that no worker can take the task before
  // CREATED is written (and log ACTIVE ahead of it). REQUESTED waits for that transaction only
  // when no workflow event has to come between the two.
  const bool events_with_store = db.get() == &user_db;
  const bool requested_with_store =
      events_with_store && !r.InvokerContext && !(r.WorkflowInitialCall && !r.TriggerBySdk);
  events::EventLogger::Prepared requested;
  if (requested_with_store) {
    requested =
        user_db.EventLogger().PrepareRequested(user_id, m, step_info ? &*step_info : nullptr, log);
  } else {
    user_db.EventLogger().LogRequested(ctx, user_id, m, step_info ? &*step_info : nullptr, log);
  }

  // 11. A run started by another run: the invoker must exist, and its creation time goes into
  // the event that links the two.
  int64_t invoker_created_at = 0;
  if (r.InvokerContext) {
    auto inv = database::GetWorkflowRun(ctx, user_db.RedisClient(), user_id,
                                        r.InvokerContext->workflowrunid(), false, 0);
    if (!inv) {
      log.Error().Err(inv.error()).Msg(kLogInvokerRunFetch);
      return fail_after_dedup(InternalServerError(kErrInvokerRunFetch));
    }
    if (!*inv) return fail_after_dedup(BadRequestError(kErrInvokerRunMissing));
    invoker_created_at = (*inv)->createdat();
    user_db.EventLogger().LogInvoked(ctx, user_id, invoker_created_at, *r.InvokerContext, m,
                                     kept_body, log);
  }

  // 12. A run's first call starts it (the SDK logs the start of the runs it triggers itself).
  if (r.WorkflowInitialCall && !r.TriggerBySdk) {
    std::vector<std::string> labels(m.label().begin(), m.label().end());
    std::vector<std::string> redact(m.redactfields().begin(), m.redactfields().end());
    user_db.EventLogger().LogWorkflowRunStarted(
        ctx, user_id, m.workflowurl(), r.WorkflowRunId, m.workflowcreatedat(),
        r.InvokerContext ? &*r.InvokerContext : nullptr, invoker_created_at, labels, m.callerip(),
        m.flowcontrolkey(), redact, log);
  }

  // 13.-14. The message and its task (or queue entry). Without its task or queue entry the
  // message would never be delivered: answer the failure, and take the stored record back.
  events::EventLogger::Prepared created;
  partition::Partition::Companions with;
  size_t requested_sent = 0;
  if (events_with_store) {
    created = user_db.EventLogger().PrepareCreated(user_id, m, log);
    requested_sent = withNewMessageEvents(with, requested, created);
  }
  if (r.QueueName.empty()) {
    // One transaction: the record and the task are stored together or not at all.
    proto::Task& task = lease.Task();
    fillTaskForPublish(task, m, r);
    auto st = std::make_shared<Stored>();
    st->ctx = ctx;
    st->db = db;
    // Where the message lives in the user's own database one reference serves both, and the
    // request's hold on the user passes to the store (nothing below reads it from the request):
    // each reference counted here is counted on a record every serving thread shares.
    if (db.get() != &user_db) st->user_db = *user_db_r;
    st->user = std::move(r.User);
    st->message_id = std::move(message_id);
    // Only taking back a deduplication record reads the destination.
    if (dedup_view) st->destination = destination;
    st->workflow_run_id = m.workflowrunid();
    st->workflow_created_at = m.workflowcreatedat();
    st->dedup_view = std::move(dedup_view);
    st->events_with_store = events_with_store;
    st->requested = std::move(requested);
    st->requested_sent = requested_sent;
    st->created = std::move(created);
    st->log = std::move(log);
    if (async != nullptr && events_with_store) {
      auto b = proto::MarshalMessage(m);
      if (b.ok()) {
        // The record went as its bytes: CREATED went with the store, and the answer needs
        // only what `st` names of it.
        // A stored message is answered at once; taking a refused one back waits on the store,
        // so that goes to the shared pool.
        db->PartitionForTask(task).InsertWithMessageAsync(
            ctx, task, ns::MessageKey(user_id, st->message_id), std::move(*b), std::move(with),
            [st, done = std::move(*async)](partition::Partition::StoreOutcome out) mutable {
              if (!out.message.ok()) out.message = out.message.error().Wrap(kWriteMessageFailed);
              if (out.message.ok() && out.task.ok()) {
                PublishOutcome answer = finishStore(*st, std::move(out));
                done(std::move(answer), std::move(st));
                return;
              }
              util::sync::ThreadPool::Shared().Submit(
                  [st = std::move(st), done = std::move(done), out = std::move(out)]() mutable {
                    PublishOutcome answer = finishStore(*st, std::move(out));
                    done(std::move(answer), std::move(st));
                  });
            });
        return std::nullopt;
      }
    }
    auto out = db->PutMessageAndTask(ctx, user_id, m, task, events_with_store ? &with : nullptr);
    st->m = std::move(m);
    return finishStore(*st, std::move(out));
  }
  // A queue lives in the user's own database: the record, the queue entry and the events go
  // in one transaction.
  auto out = db->PutMessageAndEnqueue(ctx, user_id, m,
                                      ns::OrderedQueueKey(user_id, r.QueueNameWithCreatedAt),
                                      taskForEnqueue(m, r), with);
  events::EventLogger::Outcomes created_outcome =
      reportNewMessageEvents(requested, created, requested_sent, out, log);
  if (!out.message.ok()) {
    logging::LogError(out.message.error(), kLogPutMessage, log);
    user_db.EventLogger().Withdraw(ctx, user_id, created, created_outcome, log);
    return fail_after_dedup(InternalServerError(kErrPutMessage));
  }
  if (!out.task.ok()) {
    logging::LogError(out.task.error(), kLogEnqueue, log);
    // A CREATED that went out in the transaction is taken back like the record.
    user_db.EventLogger().Withdraw(ctx, user_id, created, created_outcome, log);
    redis::Cmd c = db->RedisClient().Do(ctx, {"DEL", ns::MessageKey(user_id, message_id)});
    if (c.Err())
      logging::LogError(*c.Err(), "failed to remove the message of a failed publish", log);
    return fail_after_dedup(InternalServerError(kErrEnqueue));
  }
  return PublishOutcome{Response{message_id, "", false},
                        WorkflowResponse{m.workflowrunid(), m.workflowcreatedat(), false},
                        std::nullopt};
}

Publisher::PublishOutcome Publisher::finishStore(Stored& s,
                                                 partition::Partition::StoreOutcome out) {
  const Context& ctx = s.ctx;
  const logging::Logger& log = s.log;
  Database& db = *s.db;
  Database& user_db = s.user_db ? *s.user_db : db;
  auto fail_after_dedup = [&](errors::ZolvexError e) {
    if (s.dedup_view) {
      ClearDeduplication(ctx, user_db, s.message_id, s.destination, *s.dedup_view, log);
    }
    return PublishOutcome{Response{}, WorkflowResponse{}, ErrOpt(std::move(e))};
  };
  // What went out with the store: the events' failures are logged, and a CREATED is kept to be
  // taken back if the store failed.
  events::EventLogger::Outcomes created_outcome;
  if (s.events_with_store) {
    created_outcome = reportNewMessageEvents(s.requested, s.created, s.requested_sent, out, log);
  }
  // A store that refuses every write the same way is logged once per interval.
  auto log_refusal = [&](const base::Error& e, std::string_view what) {
    int64_t left_out = 0;
    if (!db.Refusals().Allow(e.ToString(), &left_out)) return;
    logging::LogError(e, what,
                      left_out > 0 ? log.With({logging::Int("alikeNotLogged", left_out)}) : log);
  };
  if (!out.message.ok()) {
    log_refusal(out.message.error(), kLogPutMessage);
    if (s.events_with_store)
      user_db.EventLogger().Withdraw(ctx, s.user->id(), s.created, created_outcome, log);
    return fail_after_dedup(InternalServerError(kErrPutMessage));
  }
  if (!out.task.ok()) {
    log_refusal(out.task.error(), kLogPutTask);
    // A CREATED that went out in the transaction is taken back like the record.
    if (s.events_with_store)
      user_db.EventLogger().Withdraw(ctx, s.user->id(), s.created, created_outcome, log);
    redis::Cmd c = db.RedisClient().Do(ctx, {"DEL", ns::MessageKey(s.user->id(), s.message_id)});
    if (c.Err())
      logging::LogError(*c.Err(), "failed to remove the message of a failed publish", log);
    return fail_after_dedup(InternalServerError(kErrPutTask));
  }
  // 15. Stored and due for delivery: CREATED (written with the store above when it could be).
  if (!s.events_with_store && s.m) user_db.EventLogger().LogCreated(ctx, s.user->id(), *s.m, log);
  // Nothing reads the ids of a stored message after its answer: they move into it.
  return PublishOutcome{
      Response{std::move(s.message_id), "", false},
      WorkflowResponse{std::move(s.workflow_run_id), s.workflow_created_at, false}, std::nullopt};
}

std::pair<Response, ErrOpt> Publisher::PublishToUrl(const Context& ctx,
                                                    const std::string& destination,
                                                    const logging::Logger& log, Request r) {
  auto [resp, wf, err] = publish(ctx, "", "", destination, log, std::move(r));
  return {std::move(resp), std::move(err)};
}

std::pair<WorkflowResponse, ErrOpt> Publisher::PublishToWorkflow(const Context& ctx,
                                                                 const std::string& workflow_url,
                                                                 const logging::Logger& log,
                                                                 Request r) {
  auto [resp, wf, err] = publish(ctx, "", "", workflow_url, log, std::move(r));
  return {std::move(wf), std::move(err)};
}

std::pair<std::vector<ResponseOrError>, ErrOpt> Publisher::PublishToTopic(
    const Context& ctx, const std::string& topic_name, const logging::Logger& log,
    const Request& in) {
  auto topic = user_store_->GetTopic(ctx, in.User->id(), topic_name);
  if (!topic) {
    log.Error().Err(topic.error()).Msg("failed to get topic");
    return {{}, InternalServerError("failed to get topic: " + topic.error().ToString())};
  }
  if (!*topic) return {{}, NotFoundError("topic", topic_name)};
  Request r = in;
  if (!(*topic)->headers().empty()) {
    HeaderMap merged = types::FromProtoHeaders((*topic)->headers());
    util::httpconv::MergeHeaders(in.RawHeaders, merged);
    auto [rebuilt, err] =
        CreateRequest(std::nullopt, in.User, in.Body, merged, in.CallerIP, in.QueueName,
                      in.QueueNameWithCreatedAt, in.ScheduleId, url_validator_);
    if (err) return {{}, err};
    r = std::move(rebuilt);
  }
  std::vector<ResponseOrError> out;
  for (const auto& ep : (*topic)->endpoints()) {
    auto [resp, wf, err] = publish(ctx, topic_name, ep.name(), ep.url(), log, r);
    if (err) {
      out.push_back({std::nullopt, err->AsError()});
    } else {
      resp.Url = ep.url();
      out.push_back({std::move(resp), std::nullopt});
    }
  }
  return {std::move(out), std::nullopt};
}

// ---- callbacks ----

std::pair<Response, std::optional<base::Error>> Publisher::PublishToCallback(
    const Context& ctx, const std::string& callback_url, const types::CallbackMessage& cb,
    const UserPtr& user, const proto::HeaderMap& callback_header, const proto::WorkflowRun* run,
    const logging::Logger& log) {
  if (auto s = url_validator_.Validate(callback_url); !s) {
    return {Response{}, s.error().Wrap("failed to validate URL (" + callback_url + ")")};
  }
  std::string body = cb.ToJson();
  HeaderMap headers = types::FromProtoHeaders(callback_header);
  headers[kHeaderContentType] = {"application/json"};
  auto [r, err] = CreateRequest(std::nullopt, user, body, headers, cb.CallerIP, "", "",
                                cb.ScheduleId, url_validator_);
  if (err) return {Response{}, err->AsError()};
  if (run != nullptr) {
    r.IsWorkflowFailureCallback = true;
    HeaderMap trigger = types::FromProtoHeaders(run->triggerheaders());
    modifyConfigurationForWorkflow(r, trigger);
    modifyUserHeadersForWorkflow(r, trigger);
  }
  r.WorkflowCreatedAt = cb.WorkflowCreatedAt;
  auto [resp, wf, perr] = publish(ctx, "", "", callback_url, log, std::move(r));
  if (perr) return {Response{}, perr->AsError()};
  return {std::move(resp), std::nullopt};
}

// ---- invoke results ----

base::Result<std::string> mergeInvokeStepAndResultData(const proto::Step& step,
                                                       const std::string& body, bool is_canceled,
                                                       bool is_failed) {
  types::WorkflowResponse result{body, is_canceled, is_failed};
  util::jsonutil::JsonWriter rw;
  result.WriteJson(rw);
  ZV_RETURN_IF_ERROR(rw.status());
  types::Step s;
  s.StepId = step.stepid();
  s.StepName = step.stepname();
  s.StepType = step.steptype();
  s.Out = rw.Take();
  s.SleepFor = step.sleepfor();
  s.SleepUntil = step.sleepuntil();
  s.Concurrent = step.concurrent();
  s.TargetStep = step.targetstep();
  s.WaitEventId = step.waiteventid();
  s.WaitTimeoutDuration = step.waittimeoutduration();
  s.WaitTimeoutDeadline = step.waittimeoutdeadline();
  s.WaitTimeout = step.waittimeout();
  util::jsonutil::JsonWriter w;
  s.WriteJson(w);
  ZV_RETURN_IF_ERROR(w.status());
  return w.Take();
}

ErrOpt Publisher::Invoke(const Context& ctx, const proto::InvokerContext* invoker,
                         const UserPtr& user, const std::string& body, bool is_canceled,
                         bool is_failed, const logging::Logger& in_log) {
  if (invoker == nullptr) return std::nullopt;
  logging::Logger log =
      in_log.With({logging::Str("invokerWorkflowRunId", invoker->workflowrunid())});
  auto step = mergeInvokeStepAndResultData(invoker->step(), body, is_canceled, is_failed);
  if (!step) return InternalServerError(step.error().ToString());
  HeaderMap headers = types::FromProtoHeaders(invoker->headers());
  if (invoker->workflowcreatedat() != 0) {
    resetHeaderValue(headers, kHeaderWorkflowCreatedAt,
                     {std::to_string(invoker->workflowcreatedat())});
  }
  auto [r, err] = CreateRequest(std::nullopt, user, *step, headers, "", "", "", "", url_validator_);
  if (err) return err;
  std::string url = r.WorkflowUrl;
  Request kept = r;
  auto [resp, wf, perr] = publish(ctx, "", "", url, log, std::move(r));
  if (perr) {
    logInvokeFailureResultStep(ctx, user, *invoker, body, is_canceled, is_failed, log, kept);
    return perr;
  }
  return std::nullopt;
}

void Publisher::logInvokeFailureResultStep(const Context& ctx, const UserPtr& user,
                                           const proto::InvokerContext& invoker,
                                           const std::string& body, bool is_canceled,
                                           bool is_failed, const logging::Logger& log,
                                           const Request& r) {
  if (invoker.workflowcreatedat() == 0) return;
  auto db = UserDatabase(*user);
  if (!db) {
    log.Error().Err(db.error()).Msg("failed to get database");
    return;
  }
  auto id = uid::NewMessageId((*db)->DatabaseId());
  proto::Message m = CreateMessage(id ? *id : "", "", "", r.WorkflowUrl, r);
  proto::StepInfo step = CreateInvokeResultStepInfo(m, invoker, body, is_canceled, is_failed, log);
  m.set_workflowcreatedat(invoker.workflowcreatedat());
  events::EventLogger& events = (*db)->EventLogger();
  events.LogRequested(ctx, user->id(), m, &step, log);
  events.LogCreated(ctx, user->id(), m, log);
  events.LogActive(ctx, user->id(), m, log);
  events.LogDelivered(ctx, user->id(), m, log);
}

}  // namespace zolvex::publish
