/*
 * Turns event records into JSON and reads stored events back out of stream entries. On the write
 * side each response type opens its object, adds the cursor only when there is one, and hands its
 * list to a shared helper that calls WriteJson on each item, so pages nest down to single events.
 * On the read side both public readers go through one template, which parses the entry's protobuf
 * and takes the time from the entry id through StreamIdMillis. No state is kept between calls.
 */
#include "service/types/event.h"

#include <charconv>

#include "service/proto/event.pb.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::types {

using util::jsonutil::JsonWriter;

// Members that are zero or empty are left out, except time, messageId, state, url and header,
// which are written for every event. An empty header comes out as null, because WriteHeaders
// writes it so; the other header maps are skipped before that can happen.
void Event::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("time").Int(Time);
  w.Key("messageId").String(MessageId);
  w.Key("state").String(State);
  if (!Error.empty()) w.Key("error").String(Error);
  if (NextDeliveryTime != 0) w.Key("nextDeliveryTime").Int(NextDeliveryTime);
  w.Key("url").String(Url);
  if (!TopicName.empty()) w.Key("topicName").String(TopicName);
  if (!EndpointName.empty()) w.Key("endpointName").String(EndpointName);
  if (!ScheduleId.empty()) w.Key("scheduleId").String(ScheduleId);
  if (!QueueName.empty()) w.Key("queueName").String(QueueName);
  WriteHeaders(w.Key("header"), Header);
  if (!Body.empty()) w.Key("body").String(Body);
  if (!DlqId.empty()) w.Key("dlqId").String(DlqId);
  if (ResponseStatus != 0) w.Key("responseStatus").Int(ResponseStatus);
  // Goes through Bytes because a response body is held as raw bytes; Body above is written as
  // text.
  if (!ResponseBody.empty()) w.Key("responseBody").Bytes(ResponseBody);
  if (!ResponseHeaders.empty()) WriteHeaders(w.Key("responseHeaders"), ResponseHeaders);
  if (Timeout != 0) w.Key("timeout").Int(Timeout);
  if (!Method.empty()) w.Key("method").String(Method);
  if (!Callback.empty()) w.Key("callback").String(Callback);
  if (!CallbackHeaders.empty()) WriteHeaders(w.Key("callbackHeaders"), CallbackHeaders);
  if (!FailureCallback.empty()) w.Key("failureCallback").String(FailureCallback);
  if (!FailureCallbackHeaders.empty()) {
    WriteHeaders(w.Key("failureCallbackHeaders"), FailureCallbackHeaders);
  }
  if (MaxRetries != 0) w.Key("maxRetries").Int(MaxRetries);
  if (!FlowControlKey.empty()) w.Key("flowControlKey").String(FlowControlKey);
  if (Rate != 0) w.Key("rate").Int(Rate);
  if (Period != 0) w.Key("period").Int(Period);
  if (Parallelism != 0) w.Key("parallelism").Int(Parallelism);
  if (!RetryDelayExpr.empty()) w.Key("retryDelayExpr").String(RetryDelayExpr);
  if (!LabelDeprecated.empty()) w.Key("label").String(LabelDeprecated);
  if (!Labels.empty()) WriteStrings(w.Key("labels"), Labels);
  if (!CallerIp.empty()) w.Key("callerIp").String(CallerIp);
  if (!RedactFields.empty()) WriteStrings(w.Key("redactFields"), RedactFields);
  if (!Host.empty()) w.Key("host").String(Host);
  if (!Path.empty()) w.Key("path").String(Path);
  if (Duration != 0) w.Key("duration").Int(Duration);
  w.EndObject();
}

namespace {
// An empty list is written as [] so that a client can iterate whatever page it gets.
template <typename T>
void WriteList(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& i : items) i.WriteJson(w);
  w.EndArray();
}
}  // namespace

void ListEventsResponse::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  if (!Cursor.empty()) w.Key("cursor").String(Cursor);
  WriteList(w.Key("events"), Events);
  w.EndObject();
}

void GroupedEvents::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("messageId").String(MessageId);
  if (!DlqId.empty()) w.Key("dlqId").String(DlqId);
  WriteList(w.Key("events"), Events);
  w.EndObject();
}

void GroupEventsResponse::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  if (!Cursor.empty()) w.Key("cursor").String(Cursor);
  WriteList(w.Key("messages"), Messages);
  w.EndObject();
}

base::Result<int64_t> StreamIdMillis(std::string_view id) {
  // Without a dash find gives npos and substr takes the whole id, so "1700000000000" reads the
  // same as "1700000000000-5".
  std::string_view ms = id.substr(0, id.find('-'));
  uint64_t v = 0;
  auto r = std::from_chars(ms.data(), ms.data() + ms.size(), v);
  // The whole part must be digits: "12x-0" stops at the x and fails the pointer check, and "-5"
  // leaves an empty part. A number above INT64_MAX is refused before the cast below could make it
  // negative.
  if (ms.empty() || r.ec != std::errc() || r.ptr != ms.data() + ms.size() ||
      v > static_cast<uint64_t>(INT64_MAX)) {
    return base::Error("invalid stream id: " + std::string(id));
  }
  return static_cast<int64_t>(v);
}

namespace {

// `keeps_time` is the one state whose stored time survives. For that state the id is not parsed at
// all, so a malformed id is an error only for events in other states.
template <typename Record>
base::Result<Record> ReadStreamEvent(std::string_view id, const StreamFields& fields,
                                     proto::EventState keeps_time) {
  auto it = fields.find("event");
  if (it == fields.end()) return base::Error("failed to parse event, got ");
  Record e;
  auto st = proto::Unmarshal(it->second, &e);
  if (!st.ok()) return base::Error("failed to unmarshal event, got " + st.error().ToString());
  e.set_id(std::string(id));
  if (e.state() != keeps_time) {
    auto ms = StreamIdMillis(id);
    if (!ms.ok()) return base::Error("convert stream id to time " + ms.error().ToString());
    e.set_time(*ms);
  }
  return e;
}

}  // namespace

base::Result<proto::Event> XMessageToProtoEvent(std::string_view id, const StreamFields& fields) {
  return ReadStreamEvent<proto::Event>(id, fields, proto::REQUESTED);
}

base::Result<proto::WorkflowEvent> XMessageToProtoWorkflowEvent(std::string_view id,
                                                                const StreamFields& fields) {
  return ReadStreamEvent<proto::WorkflowEvent>(id, fields, proto::RUN_STARTED);
}

}  // namespace zolvex::types
