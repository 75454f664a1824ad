/*
 * Converts stored protobuf events into the service's public records, field by field. Both
 * conversions name the state through StateName and turn header lists into maps of their own with
 * FromProtoHeaders. The stream number and user id belong to the wrapping Event and WorkflowEvent
 * records and are not set here.
 */
#include "logserver/types/types.h"

#include "service/proto/event.pb.h"

namespace zolvex::logserver::types {

using zolvex::types::FromProtoHeaders;

std::string StateName(proto::EventState s) {
  // EventState_Name gives an empty string for a number the enum doesn't list, so such a state
  // shows as its digits and is not lost.
  std::string name = proto::EventState_Name(s);
  return name.empty() ? std::to_string(static_cast<int>(s)) : name;
}

// State becomes text here, and later steps compare that text: PopulateRequestedFields in
// logserver/util looks for "REQUESTED". Renaming an enum value would therefore change behaviour
// there as well as the output.
zolvex::types::Event ToPublicEvent(const proto::Event& e) {
  zolvex::types::Event o;
  o.Time = e.time();
  o.MessageId = e.messageid();
  o.State = StateName(e.state());
  o.Error = e.error();
  o.NextDeliveryTime = e.nextdeliverytime();
  o.Url = e.url();
  o.TopicName = e.topicname();
  o.EndpointName = e.endpointname();
  o.ScheduleId = e.scheduleid();
  o.QueueName = e.queuename();
  o.Header = FromProtoHeaders(e.header());
  o.Body = e.body();
  o.DlqId = e.dlqid();
  o.ResponseStatus = e.responsestatus();
  o.ResponseBody = e.responsebody();
  o.ResponseHeaders = FromProtoHeaders(e.responseheader());
  o.Timeout = e.timeout();
  o.Method = e.method();
  o.Callback = e.callback();
  o.CallbackHeaders = FromProtoHeaders(e.callbackheader());
  o.FailureCallback = e.failurecallback();
  o.FailureCallbackHeaders = FromProtoHeaders(e.failurecallbackheader());
  o.MaxRetries = e.maxretries();
  o.FlowControlKey = e.flowcontrolkey();
  o.Rate = e.rate();
  o.Period = e.period();
  o.Parallelism = e.parallelism();
  o.RetryDelayExpr = e.retrydelayexpr();
  o.Labels.assign(e.label().begin(), e.label().end());
  // The single-label field repeats the first label, so {"a", "b"} gives "a"; without labels it
  // keeps its default. The check matters because front() on an empty vector is undefined.
  if (!o.Labels.empty()) o.LabelDeprecated = o.Labels.front();
  o.CallerIp = e.callerip();
  o.RedactFields.assign(e.redactfields().begin(), e.redactfields().end());
  o.Host = e.host();
  o.Path = e.path();
  o.Duration = e.duration();
  return o;
}

// The public workflow record gets no message id here; types::WorkflowEvent has a field for it
// beside the record.
zolvex::types::WorkflowEvent ToPublicWorkflowEvent(const proto::WorkflowEvent& e) {
  zolvex::types::WorkflowEvent o;
  o.Time = e.time();
  o.State = StateName(e.state());
  o.WorkflowRunId = e.workflowrunid();
  o.WorkflowUrl = e.workflowurl();
  o.WorkflowCreatedAt = e.workflowcreatedat();
  // Step stays unset when the event carries no step. PopulateWorkflowFields tests for that absence
  // before it fills in a step from another event, so a default step must not be stored here.
  if (e.has_stepinfo()) o.Step = zolvex::types::FromProtoStepInfo(e.stepinfo());
  o.NextDeliveryTime = e.nextdeliverytime();
  o.Error = e.error();
  o.ResponseStatus = e.responsestatus();
  o.ResponseBody = e.responsebody();
  o.ResponseHeaders = FromProtoHeaders(e.responseheader());
  o.Headers = FromProtoHeaders(e.headers());
  o.InvokerWorkflowRunId = e.invokerworkflowrunid();
  o.InvokerWorkflowUrl = e.invokerworkflowurl();
  o.InvokerWorkflowCreatedAt = e.invokerworkflowcreatedat();
  o.WorkflowRunResponse = e.workflowrunresponse();
  o.DlqId = e.dlqid();
  o.Labels.assign(e.label().begin(), e.label().end());
  // Same rule as LabelDeprecated in ToPublicEvent: the first label, if there is one.
  if (!o.Labels.empty()) o.Label = o.Labels.front();
  o.CallerIp = e.callerip();
  o.FlowControlKey = e.flowcontrolkey();
  o.RedactFields.assign(e.redactfields().begin(), e.redactfields().end());
  o.Host = e.host();
  o.Path = e.path();
  o.Duration = e.duration();
  return o;
}

}  // namespace zolvex::logserver::types
