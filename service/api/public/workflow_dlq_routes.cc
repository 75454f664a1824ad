// The workflow entries of the DLQ: list and delete them, start a failed run again from its
// first step (restart) or from the step that failed (resume), send a failed failure callback
// once more, and cancel a failure callback still in progress.
#include "service/api/public/auth.h"
#include "service/api/public/dlq_request.h"
#include "service/dlq/resume/resume.h"
#include "service/proto/event.pb.h"
#include "service/proto/user.pb.h"
#include "service/uid/uid.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/paramutil/param.h"

namespace zolvex::api::publicapi {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;

constexpr char kNoPublisher[] = "the message publisher is not configured";
constexpr char kNoInProgress[] = "there is no in-progress failure callback to cancel";
constexpr char kNoCallbackInfo[] = "failure callback information is not found";
// Ends in a colon and a space because the text of the parse error is appended directly. The two
// constants after it are used the same way, so keep the ending when rewording them.
constexpr char kInvalidMessageId[] = "invalid message id: ";
constexpr char kFailedToGetDatabase[] = "failed to get database: ";
constexpr char kFailedToCancel[] = "failed to cancel message: ";
constexpr char kCallbackNotCancelled[] = "failed to cancel the failure callback";

// The filter of the bulk resume and restart routes, from the query or a JSON body.
struct BulkResumeOrRestartWorkflowRequest : server::Validator {
  // cursor and dlqIds decide which entries are visited and stay out of ToFilter(). The other
  // lists, dates and strings narrow that choice through the filter.
  std::string cursor, workflowRunId;
  std::vector<std::string> dlqIds, workflowUrl, label, failureFunctionState, callerIp,
      flowControlKey;
  // kAbsent marks a number the request did not give. Count() turns it into nullopt, so test for it
  // before using one of these values as a number.
  int64_t count = kAbsent, fromDate = kAbsent, toDate = kAbsent, workflowCreatedAt = kAbsent;
  void BindJson(server::JsonBinder& b) override { bindFields(b); }
  void BindQuery(server::QueryBinder& b) override { bindFields(b); }
  // One list of names serves both JSON and query binding, so the two forms accept the same fields.
  // Strict JSON parsing and QueryParser refuse names that are not bound, so a new filter field
  // must be added here as well as in ToFilter().
  template <class Binder>
  void bindFields(Binder& b) {
    b.Field("cursor", &cursor);
    b.Field("dlqIds", &dlqIds);
    b.Field("count", &count);
    b.Field("fromDate", &fromDate);
    b.Field("toDate", &toDate);
    b.Field("workflowUrl", &workflowUrl);
    b.Field("workflowRunId", &workflowRunId);
    b.Field("workflowCreatedAt", &workflowCreatedAt);
    b.Field("label", &label);
    b.Field("failureFunctionState", &failureFunctionState);
    b.Field("callerIp", &callerIp);
    b.Field("flowControlKey", &flowControlKey);
  }
  // Runs after binding, as the last step of both parsers, and rewrites the list fields in place so
  // that comma-joined values become separate items. Validate() is const in the base, hence the
  // cast; it is defined behaviour only while the record itself is a non-const object, as `req` in
  // the bulk route is.
  base::Status Validate() const override {
    auto* self = const_cast<BulkResumeOrRestartWorkflowRequest*>(this);
    for (auto* l : {&self->dlqIds, &self->workflowUrl, &self->label, &self->failureFunctionState,
                    &self->callerIp, &self->flowControlKey}) {
      *l = util::paramutil::SplitCommaList(*l);
    }
    return base::Ok();
  }
  // Expects the lists as Validate() left them. The source is fixed to workflow entries, so a
  // caller cannot widen the filter to other kinds of DLQ entries.
  dlq::Filter ToFilter() const {
    dlq::Filter f;
    f.Source = dlq::dlqshared::kSourceWorkflow;
    f.FromDate = Given(fromDate);
    f.ToDate = Given(toDate);
    f.WorkflowUrl = workflowUrl;
    f.WorkflowRunId = workflowRunId;
    f.WorkflowCreatedAt = Given(workflowCreatedAt);
    f.Label = label;
    f.FailureFunctionState = failureFunctionState;
    f.CallerIP = callerIp;
    f.FlowControlKey = flowControlKey;
    return f;
  }
  // Clamps before narrowing, so a large count does not wrap around: 3000000000 becomes 2147483647.
  // An absent count stays nullopt, which leaves the page size to the pagination call.
  std::optional<int> Count() const {
    if (count == kAbsent) return std::nullopt;
    return static_cast<int>(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX));
  }
};

// Starts the new run for one entry but leaves the entry in the DLQ. Both callers delete it
// themselves once this returns without an error, and both hold the entry's claim around the call.
std::pair<publish::WorkflowResponse, MaybeError> ResumeOrRestart(
    Public& api, const Context& ctx, database::Database& db, const UserPtr& user,
    const proto::Message& entry, bool resume, const util::httpconv::Header& headers,
    const std::string& caller_ip) {
  publish::Publisher* publisher = api.Pipe().MessagePublisher();
  if (publisher == nullptr) return {{}, InternalServerError(kNoPublisher)};
  logging::Logger log = api.Log().With({logging::Str("userId", user->id())});
  // Resuming needs the user's database and the caller's address as well; a restart uses neither.
  if (resume) {
    return dlq::resume::ResumeWorkflow(*publisher, ctx, user, db, headers, entry, caller_ip, log);
  }
  return dlq::resume::RestartWorkflow(*publisher, ctx, user, headers, entry, log);
}

// Shared body of the single-entry routes; `resume` picks the step to start from. The order
// matters: cheap checks first, then the claim, then read, start and delete, all under that claim.
base::Status WorkflowDlqResumeOrRestart(Public& api, server::Ctx& c, bool resume) {
  auto [id, ierr] = DlqIdParam(c, "DlqActionRequest");
  if (ierr) return WriteError(c, *ierr);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  // Checked before the entry is claimed or read, so a user above quota starts nothing and the
  // entry stays as it was.
  if (auto e = api.UserStore().IsUserAboveQuota(*user)) return WriteError(c, *e);
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  // A request repeated while the first runs reads the entry once the first deleted it: 404.
  auto claim = api.DlqEntryClaims().Take(user->id(), id);
  // Must come after the claim. An entry read before it could already have been handled by a
  // request that held the claim until then.
  auto [entry, err] = d->GetMessage(c.Context(), *user, id, false);
  if (err) return WriteError(c, *err);
  if (!entry) return WriteError(c, NotFoundError("dlq", id));
  // The run is started before the entry is deleted. If the start fails, the function returns below
  // with the entry still in the DLQ, so the run can be tried again.
  auto [resp, rerr] =
      ResumeOrRestart(api, c.Context(), *db, user, *entry, resume, RequestHeaders(c), CallerIp(c));
  if (rerr) return WriteError(c, *rerr);
  if (auto [removed, e] = d->DeleteMessage(c.Context(), *user, id); e) return WriteError(c, *e);
  return c.SendJson(200, Json(resp));
}

// Shared body of the bulk routes. Entries come either from the ids in the request or from one page
// of the filtered DLQ, and both ways go through `handle`, which claims, rereads, starts and
// deletes one entry at a time.
base::Status BulkResumeOrRestartWorkflow(Public& api, server::Ctx& c, bool resume) {
  BulkResumeOrRestartWorkflowRequest req;
  if (auto st = server::BodyOrQueryParser(c, req); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  auto [user_v, uerr] = GetUserFromContext(c);
  auto& user = user_v;  // a plain name: lambdas below capture it
  if (uerr) return WriteError(c, *uerr);
  // Tested once for the whole request, not again between entries.
  if (auto e = api.UserStore().IsUserAboveQuota(*user)) return WriteError(c, *e);
  auto [db_v, dberr] = UserDatabase(api, *user);
  auto& db = db_v;  // a plain name: lambdas below capture it
  if (dberr) return WriteError(c, *dberr);
  auto [d_v, derr] = NodeDlq(api);
  auto& d = d_v;  // a plain name: lambdas below capture it
  if (derr) return WriteError(c, *derr);
  const dlq::Filter filter = req.ToFilter();
  const std::string caller_ip = CallerIp(c);
  // Address and headers are read once and reused, so the runs of one request are started with the
  // same values.
  const util::httpconv::Header headers = RequestHeaders(c);
  std::vector<publish::WorkflowResponse> runs;
  std::string cursor;
  // Each entry leaves the DLQ right after its run was handled, so a repeated request does not
  // handle it twice; one running at the same time finds it gone once it holds the entry's
  // claim, and passes over it.
  auto handle = [&](const proto::Message&, const std::string& dlq_id) -> MaybeError {
    auto claim = api.DlqEntryClaims().Take(user->id(), dlq_id);
    // The message passed in was read before the claim was held, so it is ignored and the entry is
    // read again here.
    auto [current, gerr] = d->GetMessage(c.Context(), *user, dlq_id, false);
    if (gerr) return gerr;
    // nullopt means "no error", so the loop or the pagination goes on with the next entry, and
    // nothing is added to `runs` for this one.
    if (!current) return std::nullopt;
    const proto::Message& entry = *current;
    auto [resp, rerr] =
        ResumeOrRestart(api, c.Context(), *db, user, entry, resume, headers, caller_ip);
    if (rerr) return rerr;
    if (auto [removed, e] = d->DeleteMessage(c.Context(), *user, dlq_id); e) return e;
    // Reached after both the start and the delete succeeded, so the reply lists runs whose entries
    // have left the DLQ.
    runs.push_back(resp);
    return std::nullopt;
  };
  // Ids take precedence over paging: with dlqIds given, the request's cursor and count are not
  // used.
  if (!req.dlqIds.empty()) {
    for (const auto& id : req.dlqIds) {
      // This first read happens without the claim. It serves to answer 404 for an unknown id and
      // to test the filter; `handle` does its own read later. Ids before the failing one have been
      // handled by then.
      auto [entry, err] = d->GetMessage(c.Context(), *user, id, false);
      if (err) return WriteError(c, *err);
      if (!entry) return WriteError(c, NotFoundError("dlq", id));
      // The filter still applies to entries named by id. With ids a, b and c where b has another
      // label than the one asked for, a and c are handled and b is passed over without an error.
      if (!filter.Matches(*entry)) continue;
      if (auto e = handle(*entry, id)) return WriteError(c, *e);
    }
  } else {
    // Pagination applies the filter and calls `handle` on the entries it visits. The -1 is the
    // value GetFailedWorkflowRuns passes when no body trimming is asked for; a resumed run needs
    // the whole body.
    auto [next, err] = d->PaginateMessages(c.Context(), *user, req.cursor, filter, req.Count(), "",
                                           -1, false, handle);
    if (err) return WriteError(c, *err);
    cursor = next;
  }
  util::jsonutil::JsonWriter w;
  // The cursor is written even when empty, as it is after a request by ids, so clients can rely on
  // the key being there.
  w.BeginObject().Key("workflowRuns").BeginArray();
  for (const auto& r : runs) r.WriteJson(w);
  w.EndArray().Key("cursor").String(cursor).EndObject();
  return c.SendJson(200, w.Take());
}

}  // namespace

namespace handlers {

// Lists one page of workflow entries. Parameters are read from the query alone, unlike the delete
// route, which also takes a JSON body.
base::Status GetFailedWorkflowRuns(Public& api, server::Ctx& c) {
  DlqPaginateRequest req;
  if (auto st = server::QueryParser(c, req); !st) {
    return server::HttpError(400, st.error().ToString());
  }
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  // An absent or negative trimBody becomes -1. Other values are capped before narrowing: 0 stays
  // 0, 200 stays 200, and 5000000000 becomes 2147483647.
  const int trim = req.trimBody == kAbsent || req.trimBody < 0
                       ? -1
                       : static_cast<int>(std::min<int64_t>(req.trimBody, INT32_MAX));
  auto [rows, cursor, err] = d->PaginateMessagesWithResponse(
      c.Context(), *user, req.cursor, req.ToFilter(dlq::dlqshared::kSourceWorkflow), req.Count(),
      req.order, trim, true);
  if (err) return WriteError(c, *err);
  return SendDlqPage(c, rows, cursor);
}

// Deletes either the entries named by id or one page of entries that match the filter.
base::Status DeleteFailedWorkflowRuns(Public& api, server::Ctx& c) {
  DlqPaginateRequest req;
  if (auto st = server::BodyOrQueryParser(c, req); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  // With ids given, the other filter fields are not consulted, in contrast to the bulk resume and
  // restart routes, which test named entries against the filter too. There is no next page, hence
  // the empty cursor.
  if (!req.dlqIds.values.empty()) {
    auto [n, err] = d->DeleteMessages(c.Context(), *user, req.dlqIds.values);
    if (err) return WriteError(c, *err);
    return c.SendJson(200, DeletedJson(n, ""));
  }
  // Handles one page per request; the cursor in the reply lets the client ask for the next one.
  // The source argument keeps the deletion to workflow entries.
  auto [n, cursor, err] = DeletePage(*d, c.Context(), *user, req, dlq::dlqshared::kSourceWorkflow);
  if (err) return WriteError(c, *err);
  return c.SendJson(200, DeletedJson(n, cursor));
}

base::Status RestartWorkflow(Public& api, server::Ctx& c) {
  return WorkflowDlqResumeOrRestart(api, c, false);
}
base::Status ResumeWorkflow(Public& api, server::Ctx& c) {
  return WorkflowDlqResumeOrRestart(api, c, true);
}
base::Status BulkRestartWorkflow(Public& api, server::Ctx& c) {
  return BulkResumeOrRestartWorkflow(api, c, false);
}
base::Status BulkResumeWorkflow(Public& api, server::Ctx& c) {
  return BulkResumeOrRestartWorkflow(api, c, true);
}

// Hands the entry's id, not the entry, to the publishing function, together with the DLQ it
// belongs to. This route itself neither claims nor deletes the entry.
base::Status CallbackWorkflow(Public& api, server::Ctx& c) {
  auto [id, ierr] = DlqIdParam(c, "DlqActionRequest");
  if (ierr) return WriteError(c, *ierr);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  publish::Publisher* publisher = api.Pipe().MessagePublisher();
  if (publisher == nullptr) return WriteError(c, InternalServerError(kNoPublisher));
  auto [resp, err] = dlq::resume::PublishFailureCallbackFromDLQ(*publisher, *d, c.Context(), user,
                                                                *db, id, CallerIp(c), api.Log());
  if (err) return WriteError(c, *err);
  // Overwrites what the publisher reported, so the reply does not present the callback as
  // deduplicated.
  resp.Deduplicated = false;
  return c.SendJson(200, Json(resp));
}

// Looks up the callback registered for the entry, cancels its message in the database that holds
// it, and then records the new state. Each check returns early, so nothing is changed until
// CancelMessage runs.
base::Status CancelFailureCallback(Public& api, server::Ctx& c) {
  auto [id, ierr] = DlqIdParam(c, "DlqActionRequest");
  if (ierr) return WriteError(c, *ierr);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  // The result has two layers: an error means the lookup failed (500), while an empty optional
  // means no callback is registered for this entry (404).
  auto record = d->IsFailureCallbackRegistered(c.Context(), *user, id);
  if (!record) return WriteError(c, InternalServerError(record.error().ToString()));
  if (!record->has_value()) return WriteError(c, NotFoundError("failure callback", id));
  // A copy, because its state is changed below and the whole record is then written back.
  proto::MessageFailureCallback cb = **record;
  // A callback in another state has nothing left to stop, and going on would overwrite that state
  // with CANCELED.
  if (cb.state() != proto::CALLBACK_INPROGRESS) {
    return WriteError(c, BadRequestError(kNoInProgress));
  }
  if (cb.messageid().empty()) return WriteError(c, BadRequestError(kNoCallbackInfo));
  // The message id carries the id of the database that stores the message. It may differ from the
  // user's own database, so `msg_db` is looked up from the id while `db` is passed to
  // CancelMessage separately.
  auto parsed = uid::ParseMessageId(cb.messageid());
  if (!parsed) {
    return WriteError(c, BadRequestError(kInvalidMessageId + parsed.error().ToString()));
  }
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  auto msg_db = pool->GetDatabase(parsed->database_id());
  if (!msg_db) {
    return WriteError(c, InternalServerError(kFailedToGetDatabase + msg_db.error().ToString()));
  }
  logging::Logger log = api.Log().With(
      {logging::Str("userId", user->id()), logging::Str("messageId", cb.messageid())});
  database::CancelResult r = (*msg_db)->CancelMessage(c.Context(), user->id(), cb.messageid(), *db,
                                                      false, log, false, {}, CallerIp(c));
  if (!r.Err.ok()) {
    return WriteError(c, InternalServerError(kFailedToCancel + r.Err.error().ToString()));
  }
  // The outcomes are tested from general to specific: an error from the call, then a message that
  // is not there, then one that was found but not cancelled.
  if (!r.Found) return WriteError(c, NotFoundError("message", cb.messageid()));
  if (!r.Cancelled) return WriteError(c, InternalServerError(kCallbackNotCancelled));
  // Recorded after the cancel succeeded. If the cancel fails, the record still says in progress
  // and the request can be repeated.
  cb.set_state(proto::CALLBACK_CANCELED);
  if (auto st = d->RegisterFailureCallback(c.Context(), *user, id, cb); !st) {
    return WriteError(c, InternalServerError(st.error().ToString()));
  }
  return c.SendString(302, "Found");
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
