// Messages: read one, cancel one or many, make a waiting one due now, take an id apart.
#include "service/api/public/auth.h"
#include "service/api/public/bulk.h"
#include "service/api/public/records.h"
#include "service/backgroundworker/cancel.h"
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

constexpr char kInvalidRequest[] = "invalid request: ";
constexpr char kInvalidMessageId[] = "invalid message id: ";
constexpr char kRetryQueued[] = "retry now is not supported for queued messages";
constexpr char kMessage[] = "message";
constexpr char kMessageIdParam[] = "messageId";

// The path's message id, checked as the record `record` requires it.
std::pair<std::string, MaybeError> MessageIdParam(server::Ctx& c, const char* record) {
  // Checks only that the id is present. Its form is left to whoever parses it later, such as
  // ReadOwnMessage.
  std::string id = c.Param(kMessageIdParam);
  if (auto st = server::FieldRules(record).Required("MessageId", id).Result(); !st) {
    return {"", BadRequestError(kInvalidRequest + st.error().ToString())};
  }
  return {id, std::nullopt};
}

// The stored message an id names, from the database the id names.
struct ReadMessage {
  // Set only when err is empty, so callers test err before they dereference it.
  std::optional<proto::Message> message;
  // Set as soon as the id's database is found, even if reading the message then fails.
  // RetryMessageNow writes through it, so the change goes to the database the message was read
  // from.
  std::shared_ptr<database::Database> db;
  MaybeError err;
};

// The database comes from the id, but the lookup is under the caller's user id. A malformed id or
// an unknown database is a bad request, a failed read is an internal error, and a message that is
// not there is a not-found error.
ReadMessage ReadOwnMessage(Public& api, server::Ctx& c, const proto::User& user,
                           const std::string& id) {
  ReadMessage out;
  auto parsed = uid::ParseMessageId(id);
  if (!parsed) {
    out.err = BadRequestError(kInvalidMessageId + parsed.error().ToString());
    return out;
  }
  auto [pool, perr] = DatabasePool(api);
  if (perr) {
    out.err = perr;
    return out;
  }
  auto db = pool->GetDatabase(parsed->database_id());
  if (!db) {
    out.err = BadRequestError(db.error().ToString());
    return out;
  }
  out.db = *db;
  auto m = (*db)->GetMessage(c.Context(), user.id(), id);
  if (!m) {
    out.err = InternalServerError(m.error().ToString());
  } else if (!m->has_value()) {
    out.err = NotFoundError(kMessage, id);
  } else {
    out.message = std::move(**m);
  }
  return out;
}

// The action id is left out when empty: 3 and "" give {"cancelled":3}.
std::string CancelledJson(int64_t n, const std::string& action_id) {
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("cancelled").Int(n);
  if (!action_id.empty()) w.Key("actionId").String(action_id);
  w.EndObject();
  return w.Take();
}

// DELETE "/v2/messages": the filter from the JSON body or, with no body, from the query.
struct CancelMessagesRequest : server::Validator {
  // callerIp and callerIP are two spellings of one filter, kept apart while binding; CancelBulk
  // merges them.
  StringSlice messageIds, topicName, queueName, url, scheduleId, callerIp, callerIP, flowControlKey,
      label, host, path;
  int64_t fromDate = 0, toDate = 0, count = 0;
  bool async = false;

  // Validate decodes and splits exactly the fields in this list. A new list field has to be added
  // here as well as to both binders, and to CreateCancelFilter if it filters.
  std::vector<StringSlice*> Lists() {
    return {&messageIds, &topicName,      &queueName, &url,  &scheduleId, &callerIp,
            &callerIP,   &flowControlKey, &label,     &host, &path};
  }
  // From JSON the lists are kept raw and turned into values later by Validate, while BindQuery
  // writes the values directly.
  void BindJson(server::JsonBinder& b) override {
    b.Field("messageIds", &messageIds.raw);
    b.Field("topicName", &topicName.raw);
    b.Field("queueName", &queueName.raw);
    b.Field("url", &url.raw);
    b.Field("fromDate", &fromDate);
    b.Field("toDate", &toDate);
    b.Field("scheduleId", &scheduleId.raw);
    b.Field("callerIp", &callerIp.raw);
    b.Field("callerIP", &callerIP.raw);
    b.Field("count", &count);
    b.Field("flowControlKey", &flowControlKey.raw);
    b.Field("label", &label.raw);
    b.Field("host", &host.raw);
    b.Field("path", &path.raw);
    b.Field("async", &async);
  }
  void BindQuery(server::QueryBinder& b) override {
    b.Field("messageIds", &messageIds.values);
    b.Field("topicName", &topicName.values);
    b.Field("queueName", &queueName.values);
    b.Field("url", &url.values);
    b.Field("fromDate", &fromDate);
    b.Field("toDate", &toDate);
    b.Field("scheduleId", &scheduleId.values);
    b.Field("callerIp", &callerIp.values);
    b.Field("callerIP", &callerIP.values);
    b.Field("count", &count);
    b.Field("flowControlKey", &flowControlKey.values);
    b.Field("label", &label.values);
    b.Field("host", &host.values);
    b.Field("path", &path.values);
    b.Field("async", &async);
  }
  base::Status Validate() const override {
    // The interface makes this method const, yet it rewrites the lists in place. The cast is valid
    // as long as the request object itself is not const, as in CancelBulk.
    auto* self = const_cast<CancelMessagesRequest*>(this);
    for (StringSlice* l : self->Lists()) {
      ZV_RETURN_IF_ERROR(l->Decode());
      // Without this, a second Validate would decode the raw JSON again over values that have
      // already been split.
      l->raw.present = false;  // decoded once
      l->values = util::paramutil::SplitCommaList(l->values);
    }
    return base::Ok();
  }
};

// Empty lists and zero dates are left out, so a date of 0 means no limit on that side. The message
// ids and the async flag are not part of the filter; CancelBulk handles them itself. The callerIP
// spelling is not read here either and must be merged beforehand.
types::CancelFilter CreateCancelFilter(const CancelMessagesRequest& r) {
  types::CancelFilter f;
  auto put = [&f](const char* key, const StringSlice& s) {
    if (!s.values.empty()) f[key] = s.values;
  };
  put("url", r.url);
  put("topicName", r.topicName);
  put("queueName", r.queueName);
  put("scheduleId", r.scheduleId);
  put("callerIp", r.callerIp);
  put("flowControlKey", r.flowControlKey);
  put("label", r.label);
  put("host", r.host);
  put("path", r.path);
  if (r.fromDate != 0) types::SetFilterInt(f, "fromDate", r.fromDate);
  if (r.toDate != 0) types::SetFilterInt(f, "toDate", r.toDate);
  return f;
}

}  // namespace

namespace handlers {

base::Status GetMessage(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [id, err] = MessageIdParam(c, "GetMessageRequest");
  if (err) return WriteError(c, *err);
  ReadMessage r = ReadOwnMessage(api, c, *user, id);
  if (r.err) return WriteError(c, *r.err);
  return SendRecord(c, 200, FromProtoMessage(*r.message));
}

base::Status CancelMessage(Public& api, server::Ctx& c) {
  auto [id, err] = MessageIdParam(c, "CancelMessageRequest");
  if (err) return WriteError(c, *err);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  // Uses the user's own database, not the one named in the id as ReadOwnMessage does.
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  logging::Logger log = api.Log().With({logging::Str("userId", user->id())});
  auto r = backgroundworker::CancelSingleMessage(c.Context(), *api.Pipe().DatabasePool(), *db,
                                                 *user, id, {}, false, log, CallerIp(c), true);
  // The order matters: Found and Cancelled say something only when there was no error, and a
  // missing message is a 404, unlike one that was found but not removed.
  if (r.Err) return WriteError(c, *r.Err);
  if (!r.Found) return WriteError(c, NotFoundError(kMessage, id));
  // The count says what happened: a message that was there but not removed (it was delivered
  // or cancelled meanwhile) counts 0.
  return c.SendJson(202, CancelledJson(r.Cancelled ? 1 : 0, ""));
}

base::Status CancelBulk(Public& api, server::Ctx& c) {
  const std::string caller_ip = CallerIp(c);
  // A request with neither body nor query is valid: it becomes a bulk cancel with an empty filter
  // that is not asynchronous.
  if (c.Body().empty() && c.QueryParams().empty()) {
    auto [user, uerr] = GetUserFromContext(c);
    if (uerr) return WriteError(c, *uerr);
    return ReplyBulkCancel(api, c, user, {}, false, types::kModeMessages, 202);
  }
  CancelMessagesRequest req;
  // A body takes precedence; query parameters sent along with it are not read.
  base::Status st =
      c.Body().empty() ? server::QueryParser(c, req) : server::ParseBodyAsJson(c, req);
  if (!st) return WriteError(c, BadRequestError(st.error().ToString()));
  // Has to come before the filter is built, which reads callerIp only. If both spellings are sent,
  // callerIp wins.
  if (req.callerIp.values.empty()) req.callerIp.values = req.callerIP.values;
  types::CancelFilter filter = CreateCancelFilter(req);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  // Without ids the filter alone selects the messages. With ids, each one is cancelled in this
  // request and the filter is passed along with it, so async plays no part on that path.
  if (req.messageIds.values.empty()) {
    return ReplyBulkCancel(api, c, user, std::move(filter), req.async, types::kModeMessages, 202);
  }
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  auto db = pool->GetDatabase(user->databaseid());
  if (!db) return db.error();  // the frame answers 500 with its text
  // Every id is checked before any message is cancelled, so a list with a bad id in it is
  // refused whole rather than after cancelling the ids in front of it.
  for (const std::string& id : req.messageIds.values) {
    auto parsed = uid::ParseMessageId(id);
    if (!parsed) {
      return WriteError(
          c, BadRequestError(backgroundworker::kErrInvalidMessageId + parsed.error().ToString()));
    }
    // Only checks that the id's database can be found; the cancel below is given the user's own
    // database.
    if (auto named = pool->GetDatabase(parsed->database_id()); !named) {
      return WriteError(
          c, BadRequestError(backgroundworker::kErrGetDatabase + named.error().ToString()));
    }
  }
  logging::Logger log = api.Log().With({logging::Str("userId", user->id())});
  int64_t cancelled = 0;
  for (const std::string& id : req.messageIds.values) {
    // Ids that are not found are passed over: of three ids with one missing and two removed, the
    // reply is 202 with a count of 2. A failure midway answers with the error alone, and the
    // messages cancelled before it stay cancelled.
    auto r = backgroundworker::CancelSingleMessage(c.Context(), *pool, **db, *user, id, filter,
                                                   false, log, caller_ip, true);
    if (r.Err) return WriteError(c, *r.Err);
    if (r.Cancelled) ++cancelled;
  }
  return c.SendJson(202, CancelledJson(cancelled, ""));
}

base::Status RetryMessageNow(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [id, err] = MessageIdParam(c, "RetryMessageRequest");
  if (err) return WriteError(c, *err);
  ReadMessage r = ReadOwnMessage(api, c, *user, id);
  if (r.err) return WriteError(c, *r.err);
  // Queued messages are refused before anything is written.
  if (!r.message->queuename().empty()) return WriteError(c, BadRequestError(kRetryQueued));
  // There are three outcomes: a store error is a 500, false means nothing was moved although the
  // message was read a moment ago and answers 404, and true answers 200.
  auto moved = r.db->RetryMessageNow(c.Context(), user->id(), id);
  if (!moved) return WriteError(c, InternalServerError(moved.error().ToString()));
  if (!*moved) return c.SendString(404, "Not Found");
  return c.SendString(200, "OK");
}

base::Status DecodeMessageId(Public&, server::Ctx& c) {
  // Works from the text of the id alone, with no user or database looked up, so a well-formed id
  // is decoded whether or not such a message exists.
  std::string id = c.Param(kMessageIdParam);
  if (auto st = server::FieldRules("DecodeMessageIdRequest").Required("MessageId", id).Result();
      !st) {
    return WriteError(
        c, BadRequestError(validation::ValidationError{"", st.error().ToString()}.Text()));
  }
  auto parsed = uid::ParseMessageId(id);
  if (!parsed) return WriteError(c, BadRequestError(parsed.error().ToString()));
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("nonce").String(parsed->nonce());
  w.Key("databaseId").String(parsed->database_id()).EndObject();
  return c.SendJson(201, w.Take());
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
