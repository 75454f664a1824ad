// Callbacks after every attempt, the failure callback after the last one, and the hand-off of a
// finally failed message to the DLQ.
#include <string>

#include "base/ascii.h"
#include "service/events/event_logger.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/request.h"
#include "service/publish/step_info.h"
#include "service/types/workflow.h"
#include "service/uid/uid.h"
#include "service/util/httpconv/header.h"
#include "service/util/until_success.h"
#include "service/worker/external.h"
#include "service/worker/handler_internal.h"
#include "service/worker/task_handler.h"

namespace zolvex::worker {

namespace {

constexpr char kLogSendingCallback[] = "Sending to callback";
constexpr char kLogCallbackFailed[] = "Could not deliver to callback";
constexpr char kLogFailureCallbackFailed[] = "Could not deliver to callback on failure";
constexpr char kLogPutDlq[] = "failed to put message in dlq";
constexpr char kLogCreateRequest[] = "failed to create request for callback message";
constexpr char kLogMarshalCallback[] = "failed to marshall callback message body";
constexpr char kLogMarshalSteps[] = "failed to marshall workflow steps";
constexpr char kLogInitialStepNil[] = "initial step was nil for workflow run, shouldn't happen";
constexpr char kLogRunNil[] = "workflow run was nil, shouldn't happen";
// The call type of the steps that modifyWorkflowDlqMessage keeps.
constexpr char kCallTypeStep[] = "step";
constexpr char kLogSendingFailureCallback[] = "Sending to failure callback";
constexpr char kLogSetCallbackMessage[] = "unexpected error while setting callback message.";
constexpr char kErrSetCallbackMessage[] = "unexpected error while setting callback message";
constexpr char kHeaderContentType[] = "Content-Type";
constexpr char kApplicationJson[] = "application/json";
// Its value is a comma-separated list; CallbackHeaderFor adds "body" to it.
constexpr char kHeaderRedactFields[] = "Nelvora-Redact-Fields";
constexpr char kRedactBody[] = "body";

// A feature that is absent and one stored as false give the same answer.
bool HasFeature(const proto::Message& m, const std::string& name) {
  auto it = m.featureset().find(name);
  return it != m.featureset().end() && it->second;
}

// The callback body carries the source's body and headers as they were sent: a source that
// keeps either out of its logs keeps the callback message's body out of them as well. Only what
// is shown changes; the callback is delivered as it is. Callback redact fields of its own stay.
proto::HeaderMap CallbackHeaderFor(const proto::Message& source, const proto::HeaderMap& header) {
  // A source without redact fields leaves the headers as they are.
  if (source.redactfields().empty()) return header;
  proto::HeaderMap out = header;
  for (auto& [name, values] : out) {
    // The name is compared without case, as header names are. An entry without values is passed
    // over, since there is no first value to extend.
    if (!base::EqualsIgnoreCase(name, kHeaderRedactFields) || values.values_size() == 0) continue;
    // Only the first value is read as the callback's redact fields.
    std::string* first = values.mutable_values(0);
    // A list that already names the body is returned unchanged. Otherwise "body" is appended:
    // "header" becomes "header,body", and an empty value becomes "body" without a leading comma.
    for (const auto& f : publish::splitCommaSeperatedValue(*first)) {
      if (f == kRedactBody) return out;
    }
    *first = first->empty() ? std::string(kRedactBody) : *first + "," + kRedactBody;
    return out;
  }
  // Reached when no entry of that name had a value.
  out[kHeaderRedactFields].add_values(kRedactBody);
  return out;
}

// Builds the body of a callback from the attempt's response and the source message. dlq_id is
// empty while the message has no DLQ entry, as for the callback after an attempt.
types::CallbackMessage MakeCallbackMessage(AttemptReader& reader, const deliveryContext& dc,
                                           const std::string& dlq_id) {
  auto v = reader.Read();
  return types::CreateCallbackMessage(v.status, v.header, v.body, dc.task.retries(), dlq_id,
                                      dc.message);
}

}  // namespace

// Cuts a body to the user's quota, counted in bytes. A quota of 0 gives an empty body and a
// negative one sets no limit; with a quota of 5, "abcdefgh" becomes "abcde".
std::string cutToMaxMessageSize(const std::string& body, const proto::User& user) {
  const int64_t max = user.quota().maxmessagesize();
  if (max == 0) return "";
  // The sign is tested first, because a negative quota cast to size_t would become a huge number.
  if (max > 0 && static_cast<size_t>(max) < body.size()) return body.substr(0, max);
  return body;
}

// Takes one of three ways: a message of a queue delivers its callback through
// deliverCallbackForQueue, an ordinary one publishes it, and the return of a workflow context call
// goes back to its workflow. Failures are not returned to the caller but stored or logged here.
void callback(const Context& ctx, AttemptReader& reader, const std::optional<base::Error>& err,
              deliveryContext& dc, const logging::Logger& logger) {
  // A reference, not a copy: the changes made to dc.message further down are visible through m.
  const proto::Message& m = dc.message;
  if (m.callback().empty()) return;
  logger.Debug().Msg(kLogSendingCallback);
  types::CallbackMessage cb = MakeCallbackMessage(reader, dc, "");

  if (!m.queuename().empty()) {
    const proto::HeaderMap header = CallbackHeaderFor(m, m.callbackheader());
    auto st = deliverCallbackForQueue(ctx, m.callback(), cb, header, dc, logger);
    if (!st.ok()) {
      // Stored with the same adjusted headers as the delivery used, so the entry hides the body in
      // the same cases.
      storeCallbackInDlq(ctx, m.callback(), header, cb, st.error(), dc, logger);
      logger.Warn().Err(st.error()).Msg(kLogCallbackFailed);
    }
    return;
  }
  if (!isCallbackOfWorkflowContextCall(m)) {
    const proto::HeaderMap header = CallbackHeaderFor(m, m.callbackheader());
    auto [resp, perr] =
        Publisher(dc).PublishToCallback(ctx, m.callback(), cb, dc.user, header, nullptr, logger);
    if (perr.has_value()) {
      storeCallbackInDlq(ctx, m.callback(), header, cb, *perr, dc, logger);
      logger.Warn().Err(*perr).Msg(kLogCallbackFailed);
    }
    return;
  }
  // The return of a workflow context call goes on only once the call is settled.
  if (err.has_value() && dc.task.retries() < m.maxretries()) return;
  // Reached when the call succeeded or its last retry failed. With maxretries 3, an error at
  // retries 0, 1 or 2 has returned above, and one at 3 goes on.
  std::optional<base::Error> failure;
  if (HasFeature(m, publish::kFeatureSkipFromCallback)) {
    failure = publishToWorkflow(ctx, dc.user, m, cb, dc, logger);
    // The message is changed only on failure, and before it is logged and handed to the DLQ below,
    // so that both see the cleared feature and the added header.
    if (failure.has_value()) {
      (*dc.message.mutable_featureset())[publish::kFeatureNoDelete] = false;
      proto::HeaderValues v;
      v.add_values("true");
      (*dc.message.mutable_callbackheader())[kHeaderWorkflowCallback] = v;
    }
  } else {
    auto [resp, perr] = Publisher(dc).PublishToCallback(ctx, m.callback(), cb, dc.user,
                                                        m.callbackheader(), nullptr, logger);
    failure = perr;
    if (failure.has_value()) (*dc.message.mutable_featureset())[publish::kFeatureNoDelete] = false;
  }
  if (failure.has_value()) {
    // Reads the headers from dc.message again, so the workflow header added above is included.
    logWorkflowCallbackError(ctx, dc.message.callback(), dc.message.callbackheader(), cb, *failure,
                             dc, logger);
    (void)dlqAndFailureCallbackForWorkflow(ctx, reader, dc, logger);
    logger.Warn().Err(*failure).Msg(kLogCallbackFailed);
  }
}

// The order matters: the message is rewritten before it is stored, and it is stored before the
// failure callback, which carries the DLQ id in its body. Returns that id, or an empty string when
// the append did not succeed.
std::string dlqAndFailureCallback(const Context& ctx, AttemptReader& reader,
                                  proto::WorkflowRun* run, deliveryContext& dc,
                                  const logging::Logger& logger) {
  modifyWorkflowDlqMessage(run, dc, logger);
  std::string dlq_id = storeFailInDlq(ctx, dc, logger);
  // With the context done no callback is started; the id is still returned.
  if (ctx.Done()) return dlq_id;
  failureCallback(ctx, reader, run, dlq_id, dc, logger);
  return dlq_id;
}

std::string storeFailInDlq(const Context& ctx, deliveryContext& dc, const logging::Logger& logger) {
  auto id = util::UntilSuccess(
      ctx, [&] { return dlqAppendFailed(ctx, dc.pc, *dc.user, dc.message); }, kLogPutDlq, logger);
  // The error is not passed on: callers see an empty id.
  if (!id.ok()) return "";
  return *id;
}

// Makes the DLQ entry of a failed workflow run stand for the whole run: its body becomes the run's
// steps, and caller, flow-control key and labels come from the run. The run itself is changed too,
// so whoever reads its steps afterwards, as failureCallback does, sees the reduced list.
void modifyWorkflowDlqMessage(proto::WorkflowRun* run, deliveryContext& dc,
                              const logging::Logger& logger) {
  // No run, nothing to rewrite: the message is stored as it is.
  if (run == nullptr) return;
  std::vector<proto::WorkflowStep> steps;
  for (const auto& s : run->steps()) {
    if (s.calltype() == kCallTypeStep) steps.push_back(s);
  }
  int64_t limit = dc.user->quota().maxworkflowcontextsize();
  // A quota of 0 means the default limit here, unlike in cutToMaxMessageSize, where 0 leaves
  // nothing.
  if (limit == 0) limit = kDefaultMaxWorkflowContextSize;
  steps = types::TrimWorkflowStepsForLimit(steps, limit, logger);
  // The steps were copied out above, so clearing the run before refilling it loses none of the
  // kept ones.
  run->clear_steps();
  for (auto& s : steps) *run->add_steps() = s;
  auto body = types::JsonMarshallWorkflowWithHeaders(steps);
  if (!body.ok()) {
    // The message keeps its former body, and the fields below are still set.
    logger.Warn().Err(body.error()).Msg(kLogMarshalSteps);
  } else {
    dc.message.set_body(*body);
  }
  dc.message.set_callerip(run->callerip());
  dc.message.set_flowcontrolkey(proto::FlowControlKey(*run));
  // Cleared first, or the run's labels would be added to those the message already has.
  dc.message.clear_label();
  for (auto& l : proto::Labels(*run)) dc.message.add_label(l);
}

void failureCallback(const Context& ctx, AttemptReader& reader, proto::WorkflowRun* run,
                     const std::string& dlq_id, deliveryContext& dc,
                     const logging::Logger& logger) {
  const proto::Message& m = dc.message;
  if (m.failurecallback().empty()) return;
  types::CallbackMessage cb = MakeCallbackMessage(reader, dc, dlq_id);
  // For a run that carries this feature, the callback shows the body and headers of the first step
  // as its source, in place of the failing call's. Without a run or a step the callback is still
  // sent, with the message as its source.
  if (!m.workflowrunid().empty() && HasFeature(m, publish::kFeatureInitialBody)) {
    if (run == nullptr) {
      logger.Warn().Msg(kLogRunNil);
    } else if (run->steps().empty()) {
      // Nothing but the failing call itself is known of the run: the source stays the message.
      logger.Warn().Msg(kLogInitialStepNil);
    } else {
      // Read after modifyWorkflowDlqMessage has filtered and trimmed the steps, so this is the
      // first one that was kept.
      const proto::WorkflowStep& first = run->steps(0);
      cb.SourceBody = first.body();
      cb.SourceHeader = util::httpconv::ProtoToHttpHeader(first.requestheaders());
    }
  }
  std::optional<base::Error> failure;
  std::string callback_message_id;
  const proto::HeaderMap header = CallbackHeaderFor(m, m.failurecallbackheader());
  if (!m.queuename().empty()) {
    auto st = deliverCallbackForQueue(ctx, m.failurecallback(), cb, header, dc, logger);
    if (!st.ok()) failure = st.error();
  } else {
    auto [resp, perr] =
        Publisher(dc).PublishToCallback(ctx, m.failurecallback(), cb, dc.user, header, run, logger);
    failure = perr;
    callback_message_id = resp.MessageId;
  }
  if (failure.has_value()) {
    // A failed callback of a workflow run is logged against the workflow; any other becomes a DLQ
    // entry of its own.
    if (!m.workflowrunid().empty()) {
      logWorkflowCallbackError(ctx, m.failurecallback(), header, cb, *failure, dc, logger);
    } else {
      storeCallbackInDlq(ctx, m.failurecallback(), header, cb, *failure, dc, logger);
    }
    logger.Warn().Err(*failure).Msg(kLogFailureCallbackFailed);
    return;
  }
  // Reached only when the callback was handed over. The message id is filled on the publish path
  // alone and is empty for a message of a queue.
  registerFailureCallbackInProgress(ctx, dlq_id, callback_message_id, dc, logger);
}

// Builds the message that a callback would have been, logs it as requested, created and failed
// with an error, and returns it for the caller to store. Returns nothing if the request, the JSON
// or the id cannot be made; the reason is logged, and no event has been written by then. cb is
// taken by value because its body is cut here.
std::optional<proto::Message> logUnpublishedCallback(
    const Context& ctx, const std::string& url, const proto::HeaderMap& header_map,
    types::CallbackMessage cb, const std::string& queue_name, const base::Error& err,
    deliveryContext& dc, const logging::Logger& logger, const char* marshal_log,
    bool keep_run_created_at) {
  util::httpconv::Header header =
      util::httpconv::Clone(util::httpconv::ProtoToHttpHeader(header_map));
  // Set after the user's headers are copied, so it replaces a Content-Type of theirs: the body is
  // JSON whatever they asked for.
  header[kHeaderContentType] = {kApplicationJson};
  auto [req, rerr] =
      publish::CreateRequest(std::nullopt, dc.user, std::nullopt, header, cb.CallerIP, queue_name,
                             "", cb.ScheduleId, dc.pc.UrlValidator);
  if (rerr.has_value()) {
    logger.Error().Str("error", rerr->Text()).Msg(kLogCreateRequest);
    return std::nullopt;
  }
  // Must come before ToJson: cutting the finished JSON instead would leave it unreadable. Only the
  // response body is cut, so the whole text may still exceed the quota.
  cb.Body = cutToMaxMessageSize(cb.Body, *dc.user);
  std::string json = cb.ToJson();  // written without HTML escaping
  // An empty text is the sign of a failed conversion; marshal_log lets each caller name its own
  // case.
  if (json.empty()) {
    logger.Error().Msg(marshal_log);
    return std::nullopt;
  }
  req.Body = json;
  auto id = uid::NewMessageId(dc.user->databaseid());
  if (!id.ok()) {
    logger.Error().Err(id.error()).Msg(kLogCreateRequest);
    return std::nullopt;
  }
  proto::Message m = publish::Publisher::CreateMessage(*id, "", "", url, req);
  // Marks a message that got no response at all; the response body holds the error text in its
  // place.
  m.set_responsestatus(-1);
  std::string text = err.ToString();
  // Only the stored copy is shortened; the error event below gets the full text.
  m.set_responsebody(text.substr(0, std::min(text.size(), kMaxStoredResponseBody)));
  if (keep_run_created_at) m.set_workflowcreatedat(cb.WorkflowCreatedAt);
  auto step_info = publish::CreateStepInfoCallback(req.WorkflowCallType, m, logger);

  events::EventLogger& ev = dc.userDatabase->EventLogger();
  // Step info is optional, and the logger gets null without it. The events are written in the
  // order of a message's life, and storeCallbackInDlq adds the failed event after them.
  ev.LogRequested(ctx, dc.user->id(), m, step_info ? &*step_info : nullptr, logger);
  ev.LogCreated(ctx, dc.user->id(), m, logger);
  ev.LogError(ctx, dc.user->id(), m, text, logger);
  return m;
}

void storeCallbackInDlq(const Context& ctx, const std::string& url,
                        const proto::HeaderMap& header_map, types::CallbackMessage cb,
                        const base::Error& err, deliveryContext& dc,
                        const logging::Logger& logger) {
  // Copied before cb is moved: the order in which arguments are evaluated is not fixed, so reading
  // cb.QueueName in the call itself might find it already moved from.
  const std::string queue_name = cb.QueueName;
  auto m = logUnpublishedCallback(ctx, url, header_map, std::move(cb), queue_name, err, dc, logger,
                                  kLogMarshalCallback, false);
  if (!m.has_value()) return;
  auto dlq_id = util::UntilSuccess(
      ctx, [&] { return dlqAppendFailed(ctx, dc.pc, *dc.user, *m); }, kLogPutDlq, logger);
  // Logged even when the append did not succeed, then with an empty DLQ id.
  dc.userDatabase->EventLogger().LogFailed(ctx, dc.user->id(), *m, dlq_id.ok() ? *dlq_id : "",
                                           logger);
}

// Turns a callback into a message of its own, stores it and runs its first task before returning.
// An error means that the callback was not stored. Once it is, the result is Ok whatever becomes
// of the delivery, so callers do not also put it in the DLQ.
base::Status deliverCallbackForQueue(const Context& ctx, const std::string& callback_url,
                                     const types::CallbackMessage& callback_message,
                                     const proto::HeaderMap& callback_header,
                                     const deliveryContext& dc, const logging::Logger& logger) {
  logger.Debug().Msg(kLogSendingFailureCallback);
  // Comes first, so a refused URL leaves no id, event or stored message behind.
  if (auto st = dc.pc.UrlValidator.Validate(callback_url); !st.ok()) {
    return base::Error("failed to validate URL (" + callback_url + ")", st.error());
  }
  std::string body = callback_message.ToJson();
  auto id = uid::NewMessageId(dc.user->databaseid());
  if (!id.ok()) return id.error();
  util::httpconv::Header header =
      util::httpconv::Clone(util::httpconv::ProtoToHttpHeader(callback_header));
  // Overrides a Content-Type among the callback headers, as the body is the JSON made above.
  header[kHeaderContentType] = {kApplicationJson};
  auto [req, rerr] = publish::CreateRequest(std::nullopt, dc.user, body, header,
                                            callback_message.CallerIP, callback_message.QueueName,
                                            "", callback_message.ScheduleId, dc.pc.UrlValidator);
  if (rerr.has_value()) return base::Error(rerr->Text());
  proto::Message m = publish::Publisher::CreateMessage(
      *id, callback_message.TopicName, callback_message.EndpointName, callback_url, req);
  events::EventLogger& ev = dc.userDatabase->EventLogger();
  ev.LogRequested(ctx, dc.user->id(), m, nullptr, logger);
  ev.LogCreated(ctx, dc.user->id(), m, logger);
  // Must succeed before the task is run: the task names the message by its id only. The detailed
  // error goes to the log, while the caller gets a fixed text.
  if (auto st = dc.pc.Database->PutMessage(ctx, dc.user->id(), m); !st.ok()) {
    logging::LogError(st.error(), kLogSetCallbackMessage, logger);
    return base::Error(kErrSetCallbackMessage);
  }
  proto::Task t;
  t.set_messageid(*id);
  t.set_userid(dc.user->id());
  // The callback keeps the delay of its own message and starts at retry 0, independent of the
  // source's count.
  t.set_notbefore(m.notbefore());
  t.set_retries(0);
  // Lines logged from here on carry the callback's id, which tells them apart from those of the
  // source message.
  logging::Logger l = logger.With({logging::Str("callbackMessageID", *id)});
  std::string reason = handleTask(ctx, t, dc.pc, l);
  // A non-empty reason asks for the message to be removed; an empty one leaves it stored.
  if (!reason.empty()) removeMessage(ctx, dc.user->id(), *id, reason, dc.pc, l);
  return base::Ok();
}

}  // namespace zolvex::worker
