// Message events as the log lists them, their pages, and the reading of stored events back
// out of the per-user event streams. Plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/proto/records.h"
#include "service/types/header_map.h"

namespace zolvex::types {

// The fields of one stream entry, name to value.
using StreamFields = std::map<std::string, std::string>;

struct Event {
  int64_t Time = 0;
  std::string MessageId;
  std::string State;
  std::string Error;
  int64_t NextDeliveryTime = 0;
  std::string Url;
  std::string TopicName;
  std::string EndpointName;
  std::string ScheduleId;
  std::string QueueName;
  HeaderMap Header;
  std::string Body;
  std::string DlqId;
  int32_t ResponseStatus = 0;
  std::string ResponseBody;  // bytes
  HeaderMap ResponseHeaders;
  int64_t Timeout = 0;
  std::string Method;
  std::string Callback;
  HeaderMap CallbackHeaders;
  std::string FailureCallback;
  HeaderMap FailureCallbackHeaders;
  int32_t MaxRetries = 0;
  std::string FlowControlKey;
  int32_t Rate = 0;
  int32_t Period = 0;
  int32_t Parallelism = 0;
  std::string RetryDelayExpr;
  std::string LabelDeprecated;
  std::vector<std::string> Labels;
  std::string CallerIp;
  std::vector<std::string> RedactFields;
  std::string Host;
  std::string Path;
  int64_t Duration = 0;

  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

struct ListEventsResponse {
  std::string Cursor;
  std::vector<Event> Events;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

struct GroupedEvents {
  std::string MessageId;
  std::string DlqId;
  std::vector<Event> Events;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

struct GroupEventsResponse {
  std::string Cursor;
  std::vector<GroupedEvents> Messages;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

// The millisecond part of a stream entry id ("1700000000000-5").
base::Result<int64_t> StreamIdMillis(std::string_view id);

// The stored Event in the entry's field "event", with `id` set to the entry id and `time` to
// the id's milliseconds (REQUESTED events keep their stored time).
base::Result<proto::Event> XMessageToProtoEvent(std::string_view id, const StreamFields& fields);
// The same for a workflow event; RUN_STARTED events keep their stored time.
base::Result<proto::WorkflowEvent> XMessageToProtoWorkflowEvent(std::string_view id,
                                                                const StreamFields& fields);

}  // namespace zolvex::types
