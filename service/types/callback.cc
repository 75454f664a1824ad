/*
 * Builds a callback message from a delivery result and its source message, writes it as JSON and
 * reads it back. CreateCallbackMessage copies the values into a CallbackMessage, WriteJson writes
 * them in a fixed order, and FromJson takes them from the same keys. Writer and reader therefore
 * have to change together: a key renamed on one side is lost on the way back.
 */
#include "service/types/callback.h"

#include "service/proto/message.pb.h"
#include "service/types/json_read.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::types {

using util::jsonutil::JsonWriter;

std::string CallbackMessage::ToJson() const {
  JsonWriter w(/*escape_html=*/false);
  WriteJson(w);
  return w.Take();
}

// Empty text, empty lists and zero numbers are left out, which keeps the JSON short. status,
// sourceMessageId and maxRetries are written regardless, so a reader can tell a limit of 0 retries
// from a missing one. The order of the calls is the order of the keys, and the tests compare the
// whole text.
void CallbackMessage::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("status").Int(Status);
  if (!Header.empty()) WriteHeaders(w.Key("header"), Header);
  // Bodies may hold arbitrary bytes, so they go out as base64: "ok" becomes "b2s=". SourceBody is
  // treated the same way.
  if (!Body.empty()) w.Key("body").Bytes(Body);
  if (Retried != 0) w.Key("retried").Int(Retried);
  if (!DlqId.empty()) w.Key("dlqId").String(DlqId);
  w.Key("sourceMessageId").String(SourceMessageId);
  if (!TopicName.empty()) w.Key("topicName").String(TopicName);
  if (!EndpointName.empty()) w.Key("endpointName").String(EndpointName);
  if (!Url.empty()) w.Key("url").String(Url);
  if (!Method.empty()) w.Key("method").String(Method);
  if (!SourceHeader.empty()) WriteHeaders(w.Key("sourceHeader"), SourceHeader);
  if (!SourceBody.empty()) w.Key("sourceBody").Bytes(SourceBody);
  w.Key("maxRetries").Int(MaxRetries);
  if (NotBefore != 0) w.Key("notBefore").Int(NotBefore);
  if (CreatedAt != 0) w.Key("createdAt").Int(CreatedAt);
  if (!ScheduleId.empty()) w.Key("scheduleId").String(ScheduleId);
  if (!CallerIP.empty()) w.Key("callerIP").String(CallerIP);
  if (!QueueName.empty()) w.Key("queueName").String(QueueName);
  if (!WorkflowRunId.empty()) w.Key("workflowRunId").String(WorkflowRunId);
  if (!WorkflowUrl.empty()) w.Key("workflowUrl").String(WorkflowUrl);
  if (WorkflowCreatedAt != 0) w.Key("workflowCreatedAt").Int(WorkflowCreatedAt);
  if (!FlowControlKey.empty()) w.Key("flowControlKey").String(FlowControlKey);
  if (Rate != 0) w.Key("rate").Int(Rate);
  if (Period != 0) w.Key("period").Int(Period);
  if (Parallelism != 0) w.Key("parallelism").Int(Parallelism);
  if (!Label.empty()) w.Key("label").String(Label);
  if (!Labels.empty()) WriteStrings(w.Key("labels"), Labels);
  if (!FailureCallback.empty()) w.Key("failureCallback").String(FailureCallback);
  w.EndObject();
}

// Reads field by field and returns the first error, so a caller gets either a complete message or
// none. Keys that WriteJson skips must be accepted as absent, otherwise its own output could not
// be read back.
base::Result<CallbackMessage> CallbackMessage::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "CallbackMessage"));
  CallbackMessage c;
  // The integer width follows the member: status and the times are 64-bit, while the retry counts,
  // rate, period and parallelism are 32-bit.
  ZV_RETURN_IF_ERROR(r.Int64("status", &c.Status));
  ZV_RETURN_IF_ERROR(r.Headers("header", &c.Header));
  ZV_RETURN_IF_ERROR(r.Bytes("body", &c.Body));
  ZV_RETURN_IF_ERROR(r.Int32("retried", &c.Retried));
  ZV_RETURN_IF_ERROR(r.String("dlqId", &c.DlqId));
  ZV_RETURN_IF_ERROR(r.String("sourceMessageId", &c.SourceMessageId));
  ZV_RETURN_IF_ERROR(r.String("topicName", &c.TopicName));
  ZV_RETURN_IF_ERROR(r.String("endpointName", &c.EndpointName));
  ZV_RETURN_IF_ERROR(r.String("url", &c.Url));
  ZV_RETURN_IF_ERROR(r.String("method", &c.Method));
  ZV_RETURN_IF_ERROR(r.Headers("sourceHeader", &c.SourceHeader));
  ZV_RETURN_IF_ERROR(r.Bytes("sourceBody", &c.SourceBody));
  ZV_RETURN_IF_ERROR(r.Int32("maxRetries", &c.MaxRetries));
  ZV_RETURN_IF_ERROR(r.Int64("notBefore", &c.NotBefore));
  ZV_RETURN_IF_ERROR(r.Int64("createdAt", &c.CreatedAt));
  ZV_RETURN_IF_ERROR(r.String("scheduleId", &c.ScheduleId));
  ZV_RETURN_IF_ERROR(r.String("callerIP", &c.CallerIP));
  ZV_RETURN_IF_ERROR(r.String("queueName", &c.QueueName));
  ZV_RETURN_IF_ERROR(r.String("workflowRunId", &c.WorkflowRunId));
  ZV_RETURN_IF_ERROR(r.String("workflowUrl", &c.WorkflowUrl));
  ZV_RETURN_IF_ERROR(r.Int64("workflowCreatedAt", &c.WorkflowCreatedAt));
  ZV_RETURN_IF_ERROR(r.String("flowControlKey", &c.FlowControlKey));
  ZV_RETURN_IF_ERROR(r.Int32("rate", &c.Rate));
  ZV_RETURN_IF_ERROR(r.Int32("period", &c.Period));
  ZV_RETURN_IF_ERROR(r.Int32("parallelism", &c.Parallelism));
  // label and labels are read separately; neither is rebuilt from the other.
  ZV_RETURN_IF_ERROR(r.String("label", &c.Label));
  ZV_RETURN_IF_ERROR(r.Strings("labels", &c.Labels));
  ZV_RETURN_IF_ERROR(r.String("failureCallback", &c.FailureCallback));
  return c;
}

// The result holds its own copies, so it stays usable after m and the response are gone. status,
// the response, retried and dlq_id describe the outcome and come from the caller; the rest is
// taken from m.
CallbackMessage CreateCallbackMessage(int64_t status, const HeaderMap& response_headers,
                                      const std::string& response_body, int32_t retried,
                                      const std::string& dlq_id, const proto::Message& m) {
  CallbackMessage c;
  c.Status = status;
  c.Header = response_headers;
  c.Body = response_body;
  c.Retried = retried;
  c.DlqId = dlq_id;
  c.SourceMessageId = m.messageid();
  c.TopicName = m.topicname();
  c.EndpointName = m.endpointname();
  c.Url = m.url();
  c.Method = m.method();
  c.SourceHeader = FromProtoHeaders(m.header());
  // Kept as raw bytes here; base64 is applied only when the JSON is written.
  c.SourceBody = m.body();
  c.MaxRetries = m.maxretries();
  c.NotBefore = m.notbefore();
  c.CreatedAt = m.createdat();
  c.ScheduleId = m.scheduleid();
  c.CallerIP = m.callerip();
  c.QueueName = m.queuename();
  c.WorkflowRunId = m.workflowrunid();
  c.WorkflowUrl = m.workflowurl();
  c.WorkflowCreatedAt = m.workflowcreatedat();
  c.FlowControlKey = m.flowcontrolkey();
  c.Rate = m.rate();
  c.Period = m.period();
  c.Parallelism = m.parallelism();
  // The size check is needed because label(0) on an empty list is out of range. For labels l1 and
  // l2, Label becomes "l1" and Labels holds both; without labels, both stay empty and are left out
  // of the JSON.
  if (m.label_size() > 0) c.Label = m.label(0);
  c.Labels.assign(m.label().begin(), m.label().end());
  c.FailureCallback = m.failurecallback();
  return c;
}

}  // namespace zolvex::types
