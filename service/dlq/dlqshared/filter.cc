/*
 * Tests a message against the conditions one at a time and returns false at the first that fails,
 * so conditions are joined by "and" while the values within a list are alternatives.
 */
#include "service/dlq/dlqshared/filter.h"

#include <algorithm>

#include "service/proto/enums.h"
#include "service/proto/message.pb.h"

namespace zolvex::dlq::dlqshared {
namespace {

template <typename T, typename U>
bool OneOf(const std::vector<T>& allowed, const U& value) {
  // An empty list allows everything, which lets Matches pass its lists without a check of their
  // own.
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

}  // namespace

bool Filter::Matches(const proto::Message& m) const {
  if (Source == kSourceWorkflow && m.workflowrunid().empty()) return false;
  if (Source == kSourceMessage && !m.workflowrunid().empty()) return false;
  // Without this guard an entry with no callback state would be rejected even when no state is
  // asked for.
  if (!FailureFunctionState.empty()) {
    if (!m.has_messagefailurecallback()) return false;
    if (!OneOf(FailureFunctionState, proto::EnumName(m.messagefailurecallback().state())))
      return false;
  }
  if (!MessageId.empty() && m.messageid() != MessageId) return false;
  if (!OneOf(Url, m.url())) return false;
  if (!OneOf(TopicName, m.topicname())) return false;
  if (!OneOf(ScheduleId, m.scheduleid())) return false;
  if (!OneOf(QueueName, m.queuename())) return false;
  if (!OneOf(ResponseStatus, m.responsestatus())) return false;
  if (!OneOf(CallerIP, m.callerip())) return false;
  if (!OneOf(WorkflowUrl, m.workflowurl())) return false;
  if (!WorkflowRunId.empty() && m.workflowrunid() != WorkflowRunId) return false;
  if (WorkflowCreatedAt && m.workflowcreatedat() != *WorkflowCreatedAt) return false;
  // Guarded because any_of over an entry without labels is false, which would reject it even with
  // no label asked for.
  if (!Label.empty()) {
    bool any = std::any_of(m.label().begin(), m.label().end(),
                           [&](const std::string& l) { return OneOf(Label, l); });
    if (!any) return false;
  }
  if (!OneOf(FlowControlKey, m.flowcontrolkey())) return false;
  return true;
}

}  // namespace zolvex::dlq::dlqshared
