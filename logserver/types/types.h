// The log server's own records: events on their way from a stream into the store
// (StreamEvent, StreamWorkflowEvent), the store's query records (LogRequest, Filter and their
// workflow forms), and the events the store hands out (Event, WorkflowEvent), which wrap the
// service's public JSON event records with the stream number they were read at.
//
// The stream number of a stream entry id "ms-seq" is ms * 1,000,000 + seq; it orders events,
// and its text form is the cursor of the log API.
//
// Plain values; the conversions are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/proto/event.pb.h"
#include "service/proto/records.h"
#include "service/types/event.h"
#include "service/types/step_info.h"

namespace zolvex::logserver::types {

struct StreamEvent {
  std::string StreamId;  // the stream entry id text
  proto::Event Event;
};

struct StreamWorkflowEvent {
  std::string StreamId;
  proto::WorkflowEvent Event;
};

// Conditions on message events; an empty field places no condition.
struct Filter {
  std::string MessageId;
  std::string State;
  std::vector<std::string> Url;
  std::vector<std::string> TopicName;
  std::vector<std::string> ScheduleId;
  std::vector<std::string> QueueName;
  std::optional<int64_t> FromDate;
  std::optional<int64_t> ToDate;
  std::vector<std::string> MessageIds;
  std::vector<std::string> FlowControlKey;
  std::vector<std::string> Label;
  std::vector<std::string> CallerIp;
  std::vector<std::string> Host;
  std::vector<std::string> Path;
};

struct WorkflowRun {
  std::string WorkflowRunId;
  int64_t WorkflowCreatedAt = 0;
};

// Conditions on workflow events; dates compare with the run's creation time.
struct WorkflowFilter {
  std::string MessageId;
  std::string State;
  std::optional<int64_t> FromDate;
  std::optional<int64_t> ToDate;
  std::vector<std::string> WorkflowUrl;
  std::vector<std::string> WorkflowUrlPrefix;
  std::string WorkflowRunId;
  std::optional<int64_t> WorkflowCreatedAt;
  std::vector<std::string> Label;
  std::vector<std::string> CallerIp;
  std::vector<std::string> FlowControlKey;
  std::vector<WorkflowRun> WorkflowRuns;
  std::vector<std::string> Host;
  std::vector<std::string> Path;
};

struct LogRequest {
  std::string UserId;
  uint64_t Cursor = 0;  // 0: from the newest event
  int64_t Count = 0;
  types::Filter Filter;
};

struct LogWorkflowRequest {
  std::string UserId;
  uint64_t Cursor = 0;
  int64_t Count = 0;
  WorkflowFilter Filter;
};

struct Event {
  uint64_t StreamId = 0;
  std::string UserId;
  zolvex::types::Event Event;
};

struct WorkflowEvent {
  uint64_t StreamId = 0;
  std::string UserId;
  std::string MessageId;
  zolvex::types::WorkflowEvent WorkflowEvent;
};

// The public form of a stored event; every list and map is a copy of its own.
zolvex::types::Event ToPublicEvent(const proto::Event& e);
zolvex::types::WorkflowEvent ToPublicWorkflowEvent(const proto::WorkflowEvent& e);

// The name of a stored state ("DELIVERED"); an unknown number gives its decimal text.
std::string StateName(proto::EventState s);

}  // namespace zolvex::logserver::types
