#include "logserver/db/elasticsearch/documents.h"

#include <boost/json.hpp>
#include <ctime>

#include "service/elasticsearch/json_number.h"
#include "service/proto/event.pb.h"
#include "service/types/step_info.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::logserver::db::elasticsearch {
namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
using zolvex::types::HeaderMap;

namespace {

json::object Headers(const HeaderMap& h) {
  json::object o;
  for (const auto& [k, values] : h) {
    json::array arr;
    for (const auto& v : values) arr.emplace_back(v);
    o[k] = std::move(arr);
  }
  return o;
}
json::array Strings(const std::vector<std::string>& v) {
  json::array arr;
  for (const auto& s : v) arr.emplace_back(s);
  return arr;
}

struct Writer {
  json::object& d;
  void Str(const char* k, const std::string& v) {
    if (!v.empty()) d[k] = v;
  }
  void Int(const char* k, int64_t v) {
    if (v != 0) d[k] = v;
  }
  void Hdr(const char* k, const HeaderMap& h) {
    if (!h.empty()) d[k] = Headers(h);
  }
  void List(const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) d[k] = Strings(v);
  }
};

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::object:
      return "object";
    case json::kind::array:
      return "array";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// Reads typed members; a member of the wrong kind records the first error.
struct Reader {
  const json::object& o;
  std::optional<base::Error> err;
  const json::value* Get(const char* k) const {
    const auto* v = o.if_contains(k);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Fail(const char* k) {
    if (!err) err = base::Error(std::string("cannot read \"") + k + "\" of a stored document");
  }
  std::string Str(const char* k) {
    const auto* v = Get(k);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Fail(k);
      return {};
    }
    return std::string(v->get_string());
  }
  // A fraction or a value out of the field's range fails like a wrong kind, never wraps.
  template <typename T>
  T Number(const char* k, base::Result<T> (*read)(const json::value&)) {
    const auto* v = Get(k);
    if (v == nullptr) return 0;
    auto n = read(*v);
    if (n.ok()) return *n;
    Fail(k);
    return 0;
  }
  int64_t Int(const char* k) { return Number<int64_t>(k, es::JsonInt64); }
  int32_t Int32(const char* k) { return Number<int32_t>(k, es::JsonInt32); }
  bool Bool(const char* k) {
    const auto* v = Get(k);
    if (v == nullptr) return false;
    if (!v->is_bool()) {
      Fail(k);
      return false;
    }
    return v->get_bool();
  }
  HeaderMap Hdr(const char* k) {
    HeaderMap h;
    const auto* v = Get(k);
    if (v == nullptr) return h;
    if (!v->is_object()) {
      Fail(k);
      return h;
    }
    for (const auto& kv : v->get_object()) {
      auto& values = h[std::string(kv.key())];
      if (kv.value().is_array()) {
        for (const auto& e : kv.value().get_array())
          if (e.is_string()) values.emplace_back(e.get_string());
      }
    }
    return h;
  }
  // A list of texts, or a single text as a list of one.
  std::vector<std::string> List(const char* k) {
    std::vector<std::string> out;
    const auto* v = Get(k);
    if (v == nullptr) return out;
    if (v->is_string()) {
      out.emplace_back(v->get_string());
      return out;
    }
    if (!v->is_array()) {
      Fail(k);
      return out;
    }
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) {
        Fail(k);
        continue;
      }
      out.emplace_back(e.get_string());
    }
    return out;
  }
};

std::string DecodedOrStored(const std::string& text) {
  auto d = util::base64::Decode(text);
  return d.ok() ? *d : text;
}

json::value StepInfoJson(const zolvex::types::StepInfo& s) {
  util::jsonutil::JsonWriter w;
  s.WriteJson(w);
  return json::parse(w.str());
}

std::vector<zolvex::types::ErrorResponse> ReadErrors(const json::value* v) {
  std::vector<zolvex::types::ErrorResponse> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) continue;
    Reader r{e.get_object(), std::nullopt};
    zolvex::types::ErrorResponse er;
    er.Status = r.Int("status");
    er.Error = r.Str("error");
    er.Body = r.Str("body");
    er.Time = r.Int("time");
    er.Headers = r.Hdr("headers");
    out.push_back(std::move(er));
  }
  return out;
}

zolvex::types::StepInfo ReadStepInfo(const json::object& o) {
  Reader r{o, std::nullopt};
  zolvex::types::StepInfo s;
  s.StepId = r.Int("stepId");
  s.StepName = r.Str("stepName");
  s.StepType = r.Str("stepType");
  s.CallType = r.Str("callType");
  s.MessageId = r.Str("messageId");
  s.Headers = r.Hdr("headers");
  s.TargetStep = r.Int("targetStep");
  s.Out = r.Str("out");
  s.Concurrent = r.Int("concurrent");
  s.State = r.Str("state");
  s.CreatedAt = r.Int("createdAt");
  s.CallerIp = r.Str("callerIp");
  s.SleepUntil = r.Int("sleepUntil");
  s.SleepFor = r.Int("sleepFor");
  s.CallUrl = r.Str("callUrl");
  s.CallMethod = r.Str("callMethod");
  s.CallBody = r.Str("callBody");
  s.CallHeaders = r.Hdr("callHeaders");
  s.CallResponseStatus = r.Int("callResponseStatus");
  s.CallResponseBody = r.Str("callResponseBody");
  s.CallResponseHeaders = r.Hdr("callResponseHeaders");
  s.WaitEventId = r.Str("waitEventId");
  s.WaitTimeoutDuration = r.Str("waitTimeoutDuration");
  s.WaitTimeoutDeadline = r.Int("waitTimeoutDeadline");
  s.WaitTimeout = r.Bool("waitTimeout");
  s.InvokedWorkflowRunId = r.Str("invokedWorkflowRunId");
  s.InvokedWorkflowUrl = r.Str("invokedWorkflowUrl");
  s.InvokedWorkflowCreatedAt = r.Int("invokedWorkflowCreatedAt");
  s.InvokedWorkflowRunBody = r.Str("invokedWorkflowRunBody");
  s.InvokedWorkflowRunHeaders = r.Hdr("invokedWorkflowRunHeaders");
  s.IsRepeated = r.Bool("isRepeated");
  s.Errors = ReadErrors(r.Get("errors"));
  s.MaxRetries = r.Int32("retries");
  s.RetryDelay = r.Str("retryDelay");
  s.NextDeliveryTime = r.Int("nextDeliveryTime");
  s.ResponseBody = r.Str("responseBody");
  s.ResponseHeaders = r.Hdr("responseHeaders");
  s.ResponseStatus = r.Int32("responseStatus");
  return s;
}

void Common(json::object& d, int64_t time, uint64_t stream_id, const std::string& user_id) {
  d["@timestamp"] = TimestampText(time);
  d["streamId"] = stream_id;
  d["userId"] = user_id;
  d["time"] = time;
}

}  // namespace

std::string TimestampText(int64_t ms) {
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int64_t frac = ms - secs * 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof(f), ".%03d", static_cast<int>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

json::object EventToDocument(const proto::Event& pe, uint64_t stream_id,
                             const std::string& user_id) {
  auto e = types::ToPublicEvent(pe);
  json::object d;
  Common(d, e.Time, stream_id, user_id);
  Writer w{d};
  d["messageId"] = e.MessageId;
  d["state"] = e.State;
  w.Str("error", e.Error);
  w.Int("nextDeliveryTime", e.NextDeliveryTime);
  d["url"] = e.Url;
  w.Str("topicName", e.TopicName);
  w.Str("endpointName", e.EndpointName);
  w.Str("scheduleId", e.ScheduleId);
  w.Str("queueName", e.QueueName);
  d["header"] = Headers(e.Header);
  if (!e.Body.empty()) d["body"] = util::base64::Encode(e.Body);
  w.Str("dlqId", e.DlqId);
  w.Int("responseStatus", e.ResponseStatus);
  if (!e.ResponseBody.empty()) {
    d["responseBody"] =
        util::base64::Encode(std::string_view(e.ResponseBody).substr(0, kMaxStoredResponseBody));
  }
  w.Hdr("responseHeaders", e.ResponseHeaders);
  w.Int("timeout", e.Timeout);
  w.Str("method", e.Method);
  w.Str("callback", e.Callback);
  w.Hdr("callbackHeaders", e.CallbackHeaders);
  w.Str("failureCallback", e.FailureCallback);
  w.Hdr("failureCallbackHeaders", e.FailureCallbackHeaders);
  w.Int("maxRetries", e.MaxRetries);
  w.Str("flowControlKey", e.FlowControlKey);
  w.Int("rate", e.Rate);
  w.Int("period", e.Period);
  w.Int("parallelism", e.Parallelism);
  w.Str("retryDelayExpr", e.RetryDelayExpr);
  w.List("label", e.Labels);
  w.Str("callerIp", e.CallerIp);
  w.List("redactFields", e.RedactFields);
  w.Str("host", e.Host);
  w.Str("path", e.Path);
  w.Int("duration", e.Duration);
  return d;
}

json::object EventToInProgressDocument(const proto::Event& e, uint64_t stream_id,
                                       const std::string& user_id) {
  json::object d;
  Common(d, e.time(), stream_id, user_id);
  Writer w{d};
  d["messageId"] = e.messageid();
  d["url"] = e.url();
  w.Str("topicName", e.topicname());
  w.Str("scheduleId", e.scheduleid());
  w.Str("queueName", e.queuename());
  w.Str("flowControlKey", e.flowcontrolkey());
  w.List("label", {e.label().begin(), e.label().end()});
  w.Str("callerIp", e.callerip());
  w.Str("host", e.host());
  w.Str("path", e.path());
  return d;
}

json::object WorkflowEventToDocument(const proto::WorkflowEvent& pe, uint64_t stream_id,
                                     const std::string& user_id) {
  auto e = types::ToPublicWorkflowEvent(pe);
  json::object d;
  Common(d, e.Time, stream_id, user_id);
  Writer w{d};
  if (e.Step) {
    d["messageId"] = e.Step->MessageId;
    d["stepInfo"] = StepInfoJson(*e.Step);
  } else if (!pe.messageid().empty()) {
    d["messageId"] = pe.messageid();
  } else {
    auto id = uid::NewMessageId(uid::New());
    d["messageId"] = id.ok() ? *id : uid::New();
  }
  d["state"] = e.State;
  d["workflowRunId"] = e.WorkflowRunId;
  d["workflowUrl"] = e.WorkflowUrl;
  w.Int("workflowCreatedAt", e.WorkflowCreatedAt);
  w.Int("nextDeliveryTime", e.NextDeliveryTime);
  w.Str("error", e.Error);
  w.Int("responseStatus", e.ResponseStatus);
  if (!e.ResponseBody.empty()) d["responseBody"] = util::base64::Encode(e.ResponseBody);
  w.Hdr("responseHeaders", e.ResponseHeaders);
  w.Hdr("headers", e.Headers);
  w.Str("invokerWorkflowRunId", e.InvokerWorkflowRunId);
  w.Str("invokerWorkflowUrl", e.InvokerWorkflowUrl);
  w.Int("invokerWorkflowCreatedAt", e.InvokerWorkflowCreatedAt);
  w.Str("workflowRunResponse", e.WorkflowRunResponse);
  w.Str("dlqId", e.DlqId);
  w.List("label", e.Labels);
  w.Str("callerIp", e.CallerIp);
  w.Str("flowControlKey", e.FlowControlKey);
  w.List("redactFields", e.RedactFields);
  w.Str("host", e.Host);
  w.Str("path", e.Path);
  w.Int("duration", e.Duration);
  return d;
}

json::object WorkflowEventToInProgressDocument(const proto::WorkflowEvent& e, uint64_t stream_id,
                                               const std::string& user_id) {
  json::object d;
  Common(d, e.time(), stream_id, user_id);
  Writer w{d};
  d["workflowRunId"] = e.workflowrunid();
  d["workflowUrl"] = e.workflowurl();
  d["workflowCreatedAt"] = e.workflowcreatedat();
  w.Str("flowControlKey", e.flowcontrolkey());
  w.List("label", {e.label().begin(), e.label().end()});
  w.Str("callerIp", e.callerip());
  w.Str("host", e.host());
  w.Str("path", e.path());
  return d;
}

base::Result<types::Event> EventRow(const json::object& doc) {
  Reader r{doc, std::nullopt};
  types::Event row;
  auto sid = ParseUint64(r.Get("streamId"));
  row.StreamId = sid.ok() ? *sid : 0;
  if (r.Get("streamId") != nullptr && !sid.ok()) return sid.error();
  row.UserId = r.Str("userId");
  auto& e = row.Event;
  e.Time = r.Int("time");
  e.MessageId = r.Str("messageId");
  e.State = r.Str("state");
  e.Error = r.Str("error");
  e.NextDeliveryTime = r.Int("nextDeliveryTime");
  e.Url = r.Str("url");
  e.TopicName = r.Str("topicName");
  e.EndpointName = r.Str("endpointName");
  e.ScheduleId = r.Str("scheduleId");
  e.QueueName = r.Str("queueName");
  e.Header = r.Hdr("header");
  e.Body = DecodedOrStored(r.Str("body"));
  e.DlqId = r.Str("dlqId");
  e.ResponseStatus = r.Int32("responseStatus");
  std::string rb = r.Str("responseBody");
  if (!rb.empty()) {
    auto d = util::base64::Decode(rb);
    if (!d.ok()) return d.error();
    e.ResponseBody = *d;
  }
  e.ResponseHeaders = r.Hdr("responseHeaders");
  e.Timeout = r.Int("timeout");
  e.Method = r.Str("method");
  e.Callback = r.Str("callback");
  e.CallbackHeaders = r.Hdr("callbackHeaders");
  e.FailureCallback = r.Str("failureCallback");
  e.FailureCallbackHeaders = r.Hdr("failureCallbackHeaders");
  e.MaxRetries = r.Int32("maxRetries");
  e.FlowControlKey = r.Str("flowControlKey");
  e.Rate = r.Int32("rate");
  e.Period = r.Int32("period");
  e.Parallelism = r.Int32("parallelism");
  e.RetryDelayExpr = r.Str("retryDelayExpr");
  e.Labels = r.List("label");
  e.LabelDeprecated = e.Labels.empty() ? "" : e.Labels.front();
  e.CallerIp = r.Str("callerIp");
  e.RedactFields = r.List("redactFields");
  e.Host = r.Str("host");
  e.Path = r.Str("path");
  e.Duration = r.Int("duration");
  if (r.err) return *r.err;
  return row;
}

base::Result<types::WorkflowEvent> WorkflowEventRow(const json::object& doc) {
  Reader r{doc, std::nullopt};
  types::WorkflowEvent row;
  auto sid = ParseUint64(r.Get("streamId"));
  if (r.Get("streamId") != nullptr && !sid.ok()) return sid.error();
  row.StreamId = sid.ok() ? *sid : 0;
  row.UserId = r.Str("userId");
  row.MessageId = r.Str("messageId");
  auto& e = row.WorkflowEvent;
  e.Time = r.Int("time");
  e.State = r.Str("state");
  e.WorkflowRunId = r.Str("workflowRunId");
  e.WorkflowUrl = r.Str("workflowUrl");
  e.WorkflowCreatedAt = r.Int("workflowCreatedAt");
  if (const auto* s = r.Get("stepInfo"); s != nullptr) {
    if (!s->is_object()) return base::Error("cannot read \"stepInfo\" of a stored document");
    e.Step = ReadStepInfo(s->get_object());
  }
  e.NextDeliveryTime = r.Int("nextDeliveryTime");
  e.Error = r.Str("error");
  e.ResponseStatus = r.Int32("responseStatus");
  e.ResponseBody = DecodedOrStored(r.Str("responseBody"));
  e.ResponseHeaders = r.Hdr("responseHeaders");
  e.Headers = r.Hdr("headers");
  e.InvokerWorkflowRunId = r.Str("invokerWorkflowRunId");
  e.InvokerWorkflowUrl = r.Str("invokerWorkflowUrl");
  e.InvokerWorkflowCreatedAt = r.Int("invokerWorkflowCreatedAt");
  e.WorkflowRunResponse = r.Str("workflowRunResponse");
  e.DlqId = r.Str("dlqId");
  e.Labels = r.List("label");
  e.Label = e.Labels.empty() ? "" : e.Labels.front();
  e.CallerIp = r.Str("callerIp");
  e.FlowControlKey = r.Str("flowControlKey");
  e.RedactFields = r.List("redactFields");
  e.Host = r.Str("host");
  e.Path = r.Str("path");
  e.Duration = r.Int("duration");
  if (r.err) return *r.err;
  return row;
}

base::Result<uint64_t> ParseUint64(const json::value* v) {
  if (v == nullptr) return base::Error("unexpected type nothing");
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0)
      return base::Error("invalid unsigned integer " + std::to_string(v->get_int64()));
    return static_cast<uint64_t>(v->get_int64());
  }
  if (v->is_double()) return base::Error("invalid unsigned integer " + json::serialize(*v));
  return base::Error(std::string("unexpected type ") + KindName(*v));
}

base::Result<int64_t> ParseInt64(const json::value* v) {
  if (v == nullptr) return base::Error("unexpected type nothing");
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return base::Error("integer out of range " + std::to_string(v->get_uint64()));
  if (v->is_double()) return base::Error("invalid integer " + json::serialize(*v));
  return base::Error(std::string("unexpected type ") + KindName(*v));
}

}  // namespace zolvex::logserver::db::elasticsearch
