// The dead-letter queue: list page by page, read and delete one entry, delete many, and retry
// entries by publishing them again as new messages.
#include <set>

#include "service/api/public/auth.h"
#include "service/api/public/dlq_request.h"
#include "service/dlq/dlqshared/ids.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/paramutil/param.h"

namespace zolvex::api::publicapi {

using errors::BadRequestError;
using errors::InternalServerError;

namespace {

constexpr char kNoDlq[] = "dlq is not configured";
constexpr char kDlqIdParam[] = "dlqId";

// A JSON integer list, or a single integer, for responseStatus.
base::Status DecodeStatuses(const server::RawJson& raw, std::vector<int32_t>* out) {
  // A field that was not sent leaves the list as it was, so statuses are optional.
  if (!raw.present) return base::Ok();
  ZV_ASSIGN_OR_RETURN(*out, util::paramutil::DecodeInt32Slice(raw.text));
  return base::Ok();
}

}  // namespace

// List fields are bound as raw JSON here and decoded only in Validate. Until that has run, their
// `values` hold nothing from the body.
void DlqPaginateRequest::BindJson(server::JsonBinder& b) {
  b.Field("cursor", &cursor);
  b.Field("messageId", &messageId);
  b.Field("url", &url.raw);
  b.Field("topicName", &topicName.raw);
  b.Field("scheduleId", &scheduleId.raw);
  b.Field("queueName", &queueName.raw);
  b.Field("responseStatus", &responseStatusRaw);
  b.Field("fromDate", &fromDate);
  b.Field("toDate", &toDate);
  b.Field("callerIp", &callerIp.raw);
  b.Field("label", &label.raw);
  b.Field("flowControlKey", &flowControlKey.raw);
  b.Field("workflowUrl", &workflowUrl.raw);
  b.Field("workflowRunId", &workflowRunId);
  b.Field("workflowCreatedAt", &workflowCreatedAt);
  b.Field("failureFunctionState", &failureFunctionState.raw);
  b.Field("count", &count);
  b.Field("order", &order);
  b.Field("source", &source);
  b.Field("trimBody", &trimBody);
  b.Field("dlqIds", &dlqIds.raw);
}

// Query lists go straight into `values`, the same place Validate puts the decoded JSON lists, so
// the code after it need not know which form the request took.
void DlqPaginateRequest::BindQuery(server::QueryBinder& b) {
  from_query = true;
  b.Field("cursor", &cursor);
  b.Field("messageId", &messageId);
  b.Field("url", &url.values);
  b.Field("topicName", &topicName.values);
  b.Field("scheduleId", &scheduleId.values);
  b.Field("queueName", &queueName.values);
  b.Field("responseStatus", &responseStatusQuery);
  b.Field("fromDate", &fromDate);
  b.Field("toDate", &toDate);
  b.Field("callerIp", &callerIp.values);
  b.Field("label", &label.values);
  b.Field("flowControlKey", &flowControlKey.values);
  b.Field("workflowUrl", &workflowUrl.values);
  b.Field("workflowRunId", &workflowRunId);
  b.Field("workflowCreatedAt", &workflowCreatedAt);
  b.Field("failureFunctionState", &failureFunctionState.values);
  b.Field("count", &count);
  b.Field("order", &order);
  b.Field("source", &source);
  b.Field("trimBody", &trimBody);
  b.Field("dlqIds", &dlqIds.values);
}

// Finishes the parsing as well as checking it: the method is const by its interface, so it casts
// that away to store the decoded lists and statuses. The request object itself must therefore not
// be declared const, and ToFilter gives the full filter only after this has run.
base::Status DlqPaginateRequest::Validate() const {
  auto* self = const_cast<DlqPaginateRequest*>(this);
  ZV_RETURN_IF_ERROR(DecodeStatuses(responseStatusRaw, &self->responseStatus));
  for (const auto& text : responseStatusQuery) {
    auto n = ParseInt(text);
    // The range is checked before narrowing; otherwise 4294967496 would turn into 200 and select
    // the wrong entries.
    if (!n || *n < std::numeric_limits<int32_t>::min() ||
        *n > std::numeric_limits<int32_t>::max()) {
      return base::Error("failed to parse query parameter responseStatus: \"" + text +
                         "\": invalid syntax");
    }
    self->responseStatus.push_back(static_cast<int32_t>(*n));
  }
  // The texts are dropped once converted, so that a second call does not append the same statuses
  // again.
  self->responseStatusQuery.clear();
  for (StringSlice* l : {&self->dlqIds, &self->url, &self->topicName, &self->scheduleId,
                         &self->queueName, &self->callerIp, &self->label, &self->flowControlKey,
                         &self->workflowUrl, &self->failureFunctionState}) {
    ZV_RETURN_IF_ERROR(l->Decode());
    // Marks the raw JSON as used, so that a second call works from `values` and does not decode it
    // again.
    l->raw.present = false;
    // Done after decoding, so lists from the query and from JSON are split alike, and before the
    // id check below, which needs single ids.
    l->values = util::paramutil::SplitCommaList(l->values);
  }
  // One malformed id refuses the whole request, before any entry is touched.
  for (const auto& id : dlqIds.values) ZV_RETURN_IF_ERROR(dlq::dlqshared::ValidateDlqId(id));
  return base::Ok();
}

// The source comes from the caller, not from the request's own `source` text, so each route
// decides which kind of entry it can reach. Cursor, count, order, trimBody and dlqIds are not part
// of the filter; a handler that supports them reads them itself.
dlq::Filter DlqPaginateRequest::ToFilter(int src) const {
  dlq::Filter f;
  f.MessageId = messageId;
  f.Url = url.values;
  f.TopicName = topicName.values;
  f.ScheduleId = scheduleId.values;
  f.QueueName = queueName.values;
  // Only the absent marker becomes an empty optional, so a date given as 0 remains a real bound.
  f.FromDate = Given(fromDate);
  f.ToDate = Given(toDate);
  f.ResponseStatus = responseStatus;
  f.CallerIP = callerIp.values;
  f.WorkflowUrl = workflowUrl.values;
  f.WorkflowRunId = workflowRunId;
  f.WorkflowCreatedAt = Given(workflowCreatedAt);
  f.Source = src;
  f.FailureFunctionState = failureFunctionState.values;
  f.Label = label.values;
  f.FlowControlKey = flowControlKey.values;
  return f;
}

// Narrows the count to int without wrapping: 3000000000 becomes 2147483647, and a value below the
// int range becomes 0. A small negative such as -5 is passed on unchanged.
std::optional<int> DlqPaginateRequest::Count() const {
  // This test must come first: the absent marker is the lowest int64_t, which the last range check
  // would turn into 0.
  if (count == kAbsent) return std::nullopt;
  if (count > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (count < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(count);
}

RedactValue MessageWithDlqIdValue(const proto::Message& m, const std::string& dlq_id) {
  RedactValue v = FromProtoMessage(m);
  v.Add("dlqId", RedactValue::Str(dlq_id));
  return v;
}

std::pair<std::string, MaybeError> DlqIdParam(server::Ctx& c, const char*) {
  std::string id = c.Param(kDlqIdParam);
  // The format is checked before any lookup, so callers can answer 400 for a malformed id and keep
  // 404 for a well-formed one that has no entry.
  if (auto st = dlq::dlqshared::ValidateDlqId(id); !st) {
    return {"", BadRequestError(st.error().ToString())};
  }
  return {id, std::nullopt};
}

// Copies the headers out of the context, so the result can be merged into stored headers while the
// request's own stay unchanged.
util::httpconv::Header RequestHeaders(server::Ctx& c) {
  util::httpconv::Header h;
  for (const auto& [k, v] : c.Headers()) h[util::httpconv::CanonicalHeaderKey(k)].push_back(v);
  return h;
}

std::pair<dlq::Dlq*, MaybeError> NodeDlq(Public& api) {
  if (api.Dlq() == nullptr) return {nullptr, InternalServerError(kNoDlq)};
  return {api.Dlq(), std::nullopt};
}

base::Status SendDlqPage(server::Ctx& c, const std::vector<dlq::MessageWithDlqId>& rows,
                         const std::string& cursor) {
  std::vector<RedactValue> messages;
  for (const auto& r : rows) messages.push_back(MessageWithDlqIdValue(r.Message, r.DlqId));
  RedactValue reply = RedactValue::Record();
  reply.Add("cursor", RedactValue::Str(cursor), false, true);
  reply.Add("messages", RedactValue::List(std::move(messages)));
  return SendRecord(c, 200, std::move(reply));
}

// The cursor is written only when there is one: 3 deleted entries and an empty cursor give
// {"deleted":3}.
std::string DeletedJson(int64_t deleted, const std::string& cursor) {
  util::jsonutil::JsonWriter w;
  w.BeginObject();
  if (!cursor.empty()) w.Key("cursor").String(cursor);
  w.Key("deleted").Int(deleted).EndObject();
  return w.Take();
}

namespace {

// Goes to the log only; the client gets the publishing error that led there.
constexpr char kRetriedNotRemoved[] = "failed to remove republished entries from the dlq";
constexpr char kUnknownSource[] = "Unknown 'source' parameter: ";
constexpr char kUnknownSourceTail[] = ". It must be either 'workflow', 'zolvex', or empty.";

// Republishes one DLQ entry as a new message: the request headers it was first published with,
// each header the retry request carries put in their place.
std::pair<Response, MaybeError> RetryDlqMessage(Public& api, const Context& ctx,
                                                const UserPtr& user, const proto::Message& m,
                                                const util::httpconv::Header& headers,
                                                const std::string& caller_ip) {
  logging::Logger log = api.Log().With({logging::Str("userId", user->id())});
  util::httpconv::Header merged = util::httpconv::ProtoToHttpHeader(m.requestheaders());
  // The stored headers are the target and the retry's are laid over them, so the order of the
  // arguments decides which side wins.
  util::httpconv::MergeHeaders(headers, merged);
  // An entry without a queue skips the name check; a stored name is checked before it is used to
  // build the request.
  if (!m.queuename().empty()) {
    if (auto e = CheckQueueName(m.queuename())) return {{}, e};
  }
  // The entry's queue is made again (it may have been deleted since) only once the request
  // has been accepted.
  auto [req, err] = api.Pipe().CreateRequest(std::nullopt, user, m.body(), merged, caller_ip,
                                             m.queuename(), "", "");
  if (err) return {{}, err};
  // Both limits are checked before the queue is made and the message published, so a retry refused
  // here leaves neither behind, and its entry stays in the DLQ.
  if (auto e = CheckDailyLimitForPublish(api.UserStore(), req)) return {{}, e};
  if (auto e = CheckWaitListExceeded(api, ctx, *user, req)) return {{}, e};
  if (auto e = PutRequestQueue(api, ctx, req)) return {{}, e};
  // Publish takes over `req`, so whatever needs the request has to come before this call.
  PublishResult r = api.Pipe().Publish(ctx, "", "", m.url(), log, std::move(req));
  if (r.Err) return {{}, r.Err};
  Response out;
  out.MessageId = r.Resp.MessageId;
  out.Deduplicated = r.Resp.Deduplicated;
  return {out, std::nullopt};
}

// Unlike DeletedJson, the cursor is written even when empty: with no entries the result is
// {"cursor":"","responses":[]}.
std::string BulkRetryJson(const std::vector<Response>& responses, const std::string& cursor) {
  std::string out = "{\"cursor\":";
  util::jsonutil::AppendQuoted(&out, cursor);
  out += ",\"responses\":[";
  for (size_t i = 0; i < responses.size(); ++i) {
    if (i > 0) out += ",";
    out += Json(responses[i]);
  }
  return out + "]}";
}

}  // namespace

// Deletes one page of matching entries of `source`, entry by entry (bodies are not read).
std::tuple<int64_t, std::string, MaybeError> DeletePage(dlq::Dlq& d, const Context& ctx,
                                                        const proto::User& user,
                                                        const DlqPaginateRequest& req, int source) {
  // Counts the entries DeleteMessage reports as removed, so one that has already gone by the time
  // its turn comes is not counted. The count is returned even beside an error.
  int64_t deleted = 0;
  auto [cursor, err] =
      d.PaginateMessages(ctx, user, req.cursor, req.ToFilter(source), req.Count(), "", 0, false,
                         [&](const proto::Message&, const std::string& dlq_id) -> dlq::ErrOpt {
                           auto [removed, derr] = d.DeleteMessage(ctx, user, dlq_id);
                           if (derr) return derr;
                           if (removed) ++deleted;
                           return std::nullopt;
                         });
  return {deleted, cursor, err};
}

namespace handlers {

base::Status GetFailedMessages(Public& api, server::Ctx& c) {
  DlqPaginateRequest req;
  if (auto st = server::QueryParser(c, req); !st)
    return server::HttpError(400, st.error().ToString());
  // An empty source or "zolvex" lists messages and "workflow" lists workflow runs. The match is
  // exact, so "Workflow" is refused with 400 rather than falling back to messages.
  int source = dlq::dlqshared::kSourceMessage;
  if (req.source == "workflow") {
    source = dlq::dlqshared::kSourceWorkflow;
  } else if (!req.source.empty() && req.source != "zolvex") {
    return WriteError(c, BadRequestError(kUnknownSource + req.source + kUnknownSourceTail));
  }
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  // Absent and negative limits both become -1, while 0 is kept as a limit of its own. Large ones
  // are capped before the cast: 5000000000 becomes 2147483647.
  const int trim = req.trimBody == kAbsent || req.trimBody < 0
                       ? -1
                       : static_cast<int>(std::min<int64_t>(req.trimBody, INT32_MAX));
  auto [rows, cursor, err] = d->PaginateMessagesWithResponse(
      c.Context(), *user, req.cursor, req.ToFilter(source), req.Count(), req.order, trim, true);
  if (err) return WriteError(c, *err);
  return SendDlqPage(c, rows, cursor);
}

base::Status GetFailedMessage(Public& api, server::Ctx& c) {
  auto [id, ierr] = DlqIdParam(c, "GetFailedMessageRequest");
  if (ierr) return WriteError(c, *ierr);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  auto [m, err] = d->GetMessage(c.Context(), *user, id, true);
  if (err) return WriteError(c, *err);
  // A missing entry is not an error from the DLQ but an empty result, so it needs this test after
  // the error check and before `m` is read.
  if (!m) return WriteError(c, errors::NotFoundError("dlq", id));
  return SendRecord(c, 200, MessageWithDlqIdValue(*m, id));
}

base::Status DeleteFailedMessage(Public& api, server::Ctx& c) {
  auto [id, ierr] = DlqIdParam(c, "GetFailedMessageRequest");
  if (ierr) return WriteError(c, *ierr);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  auto [removed, err] = d->DeleteMessage(c.Context(), *user, id);
  if (err) return WriteError(c, *err);
  // The status alone carries the outcome, so deleting the same entry a second time answers 404.
  return c.SendString(removed ? 200 : 404, "");
}

base::Status DeleteFailedMessages(Public& api, server::Ctx& c) {
  DlqPaginateRequest req;
  if (auto st = server::BodyOrQueryParser(c, req); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  // Listed ids take the place of the filter: the filter fields, cursor and count are then not
  // used, and the reply has no cursor.
  if (!req.dlqIds.values.empty()) {
    auto [n, err] = d->DeleteMessages(c.Context(), *user, req.dlqIds.values);
    if (err) return WriteError(c, *err);
    return c.SendJson(200, DeletedJson(n, ""));
  }
  // The source is fixed to messages, whatever the request's `source` says. One call handles one
  // page; the returned cursor lets the client go on with the next.
  auto [n, cursor, err] = DeletePage(*d, c.Context(), *user, req, dlq::dlqshared::kSourceMessage);
  if (err) return WriteError(c, *err);
  return c.SendJson(200, DeletedJson(n, cursor));
}

base::Status Retry(Public& api, server::Ctx& c) {
  auto [id, ierr] = DlqIdParam(c, "GetFailedMessageRequest");
  if (ierr) return WriteError(c, *ierr);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  // A retry repeated while the first runs reads the entry once the first deleted it: 404.
  auto claim = api.DlqEntryClaims().Take(user->id(), id);
  // The entry must be read under the claim. A read made before it could return an entry that an
  // earlier retry is about to delete, and the message would be published twice.
  auto [m, err] = d->GetMessage(c.Context(), *user, id, false);
  if (err) return WriteError(c, *err);
  if (!m) return WriteError(c, errors::NotFoundError("dlq", id));
  auto [resp, rerr] = RetryDlqMessage(api, c.Context(), user, *m, RequestHeaders(c), CallerIp(c));
  if (rerr) return WriteError(c, *rerr);
  // The entry is deleted only after publishing has succeeded, so a refused or failed retry leaves
  // it in the DLQ for another try. The claim is still held here and ends when the handler returns,
  // on the error paths too.
  if (auto [removed, e] = d->DeleteMessage(c.Context(), *user, id); e) return WriteError(c, *e);
  return c.SendJson(201, Json(resp));
}

// Works in stages: collect the entries by id or by filter, claim them, read them again, republish
// them one by one, then delete those sent. Nothing is published until the second read is complete,
// so an error before that point leaves the DLQ as it was.
base::Status RetryBulk(Public& api, server::Ctx& c) {
  DlqPaginateRequest req;
  if (auto st = server::BodyOrQueryParser(c, req); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  auto [ctx_user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  const auto user = ctx_user;  // a plain name: the lambda below captures it
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  auto [d, derr] = NodeDlq(api);
  if (derr) return WriteError(c, *derr);
  // The caller's address and headers are taken once, so every message of the batch is republished
  // with the same ones.
  const std::string caller_ip = CallerIp(c);
  const util::httpconv::Header headers = RequestHeaders(c);
  // Every entry is read before any is republished, so a missing one refuses the request with
  // nothing sent. Once republishing has begun, the entries already sent leave the DLQ even
  // when a later one fails, so that no retry delivers them a second time.
  std::vector<std::pair<proto::Message, std::string>> entries;
  // Stays empty when ids are listed, since there is no next page to ask for.
  std::string cursor;
  if (!req.dlqIds.values.empty()) {
    std::set<std::string> listed;
    for (const auto& id : req.dlqIds.values) {
      // An id listed twice is republished once.
      if (!listed.insert(id).second) continue;
      auto [m, err] = d->GetMessage(c.Context(), *user, id, false);
      if (err) return WriteError(c, *err);
      if (!m) return WriteError(c, errors::NotFoundError("dlq", id));
      // The set only spots repeats; this vector keeps the order of the request, so ids b, a, b are
      // republished as b, a.
      entries.emplace_back(std::move(*m), id);
    }
  } else {
    // The callback only collects copies. Publishing and deleting wait until the page has been
    // walked, because the entries still have to be claimed first.
    auto [next, err] = d->PaginateMessages(
        c.Context(), *user, req.cursor, req.ToFilter(dlq::dlqshared::kSourceMessage), req.Count(),
        "", -1, false, [&](const proto::Message& m, const std::string& dlq_id) -> dlq::ErrOpt {
          entries.emplace_back(m, dlq_id);
          return std::nullopt;
        });
    if (err) return WriteError(c, *err);
    cursor = next;
  }
  // Another retry of the same entries at once republishes each once: the entries are held,
  // then read again; one another request took meanwhile is missing now.
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.second);
  // The ids may be in any order, as TakeAll sorts its own keys. The result must stay in a named
  // variable: it holds the entries through the second read, the publishing and the final delete,
  // and a temporary would release them at once.
  auto claims = api.DlqEntryClaims().TakeAll(user->id(), ids);
  // Holds the copies read under the claim; only these are republished, not the ones collected
  // earlier.
  std::vector<std::pair<proto::Message, std::string>> held;
  for (auto& [m, dlq_id] : entries) {
    auto [current, err] = d->GetMessage(c.Context(), *user, dlq_id, false);
    if (err) return WriteError(c, *err);
    if (!current) {
      // An entry the client named must exist, so losing it refuses the request while nothing has
      // been sent. In a page chosen by filter it is merely skipped, as another request has already
      // dealt with it.
      if (!req.dlqIds.values.empty()) return WriteError(c, errors::NotFoundError("dlq", dlq_id));
      continue;
    }
    held.emplace_back(std::move(*current), dlq_id);
  }
  std::vector<Response> responses;
  std::vector<std::string> done;
  for (const auto& [m, dlq_id] : held) {
    auto [resp, rerr] = RetryDlqMessage(api, c.Context(), user, m, headers, caller_ip);
    // Stops at the first failure. With entries A, B and C where C fails, `done` holds A and B:
    // they are deleted, C and anything after it stay, and the client gets C's error without the
    // responses for A and B.
    if (rerr) {
      // A failed cleanup is only logged, so that it does not hide the publishing error that
      // stopped the batch.
      if (auto [n, e] = d->DeleteMessages(c.Context(), *user, done); e) {
        api.Log().Error().Err(e->AsError()).Str("userId", user->id()).Msg(kRetriedNotRemoved);
      }
      return WriteError(c, *rerr);
    }
    // Both lists grow together and only after a successful publish. The responses follow the order
    // of `held`, so a skipped entry leaves no gap in the reply.
    responses.push_back(resp);
    done.push_back(dlq_id);
  }
  // By now every held entry has been published, so an error here means the messages went out
  // although the reply reports a failure.
  if (auto [n, e] = d->DeleteMessages(c.Context(), *user, done); e) return WriteError(c, *e);
  return c.SendJson(200, BulkRetryJson(responses, cursor));
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
