/*
 * Records what happens to messages and workflow runs as encoded protobuf entries in per-user Redis
 * streams, and raises a per-day usage counter for the states that count. A ready record goes out
 * at once through LogEvent or LogWorkflowEvent. A message event is first turned into a Prepared
 * list of commands, which Send runs, or which a caller can run itself before handing the outcomes
 * to Report. In that list the counter, if there is one, comes before the append, and Report and
 * Withdraw rely on this order. Keys, counter fields and URL parts last used are kept per thread,
 * so these caches need no lock.
 */
#include "service/events/event_logger.h"

#include <cstdio>
#include <ctime>

#include "service/namespace/keys.h"
#include "service/proto/enums.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/wire_writer.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/uid/uid.h"
#include "service/util/utf8/utf8.h"

namespace zolvex::events {

namespace {

// Each message text here has a workflow twin. They wrap the cause of a failure, so a log line
// shows both the step that failed and the error beneath it.
constexpr char kMarshalEventFailed[] = "failed to marshal event";
constexpr char kMarshalWorkflowEventFailed[] = "failed to marshal workflow event";
constexpr char kPipelineFailed[] = "failed to append event to stream, pipeline failed";
constexpr char kWorkflowPipelineFailed[] =
    "failed to append workflow event to stream, pipeline failed";
constexpr char kUsageFailed[] = "failed to increase usage metrics ";
constexpr char kWorkflowUsageFailed[] = "failed to increase workflow usage metrics";
constexpr char kAppendFailed[] = "failed to append event to stream,";
constexpr char kWorkflowAppendFailed[] = "failed to append workflow event to stream";

constexpr char kInvokeCallType[] = "invoke";
constexpr char kInvokeIdPrefix[] = "invoke";

// The failure of an event's exchange that did not go through: a command's own error reply
// means the exchange went through and that command was refused; anything else is the
// pipeline's failure.
base::Status EntryFailure(const base::Status& counter, const base::Status& append,
                          const base::Status& exchange, const char* pipeline_failed,
                          const char* usage_failed, const char* append_failed) {
  auto refused = [](const base::Status& c) { return !c.ok() && redis::IsRedisError(c.error()); };
  // Refusals are looked at before the exchange status, so a wrong-type reply is reported as that
  // command's failure even when the exchange is not ok either. If both commands were refused, the
  // counter's error is the one returned.
  if (refused(counter)) return counter.error().Wrap(usage_failed);
  if (refused(append)) return append.error().Wrap(append_failed);
  if (!exchange.ok()) return exchange.error().Wrap(pipeline_failed);
  // Reached when the exchange status is ok but a command still holds an error that is not a Redis
  // reply. Report passes ok for the exchange every time, so there a lost connection shows up only
  // at these two checks.
  if (!counter.ok()) return counter.error().Wrap(pipeline_failed);
  if (!append.ok()) return append.error().Wrap(pipeline_failed);
  return base::Ok();
}

// Writes the counter (when given) and the entry in one plain pipeline and tells the failures
// apart: the exchange itself, then the counter, then the append.
base::Status WriteEntry(const Context& ctx, Client& client, const std::string& stream,
                        const std::string& usage_key, const std::string& usage_field,
                        const std::string& bytes, const char* pipeline_failed,
                        const char* usage_failed, const char* append_failed) {
  redis::Pipeliner p = client.Pipeline();
  redis::Cmd* counter = nullptr;
  // An empty field means the state is not counted, and `counter` then stays null. HINCRBY creates
  // a missing hash or field by itself, so the first event of a day needs no setup.
  if (!usage_field.empty()) counter = p.Do({"HINCRBY", usage_key, usage_field, "1"});
  // "*" lets Redis choose the entry's ID, and the whole encoded record travels as the value of a
  // single field. A plain pipeline is not a transaction: each command takes effect or is refused
  // on its own, which is why the two results are told apart below.
  redis::Cmd* append = p.Do({"XADD", stream, "*", kEventField, bytes});
  // One attempt: an append whose outcome is unknown is not sent again, so that an event is
  // never written twice and an unreachable store does not hold the caller up.
  base::Status st = p.Exec(redisutil::WithNoRetryWhenOutcomeUnknown(ctx));
  if (st.ok()) return st;
  return EntryFailure(
      counter != nullptr && counter->Err() ? base::Status(*counter->Err()) : base::Ok(),
      append->Err() ? base::Status(*append->Err()) : base::Ok(), st, pipeline_failed, usage_failed,
      append_failed);
}

// Failures of the methods that return nothing end here: they are logged and do not reach the
// caller. An ok status logs nothing.
void LogFailure(const base::Status& st, const char* message, const logging::Logger& logger) {
  if (!st.ok()) logging::LogError(st.error(), message, logger);
}

// The host and path of a message's URL. The events of one message are built one after another
// on one thread (REQUESTED and CREATED of a publish, ACTIVE and DELIVERED of an attempt), so
// the last URL's parts are kept per thread and its next event does not parse it again.
const std::pair<std::string, std::string>& HostAndPathOf(const std::string& url) {
  struct Last {
    std::string url;
    std::pair<std::string, std::string> parts;
  };
  // The returned reference points into this variable, so it holds only until the same thread asks
  // for another URL. Callers copy the host and path out before that.
  thread_local Last last;
  // A new thread starts with an empty `url`, which would match an empty argument although nothing
  // was parsed yet; the second test makes an empty URL parse each time.
  if (last.url != url || last.url.empty()) {
    last.parts = types::HostAndPath(url);
    last.url = url;
  }
  return last.parts;
}

// The key `Make` names for a user, kept per thread for the last user asked for (a template
// argument per key kind, so each kind keeps its own).
template <std::string (*Make)(std::string_view)>
const std::string& KeptPerThread(const std::string& user_id) {
  struct Last {
    std::string user;
    std::string key;
  };
  thread_local Last last;
  // The test is on the key, not on the user: on a new thread `user` is empty, and an empty
  // `user_id` would otherwise match it and get back an empty key. As with the URL parts, the
  // result is overwritten when the thread asks for another user.
  if (last.key.empty() || last.user != user_id) {
    last.key = Make(user_id);
    last.user = user_id;
  }
  return last.key;
}

// The events stream of a user: the two events of a publish (and a run of publishes by one
// user) name the same stream.
const std::string& EventsStreamOf(const std::string& user_id) {
  return KeptPerThread<&ns::EventsStreamKey>(user_id);
}

// The usage counters' key of a user, kept per thread as the events stream is.
const std::string& UsageMetricsKeyOf(const std::string& user_id) {
  return KeptPerThread<&ns::UsageMetricsKey>(user_id);
}

// The day's counter field of `state` now, kept per thread for the last state and UTC day asked
// for: the field changes at midnight, not with each event.
std::string UsageMetricsFieldNow(proto::EventState state) {
  struct Last {
    int64_t day = -1;
    proto::EventState state{};
    std::string field;
  };
  thread_local Last last;
  const auto now = std::chrono::system_clock::now();
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole days since 1970: 1700000000 / 86400 is 19675. Times before 1970 all become -1, for which
  // the test below skips the kept value, since one number would stand for many days.
  const int64_t day = secs >= 0 ? secs / 86400 : -1;
  if (day < 0 || last.day != day || last.state != state || last.field.empty()) {
    // Built from the same `now` that gave `day`. A second reading of the clock could fall after
    // midnight and store the new date under the old day. Only one state is kept, so a thread that
    // alternates between two states formats the text each time.
    last.field = UsageMetricsField(now, state);
    last.day = day;
    last.state = state;
  }
  return last.field;
}

// The stream an event of `user_id` goes to: the workflow events stream or the events stream.
std::string EventsStreamFor(bool workflow, const std::string& user_id) {
  // Builds the key anew for each call, without the per-thread copy; its caller is Withdraw, for
  // events that carry no stream name.
  return workflow ? ns::WorkflowEventsStreamKey(user_id) : ns::EventsStreamKey(user_id);
}

}  // namespace

// The date in UTC whatever the machine's time zone, so that all hosts agree on the counter's day.
// gmtime_r fills the local `tm`, where plain gmtime would use a buffer shared between threads.
// Years count from 1900 and months from 0: 123, 10 and 14 give "2023-11-14".
std::string UTCDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// One hash field per day and state, such as "2023-11-14:" followed by the state's name. Everything
// that raises or reads the counter must use this exact form, or the count splits over two fields.
std::string UsageMetricsField(std::chrono::system_clock::time_point t, proto::EventState state) {
  return UTCDate(t) + ":" + proto::EnumName(state);
}

// States outside this list, such as REQUESTED, CREATED and ACTIVE, write a stream entry but no
// counter. A state added here also needs the general Prepare path, since prepareNewMessageEvent
// writes no counter at all.
bool IsCountedMessageState(proto::EventState s) {
  return s == proto::RETRY || s == proto::ERROR || s == proto::DELIVERED || s == proto::FAILED ||
         s == proto::CANCELED;
}

// The message states are included because a message that belongs to a workflow run is logged as a
// workflow event and would otherwise go uncounted.
bool IsCountedWorkflowState(proto::EventState s) {
  return IsCountedMessageState(s) || s == proto::RUN_SUCCESS || s == proto::RUN_FAILED ||
         s == proto::RUN_CANCELED;
}

// Builds the full record for one state of a message. EncodeMessageEvent writes the same fields by
// hand, so a field added, dropped or moved to another state here has to change there as well;
// otherwise the content of an event would depend on which of the two paths wrote it.
proto::Event CreateEvent(const std::string& user_id, const proto::Message& m,
                         proto::EventState state, int64_t next_delivery_time,
                         const std::string& error, const std::string& caller_ip,
                         const std::string& dlq_id) {
  // Texts and lists that are empty are left unset: the encoded event is the same (empty fields
  // are not written), and setting one allocates even for "".
  proto::Event e;
  e.set_userid(user_id);
  // REQUESTED carries the time the message was created, the other states the time of this call.
  // Prepare and prepareNewMessageEvent make the same choice for the direct encoding.
  e.set_time(state == proto::REQUESTED ? m.createdat() : types::NowMillis());
  if (!m.messageid().empty()) e.set_messageid(m.messageid());
  e.set_state(state);
  if (!error.empty()) e.set_error(error);
  e.set_nextdeliverytime(next_delivery_time);
  if (!m.url().empty()) e.set_url(m.url());
  if (!m.topicname().empty()) e.set_topicname(m.topicname());
  if (!m.scheduleid().empty()) e.set_scheduleid(m.scheduleid());
  if (!m.queuename().empty()) e.set_queuename(m.queuename());
  if (!m.flowcontrolkey().empty()) e.set_flowcontrolkey(m.flowcontrolkey());
  if (!m.label().empty()) *e.mutable_label() = m.label();
  // An address given by the caller wins over the one stored in the message; LogCancelled uses this
  // to name who cancelled. Both sides of the choice are existing strings, so the reference binds
  // without a copy.
  if (const std::string& ip = caller_ip.empty() ? m.callerip() : caller_ip; !ip.empty()) {
    e.set_callerip(ip);
  }
  const auto& [host, path] = HostAndPathOf(m.url());
  if (!host.empty()) e.set_host(host);
  if (!path.empty()) e.set_path(path);
  // The request itself, with its body, headers, callbacks and limits, is stored once, in the
  // REQUESTED event. Later events repeat only the identifying fields above, which keeps the stream
  // small when a message is tried many times.
  if (state == proto::REQUESTED) {
    if (!m.body().empty()) e.set_body(m.body());
    if (!m.endpointname().empty()) e.set_endpointname(m.endpointname());
    e.set_maxretries(m.maxretries());
    e.set_timeout(m.timeout());
    if (!m.method().empty()) e.set_method(m.method());
    if (!m.callback().empty()) e.set_callback(m.callback());
    if (!m.callbackheader().empty()) *e.mutable_callbackheader() = m.callbackheader();
    if (!m.header().empty()) *e.mutable_header() = m.header();
    if (!m.failurecallback().empty()) e.set_failurecallback(m.failurecallback());
    if (!m.failurecallbackheader().empty())
      *e.mutable_failurecallbackheader() = m.failurecallbackheader();
    e.set_rate(m.rate());
    e.set_parallelism(m.parallelism());
    e.set_period(m.period());
    if (!m.retrydelayexpr().empty()) e.set_retrydelayexpr(m.retrydelayexpr());
    if (!m.redactfields().empty()) *e.mutable_redactfields() = m.redactfields();
  }
  // Both states follow an answer, so both keep its status and duration. The answer's body and
  // headers are added for ERROR alone.
  if (state == proto::ERROR || state == proto::DELIVERED) {
    e.set_responsestatus(m.responsestatus());
    e.set_duration(m.duration());
  }
  if (state == proto::ERROR) {
    if (!m.responsebody().empty()) e.set_responsebody(m.responsebody());
    if (!m.responseheader().empty()) *e.mutable_responseheader() = m.responseheader();
  }
  if (state == proto::FAILED && !dlq_id.empty()) e.set_dlqid(dlq_id);
  return e;
}

// ---- writing ----

base::Status EventLogger::LogEvent(const Context& ctx, const std::string& user_id,
                                   const proto::Event& event) {
  // Encoding comes first, so a record that cannot be encoded returns before anything is sent and
  // leaves the counter untouched.
  auto bytes = proto::Marshal(event);
  if (!bytes.ok()) return bytes.error().Wrap(kMarshalEventFailed);
  std::string field;
  if (IsCountedMessageState(event.state())) {
    // The counter's day is the day of writing, not the event's own time: an event dated 23:59 and
    // written at 00:01 counts for the new day.
    field = UsageMetricsField(std::chrono::system_clock::now(), event.state());
  }
  return WriteEntry(ctx, *client_, ns::EventsStreamKey(user_id), ns::UsageMetricsKey(user_id),
                    field, *bytes, kPipelineFailed, kUsageFailed, kAppendFailed);
}

base::Status EventLogger::LogWorkflowEvent(const Context& ctx, const std::string& user_id,
                                           const proto::WorkflowEvent& event) {
  auto bytes = proto::Marshal(event);
  if (!bytes.ok()) return bytes.error().Wrap(kMarshalWorkflowEventFailed);
  std::string field;
  if (IsCountedWorkflowState(event.state())) {
    field = UsageMetricsField(std::chrono::system_clock::now(), event.state());
  }
  // Workflow events have their own stream but share the usage hash with message events, so a
  // DELIVERED from either kind raises the same field.
  return WriteEntry(ctx, *client_, ns::WorkflowEventsStreamKey(user_id),
                    ns::UsageMetricsKey(user_id), field, *bytes, kWorkflowPipelineFailed,
                    kWorkflowUsageFailed, kWorkflowAppendFailed);
}

void EventLogger::Log(const Context& ctx, const std::string& user_id, const proto::Message& m,
                      proto::EventState state, int64_t next_delivery_time,
                      const proto::StepInfo* step_info, const logging::Logger& logger,
                      const std::string& error, const std::string& caller_ip,
                      const std::string& dlq_id) {
  // No result comes back: Prepare logs an encoding failure and returns an event without commands,
  // which Send ignores, and Send logs a failure of the write.
  Send(ctx,
       Prepare(user_id, m, state, next_delivery_time, step_info, logger, error, caller_ip, dlq_id),
       logger);
}

// ---- events sent by the caller ----

namespace {
// CreateEvent's record of these arguments, encoded into `out` without building it; false when a
// text of it is not valid UTF-8 (the record would not encode).
bool EncodeMessageEvent(const std::string& user_id, const proto::Message& m,
                        proto::EventState state, int64_t time, int64_t next_delivery_time,
                        const std::string& error, const std::string& caller_ip,
                        const std::string& dlq_id, std::string* out);
}  // namespace

EventLogger::Prepared EventLogger::Prepare(const std::string& user_id, const proto::Message& m,
                                           proto::EventState state, int64_t next_delivery_time,
                                           const proto::StepInfo* step_info,
                                           const logging::Logger& logger, const std::string& error,
                                           const std::string& caller_ip,
                                           const std::string& dlq_id) const {
  Prepared out;
  // This state is not recorded. The returned event has no commands, so Send does nothing with it,
  // and a caller that runs the commands itself has nothing to run.
  if (state == proto::CANCEL_REQUESTED) return out;
  // The run ID alone decides the kind of event, and with it the record type, the stream, the set
  // of counted states and the texts used in Report.
  out.workflow = !m.workflowrunid().empty();
  std::string bytes;
  bool counted = false;
  if (!out.workflow) {
    const int64_t time = state == proto::REQUESTED ? m.createdat() : types::NowMillis();
    if (EncodeMessageEvent(user_id, m, state, time, next_delivery_time, error, caller_ip, dlq_id,
                           &bytes)) {
      counted = IsCountedMessageState(state);
    } else {
      // A refused text leaves part of a record in `bytes`. That part must not reach the stream, so
      // from here on only the output of Marshal is used.
      bytes.clear();
      proto::Event e = CreateEvent(user_id, m, state, next_delivery_time, error, caller_ip, dlq_id);
      base::Result<std::string> marshalled = proto::Marshal(e);
      if (!marshalled.ok()) {
        LogFailure(marshalled.error().Wrap(kMarshalEventFailed), kLogEventFailed, logger);
        // `commands` is still empty at this point, so the failure is logged once, here, and the
        // event is dropped without stopping the caller's own work.
        return out;
      }
      bytes = std::move(*marshalled);
      counted = IsCountedMessageState(state);
    }
  } else {
    // `step_info` is used in this branch alone, as a plain message event has no step.
    proto::WorkflowEvent e = types::CreateWorkflowMessageEvent(
        user_id, m, state, next_delivery_time, error, step_info, caller_ip);
    base::Result<std::string> marshalled = proto::Marshal(e);
    if (!marshalled.ok()) {
      LogFailure(marshalled.error().Wrap(kMarshalWorkflowEventFailed), kLogWorkflowEventFailed,
                 logger);
      return out;
    }
    bytes = std::move(*marshalled);
    counted = IsCountedWorkflowState(state);
  }
  // Built in place: a braced list would copy each of its texts, the entry's bytes among them.
  out.commands.reserve(counted ? 2 : 1);
  // The counter has to be the first command and the append the last: Report reads the counter's
  // outcome from the front and the append's from the back, and Withdraw takes the entry's ID from
  // the back.
  if (counted) {
    out.counted = true;
    std::vector<std::string>& counter = out.commands.emplace_back();
    counter.reserve(4);
    counter.emplace_back("HINCRBY");
    counter.push_back(UsageMetricsKeyOf(user_id));
    counter.push_back(UsageMetricsFieldNow(state));
    counter.emplace_back("1");
  }
  // The name is also kept outside the command so that Withdraw can find the stream again after the
  // caller has run the commands.
  out.stream = out.workflow ? ns::WorkflowEventsStreamKey(user_id) : EventsStreamOf(user_id);
  std::vector<std::string>& append = out.commands.emplace_back();
  append.reserve(5);
  append.emplace_back("XADD");
  append.push_back(out.stream);
  append.emplace_back("*");
  append.emplace_back(kEventField);
  append.push_back(std::move(bytes));
  return out;
}

namespace {

// The binary form of a message event is written straight from the message (proto::WireWriter):
// the fields CreateEvent sets for that state, in ascending number, zero fields left out, so that
// no event record is built, copied field by field and freed for each publish and each attempt.
// When a text field is not valid UTF-8 the caller takes the general path, which refuses the
// event and logs why.

// Field numbers of the event record.
enum EventField : int {
  // These numbers are the wire format and must equal those of the event's protobuf definition, as
  // readers find a field by its number alone. They ascend with gaps at 13 and 26, and the encoder
  // below writes in this same order.
  kUserId = 2,
  kTime = 3,
  kMessageId = 4,
  kState = 5,
  kError = 6,
  kNextDeliveryTime = 7,
  kUrl = 8,
  kTopicName = 9,
  kEndpointName = 10,
  kScheduleId = 11,
  kQueueName = 12,
  kHeader = 14,
  kBody = 15,
  kResponseStatus = 16,
  kResponseBody = 17,
  kResponseHeader = 18,
  kTimeout = 19,
  kMethod = 20,
  kCallback = 21,
  kCallbackHeader = 22,
  kFailureCallback = 23,
  kFailureCallbackHeader = 24,
  kMaxRetries = 25,
  kFlowControlKey = 27,
  kParallelism = 28,
  kRate = 29,
  kPeriod = 30,
  kRetryDelayExpr = 31,
  kLabel = 32,
  kCallerIp = 33,
  kRedactFields = 34,
  kHost = 35,
  kPath = 36,
  kDuration = 37,
  kDlqId = 38,
};

// Returns false once a text, a header map or a list of texts is refused. `ok = ok && ...` then
// skips the later ones, while the Int and Bytes calls go on, so after false `out` holds a mixture
// that the caller must throw away. Error, body and response body go through Bytes, which has no
// say in `ok`: arbitrary bytes there do not send the event to the general path.
bool EncodeMessageEvent(const std::string& user_id, const proto::Message& m,
                        proto::EventState state, int64_t time, int64_t next_delivery_time,
                        const std::string& error, const std::string& caller_ip,
                        const std::string& dlq_id, std::string* out) {
  const bool requested = state == proto::REQUESTED;
  const bool answered = state == proto::ERROR || state == proto::DELIVERED;
  // These flags mirror the state branches of CreateEvent. Mind the name: `failed` stands for the
  // ERROR state, while the FAILED state is tested by itself near the end for the DLQ ID.
  const bool failed = state == proto::ERROR;
  // An estimate to avoid regrowing the string, not a limit. The URL counts twice because its host
  // and path are written again as fields of their own. A user ID of 10 bytes, a message ID of 30
  // and a URL of 60 reserve 160 + 10 + 30 + 120 = 320 bytes. Each header adds a flat 32, and
  // longer ones simply let the string grow.
  size_t room = 160 + user_id.size() + m.messageid().size() + 2 * m.url().size() + error.size();
  if (requested) room += m.body().size() + 32 * (m.header_size() + m.callbackheader_size());
  if (failed) room += m.responsebody().size() + 32 * m.responseheader_size();
  out->reserve(room);
  proto::WireWriter w(out);
  const auto& [host, path] = HostAndPathOf(m.url());
  bool ok = w.Text(kUserId, user_id);
  w.Int(kTime, time);
  ok = ok && w.Text(kMessageId, m.messageid());
  w.Int(kState, state);
  w.Bytes(kError, error);
  w.Int(kNextDeliveryTime, next_delivery_time);
  ok = ok && w.Text(kUrl, m.url()) && w.Text(kTopicName, m.topicname());
  // The REQUESTED fields are spread over several blocks because they sit between common fields by
  // number: 10 here, then 14 and 15, then 19 to 25. A new field belongs at the place of its
  // number, not at the end of the nearest block.
  if (requested) ok = ok && w.Text(kEndpointName, m.endpointname());
  ok = ok && w.Text(kScheduleId, m.scheduleid()) && w.Text(kQueueName, m.queuename());
  if (requested) {
    ok = ok && w.Headers(kHeader, m.header());
    w.Bytes(kBody, m.body());
  }
  if (answered) w.Int(kResponseStatus, m.responsestatus());
  if (failed) {
    w.Bytes(kResponseBody, m.responsebody());
    ok = ok && w.Headers(kResponseHeader, m.responseheader());
  }
  if (requested) {
    w.Int(kTimeout, m.timeout());
    // `&&` evaluates from left to right, so the order inside this chain is also the order of the
    // fields on the wire, 20 to 24.
    ok = ok && w.Text(kMethod, m.method()) && w.Text(kCallback, m.callback()) &&
         w.Headers(kCallbackHeader, m.callbackheader()) &&
         w.Text(kFailureCallback, m.failurecallback()) &&
         w.Headers(kFailureCallbackHeader, m.failurecallbackheader());
    w.Int(kMaxRetries, m.maxretries());
  }
  ok = ok && w.Text(kFlowControlKey, m.flowcontrolkey());
  if (requested) {
    w.Int(kParallelism, m.parallelism());
    w.Int(kRate, m.rate());
    w.Int(kPeriod, m.period());
    ok = ok && w.Text(kRetryDelayExpr, m.retrydelayexpr());
  }
  // The same choice of address as in CreateEvent, made without a copy.
  ok = ok && w.Texts(kLabel, m.label()) &&
       w.Text(kCallerIp, caller_ip.empty() ? m.callerip() : caller_ip);
  if (requested) ok = ok && w.Texts(kRedactFields, m.redactfields());
  ok = ok && w.Text(kHost, host) && w.Text(kPath, path);
  if (answered) w.Int(kDuration, m.duration());
  // Other states leave the DLQ ID out even when one is passed in, as CreateEvent does.
  if (state == proto::FAILED) ok = ok && w.Text(kDlqId, dlq_id);
  return ok;
}

}  // namespace

// A short way for the two events of a publish, REQUESTED and CREATED, that yields one append and
// no counter. It must not be given a counted state, because the count would be lost.
EventLogger::Prepared EventLogger::prepareNewMessageEvent(const std::string& user_id,
                                                          const proto::Message& m,
                                                          proto::EventState state,
                                                          int64_t next_delivery_time,
                                                          const logging::Logger& logger) const {
  const int64_t time = state == proto::REQUESTED ? m.createdat() : types::NowMillis();
  std::string bytes;
  // Workflow messages need the other record type and stream, so they go to Prepare. A message with
  // an invalid text goes there too: Prepare tries the direct encoding again, falls back to the
  // full record and logs the failure if that is refused.
  if (!m.workflowrunid().empty() ||
      !EncodeMessageEvent(user_id, m, state, time, next_delivery_time, "", "", "", &bytes)) {
    return Prepare(user_id, m, state, next_delivery_time, nullptr, logger, "", "", "");
  }
  // Neither state is counted. The stream is named by the command alone: only taking the entry
  // back reads it, and that is rare enough to name it again (Withdraw).
  Prepared out;
  // Built in place: a braced list would copy each of its texts, the entry's bytes among them.
  std::vector<std::string>& append = out.commands.emplace_back();
  append.reserve(5);
  append.emplace_back("XADD");
  // Copied from the per-thread key, because the command may outlive the next request for another
  // user on this thread.
  append.push_back(EventsStreamOf(user_id));
  append.emplace_back("*");
  append.emplace_back(kEventField);
  append.push_back(std::move(bytes));
  return out;
}

EventLogger::Prepared EventLogger::PrepareRequested(const std::string& user_id,
                                                    const proto::Message& m,
                                                    const proto::StepInfo* step_info,
                                                    const logging::Logger& logger) const {
  // A workflow message event carries its step: the general path writes it.
  if (step_info != nullptr || !m.workflowrunid().empty()) {
    // The 0 is the next delivery time, which is not given for a request; a zero number is left out
    // of the encoded record.
    return Prepare(user_id, m, proto::REQUESTED, 0, step_info, logger, "", "", "");
  }
  return prepareNewMessageEvent(user_id, m, proto::REQUESTED, 0, logger);
}

EventLogger::Prepared EventLogger::PrepareCreated(const std::string& user_id,
                                                  const proto::Message& m,
                                                  const logging::Logger& logger) const {
  // The message's earliest delivery time becomes the event's next delivery time, as in LogCreated.
  return prepareNewMessageEvent(user_id, m, proto::CREATED, m.notbefore(), logger);
}

namespace {
// Drops the reply's text and keeps only whether the command succeeded, which is all that
// EntryFailure needs.
base::Status StatusOf(const base::Result<std::string>& r) {
  if (!r.ok()) return r.error();
  return base::Ok();
}
}  // namespace

// Takes the outcomes in the order of the event's commands and logs at most one failure. For a
// counted event whose counter was refused and whose append went through, the log names the usage
// metrics; the entry is in the stream all the same.
void EventLogger::Report(const Prepared& event, const Outcomes& outcomes,
                         const logging::Logger& logger) {
  // Without outcomes there is nothing to judge, and back() on an empty vector would be undefined.
  if (outcomes.empty()) return;
  base::Status counter = base::Ok();
  base::Status append = StatusOf(outcomes.back());
  // With a single outcome, front and back are the same element, and an append's error would be
  // taken for the counter's. The size test keeps them apart.
  if (event.counted && outcomes.size() > 1) counter = StatusOf(outcomes.front());
  base::Status st =
      event.workflow
          ? EntryFailure(counter, append, base::Ok(), kWorkflowPipelineFailed, kWorkflowUsageFailed,
                         kWorkflowAppendFailed)
          : EntryFailure(counter, append, base::Ok(), kPipelineFailed, kUsageFailed, kAppendFailed);
  LogFailure(st, event.workflow ? kLogWorkflowEventFailed : kLogEventFailed, logger);
}

void EventLogger::Send(const Context& ctx, const Prepared& event, const logging::Logger& logger) {
  // Covers the states that are not recorded and the records that could not be encoded, so no empty
  // pipeline is sent.
  if (event.commands.empty()) return;
  redis::Pipeliner p = client_->Pipeline();
  std::vector<redis::Cmd*> cmds;
  for (const auto& args : event.commands) cmds.push_back(p.Do(args));
  (void)p.Exec(redisutil::WithNoRetryWhenOutcomeUnknown(ctx));
  // The result of Exec is dropped above because the failures are collected from each command's own
  // error instead. This gives Report the same form of input as a caller that ran the commands in
  // its own pipeline.
  Outcomes outcomes;
  for (const redis::Cmd* c : cmds) {
    if (c->Err()) {
      outcomes.emplace_back(*c->Err());
    } else {
      // For the append, this text is the new entry's ID, which Withdraw needs. The counter's reply
      // matters only as a success.
      outcomes.emplace_back(c->Value().str);
    }
  }
  Report(event, outcomes, logger);
}

// Takes a written entry back out of its stream by the ID that its append returned. The usage
// counter is not lowered, so a counted event stays counted. A failure is only logged, and the
// entry then remains.
void EventLogger::Withdraw(const Context& ctx, const std::string& user_id, const Prepared& event,
                           const Outcomes& outcomes, const logging::Logger& logger) {
  // The order of the tests matters: back() needs an element, and the value may be read only once
  // the outcome is known to be ok. If the append did not run, failed or gave no ID, there is
  // nothing to delete.
  if (outcomes.empty() || !outcomes.back().ok() || outcomes.back()->empty()) return;
  std::string stream =
      event.stream.empty() ? EventsStreamFor(event.workflow, user_id) : event.stream;
  // XDEL answers 0 for an entry that is already gone, which is not an error, so repeating a
  // withdrawal does no harm.
  redis::Cmd c = client_->Do(ctx, {"XDEL", std::move(stream), *outcomes.back()});
  if (c.Err()) logging::LogError(*c.Err(), "failed to withdraw event", logger);
}

// ---- message events ----

void EventLogger::LogRequested(const Context& ctx, const std::string& user_id,
                               const proto::Message& m, const proto::StepInfo* step_info,
                               const logging::Logger& logger) {
  Log(ctx, user_id, m, proto::REQUESTED, 0, step_info, logger, "", "", "");
}

void EventLogger::LogCreated(const Context& ctx, const std::string& user_id,
                             const proto::Message& m, const logging::Logger& logger) {
  Log(ctx, user_id, m, proto::CREATED, m.notbefore(), nullptr, logger, "", "", "");
}

void EventLogger::LogActive(const Context& ctx, const std::string& user_id, const proto::Message& m,
                            const logging::Logger& logger) {
  Log(ctx, user_id, m, proto::ACTIVE, 0, nullptr, logger, "", "", "");
}

void EventLogger::LogError(const Context& ctx, const std::string& user_id, const proto::Message& m,
                           const std::string& error, const logging::Logger& logger) {
  // ERROR is a counted state, so each failed attempt raises the day's counter, apart from the
  // RETRY or FAILED event that may be logged for the same message.
  Log(ctx, user_id, m, proto::ERROR, 0, nullptr, logger, error, "", "");
}

void EventLogger::LogRetry(const Context& ctx, const std::string& user_id, const proto::Message& m,
                           int64_t next_delivery_time, const logging::Logger& logger) {
  // The only one of these wrappers that takes the next delivery time from its caller; LogCreated
  // reads it from the message and the others pass 0.
  Log(ctx, user_id, m, proto::RETRY, next_delivery_time, nullptr, logger, "", "", "");
}

void EventLogger::LogDelivered(const Context& ctx, const std::string& user_id,
                               const proto::Message& m, const logging::Logger& logger) {
  Log(ctx, user_id, m, proto::DELIVERED, 0, nullptr, logger, "", "", "");
}

void EventLogger::LogFailed(const Context& ctx, const std::string& user_id, const proto::Message& m,
                            const std::string& dlq_id, const logging::Logger& logger) {
  // The DLQ ID travels through Log to the encoder, which writes it for this state.
  Log(ctx, user_id, m, proto::FAILED, 0, nullptr, logger, "", "", dlq_id);
}

void EventLogger::LogCancelled(const Context& ctx, const std::string& user_id,
                               const proto::Message& m, const std::string& caller_ip,
                               const logging::Logger& logger) {
  Log(ctx, user_id, m, proto::CANCELED, 0, nullptr, logger, "", caller_ip, "");
}

// ---- workflow events ----

void EventLogger::LogWaiterAdded(const Context& ctx, const std::string& user_id,
                                 const proto::StepInfo& step_info, const std::string& workflow_url,
                                 int64_t workflow_created_at, const std::string& workflow_run_id,
                                 const std::string& caller_ip, const logging::Logger& logger) {
  // Filled in by hand because no message stands behind this event. Its own time is now, while the
  // run's creation time is passed in and kept separately. WAITER_ADDED is not a counted state, so
  // only the stream is written.
  proto::WorkflowEvent e;
  e.set_userid(user_id);
  e.set_time(types::NowMillis());
  e.set_state(proto::WAITER_ADDED);
  e.set_workflowrunid(workflow_run_id);
  e.set_workflowurl(workflow_url);
  e.set_workflowcreatedat(workflow_created_at);
  *e.mutable_stepinfo() = step_info;
  e.set_callerip(caller_ip);
  LogFailure(LogWorkflowEvent(ctx, user_id, e), kLogWorkflowEventFailed, logger);
}

// The event belongs to the run that invokes: its run ID, URL and creation time are the invoker's,
// while the run being started appears only inside the step info. Swapping the two would file the
// step under the wrong run.
void EventLogger::LogInvoked(const Context& ctx, const std::string& user_id,
                             int64_t invoker_created_at, const proto::InvokerContext& invoker,
                             const proto::Message& invoked, std::string_view body,
                             const logging::Logger& logger) {
  // Read once, so that the step's creation time and the event's time are equal.
  const int64_t now = types::NowMillis();
  const proto::Step& s = invoker.step();
  proto::StepInfo info;
  info.set_stepid(s.stepid());
  info.set_stepname(s.stepname());
  info.set_steptype(s.steptype());
  info.set_targetstep(s.targetstep());
  info.set_concurrent(s.concurrent());
  info.set_sleepuntil(s.sleepuntil());
  info.set_sleepfor(s.sleepfor());
  info.set_out(s.out());
  info.set_waiteventid(s.waiteventid());
  info.set_waittimeoutdeadline(s.waittimeoutdeadline());
  info.set_waittimeoutduration(s.waittimeoutduration());
  info.set_waittimeout(s.waittimeout());
  info.set_calltype(kInvokeCallType);
  info.set_stepcreatedat(now);
  info.set_messageid(uid::NewWithPrefix(kInvokeIdPrefix));
  info.set_invokedworkflowrunid(invoked.workflowrunid());
  info.set_invokedworkflowurl(invoked.workflowurl());
  info.set_invokedworkflowcreatedat(invoked.workflowcreatedat());
  *info.mutable_invokedworkflowheaders() = invoked.header();
  info.set_maxretries(invoked.maxretries());
  info.set_retrydelayexpr(invoked.retrydelayexpr());
  // The body comes as a separate argument, not from `invoked`, and is copied because a view does
  // not own its bytes.
  info.set_invokedworkflowbody(std::string(body));

  proto::WorkflowEvent e;
  e.set_userid(user_id);
  e.set_time(now);
  e.set_state(proto::INVOKED);
  e.set_workflowrunid(invoker.workflowrunid());
  e.set_workflowurl(invoker.workflowurl());
  e.set_workflowcreatedat(invoker_created_at);
  *e.mutable_stepinfo() = std::move(info);
  // The address is taken from the invoked message, not from the invoker's context.
  e.set_callerip(invoked.callerip());
  LogFailure(LogWorkflowEvent(ctx, user_id, e), kLogWorkflowEventFailed, logger);
}

void EventLogger::LogWorkflowRunStarted(
    const Context& ctx, const std::string& user_id, const std::string& workflow_url,
    const std::string& workflow_run_id, int64_t workflow_created_at,
    const proto::InvokerContext* invoker, int64_t invoker_created_at,
    const std::vector<std::string>& labels, const std::string& caller_ip,
    const std::string& flow_control_key, const std::vector<std::string>& redact_fields,
    const logging::Logger& logger) {
  proto::WorkflowEvent e = types::CreateWorkflowEvent(
      user_id, workflow_url, workflow_run_id, workflow_created_at, proto::RUN_STARTED, labels,
      caller_ip, flow_control_key, redact_fields);
  // Set after the record is built, to replace its time with the run's creation time. The start
  // event then agrees with the creation time that the run's other events carry, however late it is
  // logged.
  e.set_time(workflow_created_at);
  // A null invoker means that no other run started this one, and the three invoker fields stay
  // unset.
  if (invoker != nullptr) {
    e.set_invokerworkflowrunid(invoker->workflowrunid());
    e.set_invokerworkflowurl(invoker->workflowurl());
    e.set_invokerworkflowcreatedat(invoker_created_at);
  }
  LogFailure(LogWorkflowEvent(ctx, user_id, e), kLogWorkflowEventFailed, logger);
}

void EventLogger::LogWorkflowRunSuccess(
    const Context& ctx, const std::string& user_id, const std::string& workflow_url,
    const std::string& workflow_run_id, int64_t workflow_created_at, const std::string& response,
    const std::string& caller_ip, const std::vector<std::string>& labels,
    const std::string& flow_control_key, const logging::Logger& logger) {
  // The list of fields to redact is recorded with RUN_STARTED; the three events that end a run
  // pass an empty list in its place.
  proto::WorkflowEvent e =
      types::CreateWorkflowEvent(user_id, workflow_url, workflow_run_id, workflow_created_at,
                                 proto::RUN_SUCCESS, labels, caller_ip, flow_control_key, {});
  // The response is what the caller sent; the record's field is a text, so bytes that are not
  // UTF-8 are replaced rather than losing the event.
  e.set_workflowrunresponse(util::utf8::Valid(response) ? response : util::utf8::ToValid(response));
  LogFailure(LogWorkflowEvent(ctx, user_id, e), kLogWorkflowEventFailed, logger);
}

void EventLogger::LogWorkflowRunFailed(
    const Context& ctx, const std::string& user_id, const std::string& workflow_url,
    const std::string& workflow_run_id, int64_t workflow_created_at, const std::string& dlq_id,
    const std::string& caller_ip, const std::vector<std::string>& labels,
    const std::string& flow_control_key, const logging::Logger& logger) {
  proto::WorkflowEvent e =
      types::CreateWorkflowEvent(user_id, workflow_url, workflow_run_id, workflow_created_at,
                                 proto::RUN_FAILED, labels, caller_ip, flow_control_key, {});
  // Links the failed run to its DLQ entry; the other two end events have no such ID. RUN_FAILED
  // also raises the day's counter when LogWorkflowEvent writes it.
  e.set_dlqid(dlq_id);
  LogFailure(LogWorkflowEvent(ctx, user_id, e), kLogWorkflowEventFailed, logger);
}

void EventLogger::LogWorkflowRunCancelled(const Context& ctx, const std::string& user_id,
                                          const std::string& workflow_url,
                                          const std::string& workflow_run_id,
                                          int64_t workflow_created_at, const std::string& caller_ip,
                                          const std::vector<std::string>& labels,
                                          const std::string& flow_control_key,
                                          const logging::Logger& logger) {
  // `caller_ip` is passed in by the caller, and there is no message to fall back on as there is in
  // CreateEvent. Like the other end states, RUN_CANCELED is counted.
  proto::WorkflowEvent e =
      types::CreateWorkflowEvent(user_id, workflow_url, workflow_run_id, workflow_created_at,
                                 proto::RUN_CANCELED, labels, caller_ip, flow_control_key, {});
  LogFailure(LogWorkflowEvent(ctx, user_id, e), kLogWorkflowEventFailed, logger);
}

}  // namespace zolvex::events
