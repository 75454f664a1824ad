#include "service/api/public/records.h"

#include <charconv>

#include "service/api/public/auth.h"
#include "service/proto/message.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/redact/redact.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/paramutil/param.h"

namespace zolvex::api::publicapi {

namespace {

using util::jsonutil::JsonWriter;
using V = RedactValue;

constexpr char kNoPool[] = "database pool is not configured";
constexpr char kDefaultMethod[] = "POST";

bool IsEmpty(const RedactValue& v) {
  switch (v.kind) {
    case V::Kind::kNull:
      return true;
    case V::Kind::kString:
      return v.text.empty();
    case V::Kind::kInt:
      return v.i == 0;
    case V::Kind::kBool:
      return !v.b;
    case V::Kind::kDouble:
      return v.d == 0;
    case V::Kind::kList:
      return v.absent || v.list.empty();
    case V::Kind::kMap:
      return v.absent || v.map.empty();
    case V::Kind::kRecord:
      return false;
  }
  return false;
}

void WriteFields(JsonWriter& w, const RedactValue& rec);

void Write(JsonWriter& w, const RedactValue& v) {
  switch (v.kind) {
    case V::Kind::kNull:
      w.Null();
      return;
    case V::Kind::kString:
      w.String(v.text);
      return;
    case V::Kind::kInt:
      w.Int(v.i);
      return;
    case V::Kind::kBool:
      w.Bool(v.b);
      return;
    case V::Kind::kDouble:
      w.Double(v.d);
      return;
    case V::Kind::kList:
      if (v.absent) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const auto& x : v.list) Write(w, x);
      w.EndArray();
      return;
    case V::Kind::kMap:
      if (v.absent) {
        w.Null();
        return;
      }
      w.BeginObject();
      for (const auto& [k, x] : v.map) {
        w.Key(k);
        Write(w, x);
      }
      w.EndObject();
      return;
    case V::Kind::kRecord:
      w.BeginObject();
      WriteFields(w, v);
      w.EndObject();
      return;
  }
}

void WriteFields(JsonWriter& w, const RedactValue& rec) {
  for (const auto& f : rec.fields) {
    if (!f.value) continue;
    if (f.Embedded) {
      if (f.value->kind == V::Kind::kRecord) WriteFields(w, *f.value);
      continue;
    }
    if (f.OmitEmpty && IsEmpty(*f.value)) continue;
    w.Key(f.Key);
    Write(w, *f.value);
  }
}

V Strings(const std::vector<std::string>& list) {
  std::vector<V> out;
  for (const auto& s : list) out.push_back(V::Str(s));
  return V::List(std::move(out));
}

V Strings(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return Strings(std::vector<std::string>(list.begin(), list.end()));
}

util::httpconv::Header Headers(const google::protobuf::Map<std::string, proto::HeaderValues>& h) {
  return util::httpconv::ProtoToHttpHeader(h);
}

}  // namespace

std::string PlainJson(const RedactValue& v) {
  JsonWriter w;
  Write(w, v);
  return w.Take();
}

base::Status SendRecord(server::Ctx& c, int status, RedactValue v) {
  std::string body = PlainJson(v);
  SetRedactableResponse(c, std::move(v));
  return c.SendJson(status, std::move(body));
}

std::optional<RedactValue> FromProtoMessageFailureCallback(const proto::Message& m) {
  if (!m.has_messagefailurecallback()) return std::nullopt;
  const auto& cb = m.messagefailurecallback();
  V r = V::Record();
  r.Add("state", V::Str(proto::FailureCallbackState_Name(cb.state())));
  r.Add("responseStatus", V::Int(cb.responsestatus()), false, true);
  r.Add("responseBody", V::Str(cb.responsebody()), false, true);
  r.Add("responseHeaders", V::Headers(Headers(cb.responseheaders())), false, true);
  return r;
}

RedactValue FromProtoMessage(const proto::Message& m) {
  auto [body, body64] = util::jsonutil::ConvertToJsonSafeString(m.body());
  auto [resp, resp64] = util::jsonutil::ConvertToJsonSafeString(m.responsebody());
  util::httpconv::Header header = Headers(m.header());
  const redact::Fields fields = redact::FieldsOf(m.redactfields());
  if (!fields.empty()) {
    redact::RedactBody(&body, fields);
    redact::RedactBody(&body64, fields);
    redact::RedactHeaders(&header, fields);
  }
  V r = V::Record();
  r.Add("messageId", V::Str(m.messageid()));
  r.Add("topicName", V::Str(m.topicname()), false, true);
  r.Add("endpointName", V::Str(m.endpointname()), false, true);
  r.Add("key", V::Str(m.key()), false, true);
  r.Add("url", V::Str(m.url()), true, true);
  r.Add("method", V::Str(m.method()));
  r.Add("header", V::Headers(header), true);
  r.Add("body", V::Str(body), true, true);
  r.Add("bodyBase64", V::Str(body64), true, true);
  r.Add("maxRetries", V::Int(m.maxretries()));
  r.Add("notBefore", V::Int(m.notbefore()));
  r.Add("createdAt", V::Int(m.createdat()));
  r.Add("callback", V::Str(m.callback()), true, true);
  r.Add("failureCallback", V::Str(m.failurecallback()), true, true);
  r.Add("scheduleId", V::Str(m.scheduleid()), false, true);
  r.Add("callerIP", V::Str(m.callerip()), false, true);
  r.Add("queueName", V::Str(m.queuename()), false, true);
  r.Add("callbackHeader", V::Headers(Headers(m.callbackheader())), true, true);
  r.Add("failureCallbackHeader", V::Headers(Headers(m.failurecallbackheader())), true, true);
  r.Add("workflowRunId", V::Str(m.workflowrunid()), false, true);
  r.Add("workflowCreatedAt", V::Int(m.workflowcreatedat()), false, true);
  r.Add("workflowUrl", V::Str(m.workflowurl()), true, true);
  r.Add("flowControlKey", V::Str(m.flowcontrolkey()), false, true);
  r.Add("rate", V::Int(m.rate()), false, true);
  r.Add("parallelism", V::Int(m.parallelism()), false, true);
  r.Add("period", V::Int(m.period()), false, true);
  r.Add("label", V::Str(m.label_size() > 0 ? m.label(0) : ""), false, true);
  r.Add("labels", Strings(m.label()), false, true);
  r.Add("responseStatus", V::Int(m.responsestatus()), false, true);
  r.Add("responseHeader", V::Headers(Headers(m.responseheader())), false, true);
  r.Add("responseBody", V::Str(resp), false, true);
  r.Add("responseBodyBase64", V::Str(resp64), false, true);
  r.Add("retryDelayExpression", V::Str(m.retrydelayexpr()), false, true);
  r.Add("retries", V::Int(m.retries()), false, true);
  if (auto cb = FromProtoMessageFailureCallback(m)) r.Add("failureCallbackInfo", std::move(*cb));
  r.Add("redactFields", Strings(m.redactfields()), false, true);
  return r;
}

RedactValue FromProtoTopic(Pipeline& pipe, const UserPtr& user, const proto::Topic& t) {
  // A header set the parser now refuses still shows the group, with every parsed field empty.
  auto [req, err] =
      pipe.CreateRequest(std::nullopt, user, std::nullopt, Headers(t.headers()), "", "", "", "");
  if (err) req = Request{};
  util::httpconv::Header header = req.Header;
  if (!req.RedactFields.empty()) redact::RedactHeaders(&header, req.RedactFields);
  std::vector<V> endpoints;
  for (const auto& e : t.endpoints()) {
    V ep = V::Record();
    ep.Add("url", V::Str(e.url()), true);
    ep.Add("name", V::Str(e.name()), false, true);
    endpoints.push_back(std::move(ep));
  }
  V r = V::Record();
  r.Add("name", V::Str(t.name()));
  r.Add("endpoints", V::List(std::move(endpoints)), true);
  r.Add("createdAt", V::Int(t.createdat()));
  r.Add("updatedAt", V::Int(t.updatedat()));
  r.Add("header", V::Headers(header), true, true);
  r.Add("method", V::Str(req.Method.empty() ? kDefaultMethod : req.Method), false, true);
  r.Add("retries", V::Int(err ? 0 : req.Retries), false, true);
  r.Add("delay", V::Int(std::chrono::duration_cast<std::chrono::seconds>(req.Delay).count()), false,
        true);
  r.Add("callback", V::Str(req.Callback), true, true);
  r.Add("failureCallback", V::Str(req.FailureCallback), true, true);
  r.Add("timeout",
        V::Int(std::chrono::duration_cast<std::chrono::milliseconds>(req.Timeout).count()), false,
        true);
  r.Add("callbackHeader", V::Headers(req.CallbackHeader), true, true);
  r.Add("failureCallbackHeader", V::Headers(req.FailureCallbackHeader), true, true);
  r.Add("flowControlKey", V::Str(req.FlowControlKey), false, true);
  r.Add("rate", V::Int(req.Rate), false, true);
  r.Add("period", V::Int(req.Period), false, true);
  r.Add("parallelism", V::Int(req.Parallelism), false, true);
  r.Add("forwardAllHeaders", V::Bool(req.ForwardAllHeaders), true);
  r.Add("label", V::Str(req.Label.empty() ? "" : req.Label.front()), false, true);
  r.Add("labels", Strings(req.Label), false, true);
  r.Add("redactFields", Strings(req.RedactFields), false, true);
  return r;
}

ScheduleView FromProtoSchedule(const proto::Schedule& s) {
  ScheduleView v;
  v.Stored = s;
  std::tie(v.Body, v.BodyBase64) = util::jsonutil::ConvertToJsonSafeString(s.body());
  v.Header = Headers(s.header());
  const redact::Fields fields = redact::FieldsOf(s.redactfields());
  if (!fields.empty()) {
    redact::RedactBody(&v.Body, fields);
    redact::RedactBody(&v.BodyBase64, fields);
    redact::RedactHeaders(&v.Header, fields);
  }
  return v;
}

RedactValue ScheduleView::ToValue() const {
  const proto::Schedule& s = Stored;
  std::vector<V::MapEntry> states;
  for (const auto& [id, state] : LastScheduleStates) states.push_back({id, V::Str(state)});
  V r = V::Record();
  r.Add("createdAt", V::Int(s.createdat()));
  r.Add("scheduleId", V::Str(s.id()));
  r.Add("cron", V::Str(s.cron()));
  r.Add("destination", V::Str(s.destination()), true);
  r.Add("method", V::Str(s.method().empty() ? kDefaultMethod : s.method()));
  r.Add("header", V::Headers(Header), true, true);
  r.Add("body", V::Str(Body), true, true);
  r.Add("bodyBase64", V::Str(BodyBase64), true, true);
  r.Add("retries", V::Int(s.retries()));
  r.Add("delay", V::Int(s.delay()), false, true);
  r.Add("callback", V::Str(s.callback()), true, true);
  r.Add("failureCallback", V::Str(s.failurecallback()), true, true);
  r.Add("lastScheduleTime", V::Int(LastScheduleTime), false, true);
  r.Add("nextScheduleTime", V::Int(NextScheduleTime), false, true);
  r.Add("lastScheduleStates", V::Map(std::move(states)), false, true);
  r.Add("callerIP", V::Str(s.callerip()), false, true);
  r.Add("isPaused", V::Bool(IsPaused));
  r.Add("timeout", V::Int(s.timeout()), false, true);
  r.Add("callbackHeader", V::Headers(Headers(s.callbackheader())), true, true);
  r.Add("failureCallbackHeader", V::Headers(Headers(s.failurecallbackheader())), true, true);
  r.Add("queueName", V::Str(s.queuename()), false, true);
  r.Add("error", V::Str(Error), false, true);
  r.Add("flowControlKey", V::Str(s.flowcontrolkey()), false, true);
  r.Add("rate", V::Int(s.rate()), false, true);
  r.Add("period", V::Int(s.period()), false, true);
  r.Add("parallelism", V::Int(s.parallelism()));
  r.Add("retryDelayExpression", V::Str(s.retrydelayexpr()), false, true);
  r.Add("label", V::Str(s.label_size() > 0 ? s.label(0) : ""), false, true);
  r.Add("labels", Strings(s.label()), false, true);
  r.Add("redactFields", Strings(s.redactfields()), false, true);
  return r;
}

std::pair<pool::Pool*, MaybeError> DatabasePool(Public& api) {
  pool::Pool* p = api.Pipe().DatabasePool();
  if (p == nullptr) return {nullptr, errors::InternalServerError(kNoPool)};
  return {p, std::nullopt};
}

std::pair<std::shared_ptr<database::Database>, MaybeError> UserDatabase(Public& api,
                                                                        const proto::User& user) {
  auto [p, err] = DatabasePool(api);
  if (err) return {nullptr, err};
  auto db = p->GetDatabase(user.databaseid());
  if (!db) return {nullptr, errors::InternalServerError(db.error().ToString())};
  return {*db, std::nullopt};
}

base::Status StringSlice::Decode() {
  if (!raw.present) return base::Ok();
  ZV_ASSIGN_OR_RETURN(values, util::paramutil::DecodeStringSlice(raw.text));
  return base::Ok();
}

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view t) {
  int64_t v = 0;
  if (t.empty()) return std::nullopt;
  const char* b = t.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace zolvex::api::publicapi
