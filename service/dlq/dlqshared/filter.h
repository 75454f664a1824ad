// Filter: the conditions a listing or a bulk action of the dead-letter queue puts on its
// entries, shared by every DLQ implementation and by the public API, which fills it from the
// query of its DLQ routes. An empty list, an empty text or an absent value places no condition;
// all text comparisons are exact and case-sensitive. FromDate and ToDate are not tested by
// Matches: they bound the range a listing walks.
//
// A plain value; Matches reads only its arguments and may run on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/proto/records.h"

namespace zolvex::dlq::dlqshared {

// Values of Filter::Source.
inline constexpr int kSourceAny = 0;
inline constexpr int kSourceWorkflow = 1;  // only entries with a workflow run id
inline constexpr int kSourceMessage = 2;   // only entries without one

struct Filter {
  std::string MessageId;
  std::vector<std::string> Url;
  std::vector<std::string> TopicName;
  std::vector<std::string> ScheduleId;
  std::vector<std::string> QueueName;
  std::optional<int64_t> FromDate;  // Unix ms, inclusive
  std::optional<int64_t> ToDate;    // Unix ms, inclusive
  std::vector<int32_t> ResponseStatus;
  std::vector<std::string> CallerIP;
  std::vector<std::string> WorkflowUrl;
  std::string WorkflowRunId;
  std::optional<int64_t> WorkflowCreatedAt;
  int Source = kSourceAny;  // any other value places no condition
  // Names of failure-callback states ("CALLBACK_FAIL", ...): the entry must carry one of them.
  std::vector<std::string> FailureFunctionState;
  std::vector<std::string> Label;  // at least one of the entry's labels
  std::vector<std::string> FlowControlKey;

  // Whether `m` meets every condition (dates aside).
  bool Matches(const proto::Message& m) const;
};

}  // namespace zolvex::dlq::dlqshared
