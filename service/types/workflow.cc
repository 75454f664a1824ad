/*
 * Converts workflow records between plain structs, JSON text and protobuf messages, and builds the
 * workflow events derived from them. Stored steps go out through FromProtoWorkflowSteps, which
 * Base64-encodes the bodies, and then WriteJson; incoming JSON comes back through FromJson and
 * ToProtoWorkflowSteps, which decodes them again. Each FromJson stops at its first bad field and
 * returns that error instead of a partly filled record. The trimming and resume helpers work on
 * the same step lists, and the event builders share the URL splitting and the clock. Nothing is
 * kept between calls.
 */
#include "service/types/workflow.h"

#include <boost/json.hpp>
#include <chrono>

#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/json_read.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/httpconv/header.h"
#include "service/util/url/url.h"
#include "service/util/utf8/utf8.h"

namespace zolvex::types {

using util::jsonutil::JsonWriter;

// Reads the wall clock, so two calls can go backwards when the system time is adjusted; the value
// suits timestamps, not measuring intervals.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::pair<std::string, std::string> HostAndPath(const std::string& url) {
  auto u = util::url::Parse(url);
  if (!u.ok()) return {};
  // Escapes that decode to bytes which are not UTF-8 ("/%ff") are kept as written: the event's
  // path is a text field, and raw bytes there would make the whole event fail to encode.
  if (!util::utf8::Valid(u->path)) return {u->host, u->raw_path};
  // The decoded path is safe to put in a protobuf string field here because the check above has
  // already ruled out invalid UTF-8.
  return {u->host, u->path};
}

// ---- WorkflowStep ----

int64_t WorkflowStep::Size() const {
  // Counts the Base64 text, not the raw body, and leaves out JSON keys, quotes and brackets, so
  // the serialised step is longer than this. For id "m1", body "YWJj" and call type "step" the sum
  // is 2 + 4 + 4 = 10.
  int64_t n = static_cast<int64_t>(MessageId.size() + Body.size() + CallType.size());
  for (const auto& [name, values] : Headers) {
    // A header name counts once however many values it has, as in the JSON, where the values share
    // one array.
    n += static_cast<int64_t>(name.size());
    for (const auto& v : values) n += static_cast<int64_t>(v.size());
  }
  return n;
}

void WorkflowStep::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("messageId").String(MessageId);
  w.Key("body").String(Body);
  w.Key("callType").String(CallType);
  // A step without headers has no "headers" key at all, not an empty object; FromJson accepts the
  // missing key.
  if (!Headers.empty()) {
    w.Key("headers");
    WriteHeaders(w, Headers);
  }
  w.EndObject();
}

// The keys here must match those in WriteJson. A value of the wrong kind, such as a number for
// "messageId", fails the whole step.
base::Result<WorkflowStep> WorkflowStep::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "WorkflowStep"));
  WorkflowStep s;
  ZV_RETURN_IF_ERROR(r.String("messageId", &s.MessageId));
  ZV_RETURN_IF_ERROR(r.String("body", &s.Body));
  ZV_RETURN_IF_ERROR(r.String("callType", &s.CallType));
  ZV_RETURN_IF_ERROR(r.Headers("headers", &s.Headers));
  return s;
}

// ---- Step ----

std::string Step::String() const {
  // Only these five fields are shown; the id, name, type and wait fields are left out, so two
  // different steps can give the same text.
  return "out " + Out + ", sleepFor " + std::to_string(SleepFor) + ", sleepUntil " +
         std::to_string(SleepUntil) + ", concurrent " + std::to_string(Concurrent) + ", target " +
         std::to_string(TargetStep);
}

void Step::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("stepId").Int(StepId);
  w.Key("stepName").String(StepName);
  w.Key("stepType").String(StepType);
  // From here on, optional fields are left out at their default value. A reader therefore cannot
  // tell a sleepFor of 0 from one that was never set, while concurrent and targetStep are written
  // even when 0.
  if (!Out.empty()) w.Key("out").String(Out);
  if (SleepFor != 0) w.Key("sleepFor").Int(SleepFor);
  if (SleepUntil != 0) w.Key("sleepUntil").Int(SleepUntil);
  w.Key("concurrent").Int(Concurrent);
  w.Key("targetStep").Int(TargetStep);
  if (!WaitEventId.empty()) w.Key("waitEventId").String(WaitEventId);
  if (!WaitTimeoutDuration.empty()) w.Key("waitTimeoutDuration").String(WaitTimeoutDuration);
  if (WaitTimeoutDeadline != 0) w.Key("waitTimeoutDeadline").Int(WaitTimeoutDeadline);
  if (WaitTimeout) w.Key("waitTimeout").Bool(true);
  w.EndObject();
}

// Keys that WriteJson left out keep the defaults of the struct, which is what makes the shortened
// form read back to the same values.
base::Result<Step> Step::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "Step"));
  Step s;
  ZV_RETURN_IF_ERROR(r.Int64("stepId", &s.StepId));
  ZV_RETURN_IF_ERROR(r.String("stepName", &s.StepName));
  ZV_RETURN_IF_ERROR(r.String("stepType", &s.StepType));
  ZV_RETURN_IF_ERROR(r.String("out", &s.Out));
  ZV_RETURN_IF_ERROR(r.Int64("sleepFor", &s.SleepFor));
  ZV_RETURN_IF_ERROR(r.Int64("sleepUntil", &s.SleepUntil));
  ZV_RETURN_IF_ERROR(r.Int64("concurrent", &s.Concurrent));
  ZV_RETURN_IF_ERROR(r.Int64("targetStep", &s.TargetStep));
  ZV_RETURN_IF_ERROR(r.String("waitEventId", &s.WaitEventId));
  ZV_RETURN_IF_ERROR(r.String("waitTimeoutDuration", &s.WaitTimeoutDuration));
  ZV_RETURN_IF_ERROR(r.Int64("waitTimeoutDeadline", &s.WaitTimeoutDeadline));
  ZV_RETURN_IF_ERROR(r.Bool("waitTimeout", &s.WaitTimeout));
  return s;
}

// ---- XStep ----

namespace {
// Decides whether a loosely typed field is left out of the JSON. Null, "", 0, false and [] count
// as empty, so a step whose out is 0 is written without an "out" key and reads back as null.
bool EmptyJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::string:
      return v.get_string().empty();
    case boost::json::kind::int64:
      return v.get_int64() == 0;
    case boost::json::kind::uint64:
      return v.get_uint64() == 0;
    case boost::json::kind::double_:
      // Negative zero compares equal to 0 and counts as empty too; NaN does not.
      return v.get_double() == 0;
    case boost::json::kind::bool_:
      return !v.get_bool();
    case boost::json::kind::array:
      return v.get_array().empty();
    case boost::json::kind::object:
      // An object counts as present even without members, so {} is written, unlike [].
      return false;
  }
  return false;
}
}  // namespace

// Mirrors Step::WriteJson, but StepName, Out and SleepFor go through Value() because they may hold
// any JSON kind. StepName is written even when it is null.
void XStep::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("stepId").Int(StepId);
  w.Key("stepName").Value(StepName);
  w.Key("stepType").String(StepType);
  if (!EmptyJson(Out)) w.Key("out").Value(Out);
  if (!EmptyJson(SleepFor)) w.Key("sleepFor").Value(SleepFor);
  if (SleepUntil != 0) w.Key("sleepUntil").Double(SleepUntil);
  w.Key("concurrent").Int(Concurrent);
  w.Key("targetStep").Int(TargetStep);
  if (WaitTimeout) w.Key("waitTimeout").Bool(true);
  if (!InvokedWorkflowRunId.empty()) w.Key("invokedWorkflowRunId").String(InvokedWorkflowRunId);
  if (!InvokedWorkflowUrl.empty()) w.Key("invokedWorkflowUrl").String(InvokedWorkflowUrl);
  if (InvokedWorkflowCreatedAt != 0) {
    w.Key("invokedWorkflowCreatedAt").Int(InvokedWorkflowCreatedAt);
  }
  w.EndObject();
}

base::Result<XStep> XStep::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "XStep"));
  XStep s;
  ZV_RETURN_IF_ERROR(r.Int64("stepId", &s.StepId));
  // Copied without a kind check, so a step name of 42 is accepted as it stands. Without the key
  // the field stays JSON null, the default of boost::json::value. The same holds for out and
  // sleepFor below.
  if (const auto* x = r.Find("stepName")) s.StepName = *x;
  ZV_RETURN_IF_ERROR(r.String("stepType", &s.StepType));
  if (const auto* x = r.Find("out")) s.Out = *x;
  if (const auto* x = r.Find("sleepFor")) s.SleepFor = *x;
  // Read as a double, where Step reads the same key as an integer.
  ZV_RETURN_IF_ERROR(r.Double("sleepUntil", &s.SleepUntil));
  ZV_RETURN_IF_ERROR(r.Int64("concurrent", &s.Concurrent));
  ZV_RETURN_IF_ERROR(r.Int64("targetStep", &s.TargetStep));
  ZV_RETURN_IF_ERROR(r.Bool("waitTimeout", &s.WaitTimeout));
  ZV_RETURN_IF_ERROR(r.String("invokedWorkflowRunId", &s.InvokedWorkflowRunId));
  ZV_RETURN_IF_ERROR(r.String("invokedWorkflowUrl", &s.InvokedWorkflowUrl));
  ZV_RETURN_IF_ERROR(r.Int64("invokedWorkflowCreatedAt", &s.InvokedWorkflowCreatedAt));
  return s;
}

// ---- small records ----

void InvokeWorkflowRequest::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("workflowUrl").String(WorkflowUrl);
  w.Key("workflowRunId").String(WorkflowRunId);
  // The key differs from the field name WorkflowCreatedAt. FromJson and InvokerContext use the
  // same "workflowRunCreatedAt", so the spelling has to change in all three places or in none.
  w.Key("workflowRunCreatedAt").Int(WorkflowCreatedAt);
  w.Key("headers");
  WriteHeaders(w, Header);
  w.Key("step");
  Step.WriteJson(w);
  w.Key("body").String(Body);
  w.EndObject();
}

base::Result<InvokeWorkflowRequest> InvokeWorkflowRequest::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "InvokeWorkflowRequest"));
  InvokeWorkflowRequest q;
  ZV_RETURN_IF_ERROR(r.String("workflowUrl", &q.WorkflowUrl));
  ZV_RETURN_IF_ERROR(r.String("workflowRunId", &q.WorkflowRunId));
  ZV_RETURN_IF_ERROR(r.Int64("workflowRunCreatedAt", &q.WorkflowCreatedAt));
  ZV_RETURN_IF_ERROR(r.Headers("headers", &q.Header));
  // A request without "step" is accepted and keeps a default Step, with id 0 and empty strings.
  if (const auto* s = r.Find("step")) {
    // Before "::" the compiler looks only for types and namespaces, so Step names the struct here
    // although this class has a member called Step.
    ZV_ASSIGN_OR_RETURN(q.Step, Step::FromJson(*s));
  }
  ZV_RETURN_IF_ERROR(r.String("body", &q.Body));
  return q;
}

void InvokerContext::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  // Each field is left out on its own when unset, so an empty context becomes {}.
  if (!WorkflowRunId.empty()) w.Key("workflowRunId").String(WorkflowRunId);
  if (!WorkflowUrl.empty()) w.Key("workflowUrl").String(WorkflowUrl);
  if (WorkflowCreatedAt != 0) w.Key("workflowRunCreatedAt").Int(WorkflowCreatedAt);
  w.EndObject();
}

void WorkflowResponse::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  // Only the body is optional; both flags are written even when false.
  if (!Body.empty()) w.Key("body").String(Body);
  w.Key("isCanceled").Bool(IsCanceled);
  w.Key("isFailed").Bool(IsFailed);
  w.EndObject();
}

base::Result<WorkflowResponse> WorkflowResponse::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "WorkflowResponse"));
  WorkflowResponse out;
  ZV_RETURN_IF_ERROR(r.String("body", &out.Body));
  ZV_RETURN_IF_ERROR(r.Bool("isCanceled", &out.IsCanceled));
  ZV_RETURN_IF_ERROR(r.Bool("isFailed", &out.IsFailed));
  return out;
}

void CallResponse::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("status").Int(Status);
  w.Key("body").String(Body);
  // Written even when there are no headers, unlike in WorkflowStep, and under the singular key
  // "header", which FromJson expects.
  w.Key("header");
  WriteHeaders(w, Header);
  w.EndObject();
}

base::Result<CallResponse> CallResponse::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "CallResponse"));
  CallResponse out;
  ZV_RETURN_IF_ERROR(r.Int64("status", &out.Status));
  ZV_RETURN_IF_ERROR(r.String("body", &out.Body));
  ZV_RETURN_IF_ERROR(r.Headers("header", &out.Header));
  return out;
}

// All three ids are written even when empty, so the object has the same keys every time.
void WaiterIdentifier::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("waiterId").String(WaiterId);
  w.Key("eventId").String(EventId);
  w.Key("userId").String(UserId);
  w.EndObject();
}

base::Result<WaiterIdentifier> WaiterIdentifier::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "WaiterIdentifier"));
  WaiterIdentifier out;
  ZV_RETURN_IF_ERROR(r.String("waiterId", &out.WaiterId));
  ZV_RETURN_IF_ERROR(r.String("eventId", &out.EventId));
  ZV_RETURN_IF_ERROR(r.String("userId", &out.UserId));
  return out;
}

// ---- step list conversions ----

base::Result<std::vector<proto::WorkflowStep>> ToProtoWorkflowSteps(
    const std::vector<WorkflowStep>& steps) {
  std::vector<proto::WorkflowStep> out;
  out.reserve(steps.size());
  for (const auto& s : steps) {
    // Decoding comes before the message is built, and a failure leaves the function at once,
    // dropping the steps already converted. A body of "eyJhIjoxfQ==" becomes the seven bytes
    // {"a":1}.
    ZV_ASSIGN_OR_RETURN(std::string body, util::base64::Decode(s.Body));
    proto::WorkflowStep p;
    p.set_messageid(s.MessageId);
    p.set_body(std::move(body));
    p.set_calltype(s.CallType);
    *p.mutable_requestheaders() = util::httpconv::HttpHeaderToProto(s.Headers);
    out.push_back(std::move(p));
  }
  return out;
}

// The inverse of ToProtoWorkflowSteps, keeping count and order. It has no error to report, since
// any bytes can be Base64-encoded; the encoding is what lets a binary body travel inside a JSON
// string. Three raw bytes become four characters.
std::vector<WorkflowStep> FromProtoWorkflowSteps(const std::vector<proto::WorkflowStep>& steps) {
  std::vector<WorkflowStep> out;
  out.reserve(steps.size());
  for (const auto& p : steps) {
    WorkflowStep s;
    s.MessageId = p.messageid();
    s.Body = util::base64::Encode(p.body());
    s.CallType = p.calltype();
    s.Headers = FromProtoHeaders(p.requestheaders());
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::string> JsonMarshallWorkflowWithHeaders(
    const std::vector<proto::WorkflowStep>& steps) {
  JsonWriter w;
  auto list = FromProtoWorkflowSteps(steps);
  w.BeginArray();
  for (const auto& s : list) s.WriteJson(w);
  w.EndArray();
  // The write calls return no status, so a failure while writing any step shows up only here and
  // has to be checked before the text is taken.
  if (!w.status().ok()) return w.status().error();
  return w.Take();
}

base::Result<std::vector<WorkflowStep>> JsonUnmarshallWorkflowSteps(std::string_view json) {
  ZV_ASSIGN_OR_RETURN(boost::json::value v, ParseJson(json));
  std::vector<WorkflowStep> out;
  // JSON null stands for an empty list; any other value that is not an array is an error.
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return base::Error(std::string("json: cannot unmarshal ") + JsonKindName(v) +
                       " into value of type []WorkflowStep");
  }
  for (const auto& e : v.get_array()) {
    // One bad entry fails the whole list; the entries read before it are not returned.
    ZV_ASSIGN_OR_RETURN(WorkflowStep s, WorkflowStep::FromJson(e));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<proto::WorkflowStep> TrimWorkflowStepsForLimit(
    const std::vector<proto::WorkflowStep>& steps, int64_t limit, const logging::Logger& log) {
  // Sizes are measured on the converted form, because the limit applies to Base64 bodies rather
  // than the shorter stored ones.
  auto converted = FromProtoWorkflowSteps(steps);
  int64_t initial = 0;
  for (const auto& s : converted) initial += s.Size();
  int64_t total = initial;
  size_t kept = converted.size();
  // A total equal to the limit is kept. With three steps of 10 bytes, a limit of 30 keeps all,
  // while 29 drops the last and stops at 20. The kept > 0 test ends the loop for a negative limit,
  // which a total of 0 would still exceed. As entries go only from the end, a first step larger
  // than the limit empties the list.
  while (kept > 0 && total > limit) {
    total -= converted[kept - 1].Size();
    --kept;
  }
  // Nothing was dropped, so the notice below is not logged.
  if (kept == converted.size()) return steps;
  log.Warn()
      .Int("trimmed", static_cast<int64_t>(converted.size() - kept))
      .Int("remaining", static_cast<int64_t>(kept))
      .Int("size", total)
      .Int("initialContextSize", initial)
      .Int("jsonSize", static_cast<int64_t>(kept))
      .Int("limit", limit)
      .Msg(kTrimNotice);
  // The result is cut from the stored steps, so bodies stay raw and need no decoding. The
  // converted list has the same order, which makes kept valid as an index here.
  return std::vector<proto::WorkflowStep>(steps.begin(), steps.begin() + static_cast<long>(kept));
}

// Builds the result in a separate list and replaces the caller's only at the end, so an error
// leaves the input as it was.
base::Status FilterStepsForResume(std::vector<WorkflowStep>& steps) {
  std::vector<WorkflowStep> kept;
  for (const auto& s : steps) {
    // Skipped before the id is parsed, so an entry of another call type cannot fail the filter
    // through its message id.
    if (s.CallType != kCallTypeStep) continue;
    ZV_ASSIGN_OR_RETURN(proto::CompoundMessageId old_id, uid::ParseMessageId(s.MessageId));
    WorkflowStep copy = s;
    // The new id is made for the database named in the old one; the body, call type and headers
    // are carried over unchanged.
    ZV_ASSIGN_OR_RETURN(copy.MessageId, uid::NewMessageId(old_id.database_id()));
    kept.push_back(std::move(copy));
  }
  steps = std::move(kept);
  return base::Ok();
}

// Runs three stages, each adding context to its error. Broken JSON and a field of the wrong kind
// share the same prefix; only the text after it tells them apart.
base::Result<ResumeStepIds> DecodeForResume(std::string_view payload) {
  auto raw = util::base64::Decode(payload);
  if (!raw.ok()) return raw.error().Wrap("failed to base64 decode step payload");
  auto v = ParseJson(*raw);
  if (!v.ok()) return v.error().Wrap("failed to unmarshal step payload");
  // The whole payload is read although three ids are used, so a wrong kind in another field, such
  // as a numeric stepType, also fails the call.
  auto x = XStep::FromJson(*v);
  if (!x.ok()) return x.error().Wrap("failed to unmarshal step payload");
  // The order follows ResumeStepIds, with TargetStep before Concurrent. All three are int64_t, so
  // swapping two would still compile.
  return ResumeStepIds{x->StepId, x->TargetStep, x->Concurrent};
}

// ---- events ----

proto::WorkflowEvent CreateWorkflowEvent(
    const std::string& user_id, const std::string& workflow_url, const std::string& workflow_run_id,
    int64_t workflow_created_at, proto::EventState state, const std::vector<std::string>& labels,
    const std::string& caller_ip, const std::string& flow_control_key,
    const std::vector<std::string>& redact_fields) {
  proto::WorkflowEvent e;
  e.set_userid(user_id);
  // The moment the event is built, separate from workflow_created_at, which belongs to the run.
  e.set_time(NowMillis());
  e.set_state(state);
  e.set_workflowrunid(workflow_run_id);
  e.set_workflowurl(workflow_url);
  e.set_workflowcreatedat(workflow_created_at);
  for (const auto& l : labels) e.add_label(l);
  e.set_callerip(caller_ip);
  e.set_flowcontrolkey(flow_control_key);
  for (const auto& f : redact_fields) e.add_redactfields(f);
  // A URL that does not parse leaves both fields empty; the event is still returned, with the full
  // text in workflowurl.
  auto [host, path] = HostAndPath(workflow_url);
  e.set_host(host);
  e.set_path(path);
  return e;
}

// Takes the run, message id, labels and headers from the message; state, error, next delivery time
// and step info come from the caller. The message is only read.
proto::WorkflowEvent CreateWorkflowMessageEvent(const std::string& user_id, const proto::Message& m,
                                                proto::EventState state, int64_t next_delivery_time,
                                                const std::string& error,
                                                const proto::StepInfo* step_info,
                                                const std::string& caller_ip) {
  proto::WorkflowEvent e;
  e.set_userid(user_id);
  e.set_time(NowMillis());
  e.set_state(state);
  e.set_workflowrunid(m.workflowrunid());
  e.set_workflowurl(m.workflowurl());
  e.set_workflowcreatedat(m.workflowcreatedat());
  *e.mutable_headers() = m.header();
  // A text field, unlike the message event's error: bytes that are not UTF-8 are replaced.
  e.set_error(util::utf8::Valid(error) ? error : util::utf8::ToValid(error));
  e.set_nextdeliverytime(next_delivery_time);
  e.set_messageid(m.messageid());
  // A caller IP passed in wins over the one stored in the message; an empty string means none was
  // given.
  e.set_callerip(caller_ip.empty() ? m.callerip() : caller_ip);
  *e.mutable_label() = m.label();
  e.set_flowcontrolkey(m.flowcontrolkey());
  // Null means the event carries no step info. Otherwise it is copied, so the caller's object need
  // not outlive this call.
  if (step_info != nullptr) *e.mutable_stepinfo() = *step_info;
  auto [host, path] = HostAndPath(m.workflowurl());
  e.set_host(host);
  e.set_path(path);
  if (state == proto::ERROR || state == proto::DELIVERED) e.set_duration(m.duration());
  // Response data is recorded for errors, and in any state for messages with this header. Only the
  // presence of the key counts, not its value, and the lookup is case-sensitive. A DELIVERED event
  // without the header thus gets a duration but keeps response status 0, even if the message holds
  // 500.
  if (state == proto::ERROR || m.header().contains("Nelvora-Workflow-Failure-Callback")) {
    e.set_responsestatus(m.responsestatus());
    e.set_responsebody(m.responsebody());
    *e.mutable_responseheader() = m.responseheader();
  }
  return e;
}

std::string MessageStateToCallbackState(std::string_view state) {
  if (state == "FAILED") return "CALLBACK_FAIL";
  if (state == "DELIVERED") return "CALLBACK_SUCCESS";
  if (state == "CANCELED" || state == "CANCEL_REQUESTED") return "CALLBACK_CANCELED";
  // Any state not matched exactly ends here, including an empty string or another letter case.
  return "CALLBACK_INPROGRESS";
}

}  // namespace zolvex::types
