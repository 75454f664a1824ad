// Workflow runs: the steps of one run, ending one run (cancelled, or finished with the caller's
// result) and cancelling many runs at once.
#include "service/api/public/auth.h"
#include "service/api/public/bulk.h"
#include "service/api/public/records.h"
#include "service/backgroundworker/cancel.h"
#include "service/database/workflow_runs.h"
#include "service/events/event_logger.h"
#include "service/proto/event.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/paramutil/param.h"
#include "service/validation/key_part.h"

namespace zolvex::api::publicapi {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;

constexpr char kWorkflow[] = "workflow";
constexpr char kRunIdParam[] = "workflowRunId";
// Optional request header of the delete route, handed to ParseWorkflowCreatedAt together with the
// run id.
constexpr char kCreatedAtHeader[] = "Nelvora-Workflow-CreatedAt";
// Looked up among the headers that triggered the run, not those of the current request.
constexpr char kFlowControlKeyHeader[] = "Nelvora-Flow-Control-Key";
constexpr char kUserDatabaseNotFound[] = "user database not found";
constexpr char kCannotUnmarshal[] = "workflow can not be unmarshalled ";
constexpr char kCannotDelete[] = "workflow can not be deleted ";
constexpr char kInvokeFailed[] = "failed to invoke workflow run";
constexpr char kNoPublisher[] = "the message publisher is not configured";

// Returns the database or an error, not both, so callers must test the error before using the
// pointer. A missing pool and a failed lookup give the same message. The shared pointer keeps the
// database alive while the handler works with it.
std::pair<std::shared_ptr<database::Database>, MaybeError> RunsDatabase(Public& api,
                                                                        const proto::User& user) {
  pool::Pool* pool = api.Pipe().DatabasePool();
  if (pool == nullptr) return {nullptr, InternalServerError(kUserDatabaseNotFound)};
  auto db = pool->GetDatabase(user.databaseid());
  if (!db) return {nullptr, InternalServerError(kUserDatabaseNotFound)};
  return {*db, std::nullopt};
}

// `record` appears just in the error text. With "GetWorkflowRequest" and an empty id, the reply
// reads: Key: 'GetWorkflowRequest.WorkflowRunId' Error:Field validation for 'WorkflowRunId' failed
// on the 'required' tag.
std::pair<std::string, MaybeError> RunIdParam(server::Ctx& c, const char* record) {
  std::string id = c.Param(kRunIdParam);
  if (auto st = server::FieldRules(record).Required("WorkflowRunId", id).Result(); !st) {
    return {"", BadRequestError(st.error().ToString())};
  }
  return {id, std::nullopt};
}

// DELETE "/v2/workflows/runs": from the JSON body (lists must be arrays) or the query.
struct CancelWorkflowRunsRequest : server::Validator {
  // callerIp and callerIP are two spellings of one filter. Both are bound, and
  // BulkCancelWorkflowRuns merges them after parsing.
  std::vector<std::string> workflowRunIds, workflowUrl, callerIp, callerIP, flowControlKey, label,
      host, path;
  // Zero means "not given" here, unlike the DLQ requests, which use kAbsent.
  int64_t fromDate = 0, toDate = 0, count = 0;
  bool workflowUrlExactMatch = false, async = false;
  // Shared by JSON and query binding. A query parameter not named here is refused by QueryParser,
  // so removing a line makes requests that still send that name fail.
  template <typename B>
  void Bind(B& b) {
    b.Field("workflowRunIds", &workflowRunIds);
    b.Field("workflowUrl", &workflowUrl);
    b.Field("fromDate", &fromDate);
    b.Field("toDate", &toDate);
    b.Field("callerIp", &callerIp);
    b.Field("callerIP", &callerIP);
    b.Field("flowControlKey", &flowControlKey);
    b.Field("label", &label);
    b.Field("workflowUrlExactMatch", &workflowUrlExactMatch);
    b.Field("host", &host);
    b.Field("path", &path);
    b.Field("async", &async);
    b.Field("count", &count);
  }
  void BindJson(server::JsonBinder& b) override { Bind(b); }
  void BindQuery(server::QueryBinder& b) override { Bind(b); }
  // Splits comma-joined items in place, through a cast because the base declares the method const.
  // It must run before the filter is built or the run ids are checked, which holds because both
  // parsers end with it.
  base::Status Validate() const override {
    auto* self = const_cast<CancelWorkflowRunsRequest*>(this);
    for (auto* l : {&self->workflowRunIds, &self->workflowUrl, &self->callerIp, &self->callerIP,
                    &self->flowControlKey, &self->label, &self->host, &self->path}) {
      *l = util::paramutil::SplitCommaList(*l);
    }
    return base::Ok();
  }
};

// Builds the filter for cancelling by properties. Run ids are left out on purpose of the key set:
// they take their own path in BulkCancelWorkflowRuns.
types::CancelFilter CreateWorkflowCancelFilter(const CancelWorkflowRunsRequest& r) {
  types::CancelFilter f;
  // An empty list adds no key, so "not given" and "given but empty" look the same to the filter's
  // reader.
  auto put = [&f](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) f[key] = v;
  };
  put("workflowUrl", r.workflowUrl);
  put("callerIp", r.callerIp);
  put("flowControlKey", r.flowControlKey);
  put("label", r.label);
  put("host", r.host);
  put("path", r.path);
  // A date of 0 counts as absent, so it sets no bound.
  if (r.fromDate != 0) types::SetFilterInt(f, "fromDate", r.fromDate);
  if (r.toDate != 0) types::SetFilterInt(f, "toDate", r.toDate);
  // Filter values are lists of strings, so the flag is stored as the text "true". When false, the
  // key is missing rather than "false".
  if (r.workflowUrlExactMatch) f["workflowUrlExactMatch"] = {"true"};
  return f;
}

// Three cancelled runs without an action give {"cancelled":3}; with an action id, the actionId key
// follows the count.
std::string CancelledJson(int64_t n, const std::string& action_id) {
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("cancelled").Int(n);
  if (!action_id.empty()) w.Key("actionId").String(action_id);
  w.EndObject();
  return w.Take();
}

// Ends a run as a success whose final result is `body`.
MaybeError DeleteSingleWorkflowRun(Public& api, const Context& ctx, database::Database& db,
                                   const UserPtr& user, const std::string& run_id,
                                   int64_t created_at, const std::string& body,
                                   const std::string& caller_ip, const logging::Logger& log) {
  // The deletion returns the removed run, and its invoker, headers and creation time are needed
  // below. After this call the stored run is no longer the source for them.
  auto run = database::DeleteWorkflow(ctx, db.RedisClient(), user->id(), run_id, created_at, log);
  if (!run) return InternalServerError(kCannotDelete + run.error().ToString());
  // Without a run, or with a run that has no steps, the request still succeeds, but no invoker is
  // called and no success event is logged.
  if (!run->has_value() || (*run)->steps_size() == 0) return std::nullopt;
  const proto::WorkflowRun& r = **run;
  // A run that was invoked by another one hands `body` back to it as the result.
  if (r.has_invokercontext()) {
    // A failed invocation is logged and not returned: the run has already been deleted, so the
    // success event below is still written and the caller gets a success.
    if (auto err = api.Pipe().Invoke(ctx, &r.invokercontext(), user, body, false, false, log)) {
      log.Warn().Str("error", err->Text()).Msg(kInvokeFailed);
    }
  }
  // Converted to the plain header form so that the flow control key can be looked up by name for
  // the event.
  util::httpconv::Header trigger = util::httpconv::ProtoToHttpHeader(r.triggerheaders());
  db.EventLogger().LogWorkflowRunSuccess(ctx, user->id(), r.url(), run_id, r.createdat(), body,
                                         caller_ip, proto::Labels(r),
                                         util::httpconv::Get(trigger, kFlowControlKeyHeader), log);
  return std::nullopt;
}

}  // namespace

namespace handlers {

// Replies with the steps of the run, not the whole run record.
base::Status GetWorkflowRun(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [id, err] = RunIdParam(c, "GetWorkflowRequest");
  if (err) return WriteError(c, *err);
  auto [db, dberr] = RunsDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  auto run = database::GetWorkflowRun(c.Context(), db->RedisClient(), user->id(), id, true, -1);
  // A lookup that fails and a run that does not exist are both answered with 404.
  if (!run || !run->has_value()) return WriteError(c, NotFoundError(kWorkflow, id));
  auto steps = database::Database::JsonMarshallWorkflow((*run)->steps());
  if (!steps)
    return WriteError(c, InternalServerError(kCannotUnmarshal + steps.error().ToString()));
  // The steps are already JSON text, so they are sent as they are instead of being encoded a
  // second time.
  return c.SendString(200, std::move(*steps));
}

// Ends one run in one of two ways, chosen by the `cancel` query parameter: cancelled, or finished
// with the request body as its result. Both paths share the creation time, the database and the
// logger prepared first.
base::Status DeleteWorkflowRun(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [id, err] = RunIdParam(c, "DeleteWorkflowRunRequest");
  if (err) return WriteError(c, *err);
  // Worked out before the database is touched, because both ways of ending the run need the
  // creation time next to the id.
  auto [created_at, cerr] =
      api.Pipe().ParseWorkflowCreatedAt(std::nullopt, id, std::string(c.Header(kCreatedAtHeader)));
  if (cerr) return WriteError(c, *cerr);
  auto [db, dberr] = RunsDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  const std::string caller_ip = CallerIp(c);
  logging::Logger log = api.Log().With({logging::Str("userId", user->id())});
  // Cancelling is the default. A missing parameter and a value ParseBool cannot read both leave it
  // true, so finishing the run takes an explicit false, such as cancel=false.
  bool cancel = true;
  if (auto q = c.Query("cancel")) cancel = ParseBool(*q).value_or(true);
  MaybeError result;
  if (cancel) {
    // Needed for cancelling alone, so finishing a run works without a configured publisher.
    publish::Publisher* publisher = api.Pipe().MessagePublisher();
    if (publisher == nullptr) return WriteError(c, InternalServerError(kNoPublisher));
    // The pool is dereferenced without a test here because RunsDatabase above returns an error
    // when there is none.
    auto [cancelled, e] = backgroundworker::CancelSingleWorkflowRun(
        c.Context(), *api.Pipe().DatabasePool(), *publisher, *db, user, id, created_at, log, {},
        caller_ip);
    result = e;
  } else {
    // The raw body is used as the final result without being parsed; an empty body gives an empty
    // result.
    result = DeleteSingleWorkflowRun(api, c.Context(), *db, user, id, created_at, c.Body(),
                                     caller_ip, log);
  }
  if (result) return WriteError(c, *result);
  return c.SendString(200, "");
}

// Cancels either the runs named by id or those that match the filter. Ids win: when there are
// some, the filter built below is not used.
base::Status BulkCancelWorkflowRuns(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [db, dberr] = RunsDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  CancelWorkflowRunsRequest req;
  // A non-empty body is parsed as strict JSON and the query is then not read at all.
  base::Status st =
      c.Body().empty() ? server::QueryParser(c, req) : server::ParseBodyAsJson(c, req);
  if (!st) return WriteError(c, BadRequestError(st.error().ToString()));
  // Matters for the query, where names are matched exactly. In JSON, a lone callerIP key already
  // fills callerIp through the match that ignores case. When both spellings are given, callerIp
  // wins.
  if (req.callerIp.empty()) req.callerIp = req.callerIP;
  types::CancelFilter filter = CreateWorkflowCancelFilter(req);
  const std::string caller_ip = CallerIp(c);
  logging::Logger log =
      api.Log().With({logging::Str("userId", user->id()), logging::Str("callerIp", caller_ip)});
  // The ids are checked in a loop of their own before the first cancel, so one bad id refuses the
  // request with no run cancelled.
  for (const std::string& id : req.workflowRunIds) {
    if (auto bad = validation::CheckKeyPart("workflowRunIds", id)) {
      return WriteError(c, BadRequestError(bad->Text()));
    }
  }
  if (!req.workflowRunIds.empty()) {
    publish::Publisher* publisher = api.Pipe().MessagePublisher();
    if (publisher == nullptr) return WriteError(c, InternalServerError(kNoPublisher));
    auto [cancelled, e] =
        backgroundworker::CancelWorkflowRuns(c.Context(), *api.Pipe().DatabasePool(), *publisher,
                                             *db, user, req.workflowRunIds, log, caller_ip);
    if (e) return WriteError(c, *e);
    return c.SendJson(200, CancelledJson(cancelled, ""));
  }
  // Reached when no ids were given. The filter is moved, so it must not be used after this call.
  return ReplyBulkCancel(api, c, user, std::move(filter), req.async, types::kModeWorkflow, 200);
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
