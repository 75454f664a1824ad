#include "service/dlq/resume/resume.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "service/database/workflow_runs.h"
#include "service/dlq/dlqshared/ids.h"
#include "service/events/event_logger.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/step_info.h"
#include "service/publish/workflow.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/httpconv/header.h"

namespace zolvex::dlq::resume {
namespace {

using errors::BadRequestError;
using errors::InternalServerError;
namespace httpconv = util::httpconv;

constexpr char kLogNoStepInfo[] = "failed to create default step info";
constexpr char kLogRemoveMessage[] = "failed to remove the message of a failed resume";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The caller's "Nelvora-" headers with the new run's id: what the new run takes from the
// request that resumes or restarts it.
HeaderMap CarriedHeaders(const HeaderMap& headers, const std::string& new_run_id) {
  HeaderMap carried = httpconv::Clone(headers);
  httpconv::FilterHeadersWithPrefix(carried, publish::kPrefixService);
  carried[httpconv::CanonicalHeaderKey(kHeaderWorkflowRunId)] = {new_run_id};
  return carried;
}

std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& f) {
  return std::vector<std::string>(f.begin(), f.end());
}

std::pair<WorkflowResponse, ErrOpt> Fail(errors::ZolvexError e) {
  return {WorkflowResponse{}, ErrOpt(std::move(e))};
}

}  // namespace

base::Result<ResumePlan> processStepsForResume(std::vector<types::WorkflowStep> steps) {
  if (steps.empty()) return base::Error(kErrNoStepsDiscovered);
  ResumePlan plan;
  // Only the initial request is there: the run starts from it again.
  if (steps.size() == 1) {
    plan.Steps = std::move(steps);
    plan.Positions = {0};
    plan.Repeated = true;
    return plan;
  }
  // Only the workflow's own steps are kept, each with a new message id in its old database.
  if (auto s = types::FilterStepsForResume(steps); !s.ok()) {
    return s.error().Wrap("failed to parse message ID");
  }
  plan.Steps = std::move(steps);
  // A list with no step of its own left is refused by the caller, which publishes nothing.
  if (plan.Steps.empty()) return plan;
  // The last kept step tells whether the run stopped in sequence (that step runs again) or
  // inside a parallel group.
  const size_t last = plan.Steps.size() - 1;
  auto last_ids = types::DecodeForResume(plan.Steps[last].Body);
  if (!last_ids.ok()) return last_ids.error().Wrap("failed to decode step payload");
  const int64_t c = last_ids->Concurrent;
  if (c < 2) {
    plan.Positions = {last};
    plan.Repeated = true;
    return plan;
  }
  // The run ended inside a parallel group: run again the branch plans whose results are
  // missing. Results follow their plans, so walking backwards meets them first.
  const int64_t n = static_cast<int64_t>(plan.Steps.size());
  const int64_t lowest = std::max<int64_t>(n - 2 * c, 1);
  std::set<int64_t> finished;
  for (int64_t i = n - 1; i >= lowest; --i) {
    ZV_ASSIGN_OR_RETURN(types::ResumeStepIds ids, types::DecodeForResume(plan.Steps[i].Body));
    if (ids.Concurrent != c) break;
    if (ids.TargetStep == 0) {
      finished.insert(ids.StepId);
    } else if (finished.count(ids.TargetStep) == 0) {
      plan.Positions.insert(static_cast<size_t>(i));
    }
  }
  if (plan.Positions.empty()) plan.Positions = {last};
  plan.Repeated = false;
  return plan;
}

base::Status logStepHistory(const Context& ctx, const UserPtr& user, database::Database& user_db,
                            const std::vector<proto::WorkflowStep>& steps,
                            const std::set<size_t>& positions, int64_t created_at,
                            const logging::Logger& log, const std::string& new_run_id,
                            const validation::URLValidator& validator,
                            const std::string& caller_ip) {
  // Each finished step shows in the new run's log as if it had run there; its message is built
  // for the events only, and is neither stored nor delivered.
  events::EventLogger& events = user_db.EventLogger();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (positions.count(i) > 0) continue;
    const proto::WorkflowStep& step = steps[i];
    HeaderMap headers = httpconv::ProtoToHttpHeader(step.requestheaders());
    ZV_ASSIGN_OR_RETURN(std::string body, publish::JsonMarshallWorkflowStep(step));
    auto [r, err] =
        publish::CreateRequest(std::nullopt, user, body, headers, caller_ip, "", "", "", validator);
    if (err) return base::Error(err->Text());
    r.WorkflowRunId = new_run_id;
    r.WorkflowCreatedAt = created_at;
    proto::Message m = Publisher::CreateMessage(step.messageid(), "", "", r.WorkflowUrl, r);
    m.set_isrepeated(true);
    types::WorkflowStep ws{step.messageid(), step.body(), step.calltype(), headers};
    // Without its step info the history still says when the step was made and what it was.
    proto::StepInfo info;
    auto si = publish::defaultStepInfo(ws, m, log);
    if (si.ok()) {
      info = std::move(*si);
    } else {
      log.Error()
          .Str("stepType", step.calltype())
          .Str("messageId", step.messageid())
          .Str("workflowRunId", new_run_id)
          .Err(si.error())
          .Msg(kLogNoStepInfo);
      info.set_stepcreatedat(m.createdat());
      info.set_calltype(step.calltype());
      info.set_messageid(step.messageid());
      info.set_isrepeated(true);
    }
    // The events of a step that ran to its end, in their order.
    events.LogRequested(ctx, user->id(), m, &info, log);
    events.LogCreated(ctx, user->id(), m, log);
    events.LogActive(ctx, user->id(), m, log);
    events.LogDelivered(ctx, user->id(), m, log);
  }
  return base::Ok();
}

std::pair<WorkflowResponse, ErrOpt> ResumeWorkflow(Publisher& publisher, const Context& ctx,
                                                   const UserPtr& user, database::Database& user_db,
                                                   const HeaderMap& headers,
                                                   const proto::Message& entry,
                                                   const std::string& caller_ip,
                                                   const logging::Logger& in_log) {
  if (entry.workflowrunid().empty()) return Fail(BadRequestError(kErrNotWorkflow));
  logging::Logger log = in_log.With({logging::Str("workflowRunId", entry.workflowrunid())});

  // The entry's body is the failed run's step list; the plan says which steps run again.
  auto steps = types::JsonUnmarshallWorkflowSteps(entry.body());
  if (!steps.ok()) {
    log.Warn().Err(steps.error()).Msg(kErrDecodeStepsResume);
    return Fail(InternalServerError(kErrDecodeStepsResume));
  }
  auto plan = processStepsForResume(std::move(*steps));
  if (!plan.ok()) {
    log.Warn().Err(plan.error()).Msg(kErrProcessSteps);
    return Fail(InternalServerError(kErrProcessSteps));
  }
  const std::vector<types::WorkflowStep>& kept = plan->Steps;
  const int64_t kept_count = static_cast<int64_t>(kept.size());
  if (kept.empty()) {
    log.Warn().Msg(kErrNoSteps);
    return Fail(InternalServerError(kErrNoSteps));
  }
  // Steps stored without their headers come from runs that cannot be resumed: the headers are
  // what the steps to run again are sent with.
  if (kept.size() > 1 && kept.back().Headers.empty()) {
    log.Warn().Int("stepListLength", kept_count).Msg(kErrNoResumeSupport);
    return Fail(InternalServerError(kErrNoResumeSupport));
  }
  auto converted = types::ToProtoWorkflowSteps(kept);
  if (!converted.ok()) {
    log.Warn().Int("stepListLength", kept_count).Err(converted.error()).Msg(kErrEncodeSteps);
    return Fail(InternalServerError(kErrEncodeSteps));
  }
  std::vector<proto::WorkflowStep>& proto_steps = *converted;

  // The caller's "Nelvora-" headers go into the new run, and its trigger headers name the new
  // run.
  const std::string new_run_id = uid::WorkflowRun();
  const HeaderMap carried = CarriedHeaders(headers, new_run_id);
  {
    HeaderMap first = httpconv::ProtoToHttpHeader(proto_steps[0].requestheaders());
    httpconv::MergeHeaders(carried, first);
    *proto_steps[0].mutable_requestheaders() = httpconv::HttpHeaderToProto(first);
  }

  // Each step to run again gets its database and message id before the run is stored, so the
  // new run's step list names the messages that are actually published: cancelling the new
  // run finds and cancels them by those ids.
  struct ToRun {
    size_t position;
    HeaderMap headers;
    std::shared_ptr<database::Database> db;
  };
  std::vector<ToRun> to_run;
  pool::Pool& pool = publisher.DatabasePool();
  for (size_t p : plan->Positions) {
    HeaderMap h = httpconv::Clone(kept[p].Headers);
    httpconv::MergeHeaders(carried, h);
    ErrOpt err;
    publish::FlowControl fc =
        publish::parseFlowControl(err, publish::HeaderValue(h, publish::kHeaderFlowControlKey),
                                  publish::HeaderValues(h, publish::kHeaderFlowControlValue));
    if (err) return Fail(*err);
    auto db = fc.Key.empty() ? pool.GetRandomDatabase() : pool.GetDatabaseWithHash(fc.Key);
    if (!db.ok()) return Fail(InternalServerError(db.error().ToString()));
    auto id = uid::NewMessageId((*db)->DatabaseId());
    if (!id.ok()) return Fail(InternalServerError(id.error().ToString()));
    proto_steps[p].set_messageid(*id);
    to_run.push_back(ToRun{p, std::move(h), std::move(*db)});
  }

  // The new run is stored with the whole kept list; a run with the same id already there answers
  // 0.
  auto created = database::SetWorkflow(ctx, user_db.RedisClient(), proto_steps, user->id(),
                                       entry.workflowurl(), new_run_id);
  if (!created.ok()) {
    logging::LogError(created.error(), kErrSetWorkflow, log);
    return Fail(InternalServerError(kErrSetWorkflow));
  }
  if (*created == 0) return Fail(BadRequestError(kErrRunExists));
  const int64_t created_at = *created;

  // The new run's log: the run itself, then the steps that had finished.
  events::EventLogger& events = user_db.EventLogger();
  events.LogWorkflowRunStarted(ctx, user->id(), entry.workflowurl(), new_run_id, created_at,
                               nullptr, 0, Strings(entry.label()), caller_ip,
                               entry.flowcontrolkey(), Strings(entry.redactfields()), log);

  const int64_t to_run_count = static_cast<int64_t>(plan->Positions.size());
  if (auto s = logStepHistory(ctx, user, user_db, proto_steps, plan->Positions, created_at, log,
                              new_run_id, publisher.Validator(), caller_ip);
      !s.ok()) {
    log.Warn()
        .Int("rawStepsLength", kept_count)
        .Int("uncompletedStepLength", to_run_count)
        .Err(s.error())
        .Msg(kErrLogHistory);
    return Fail(InternalServerError(kErrLogHistory));
  }

  // Publish each step to run again: its message, then its delivery task. Steps published before
  // a failure stay published, and so does the new run.
  for (ToRun& step : to_run) {
    const size_t p = step.position;
    const HeaderMap& h = step.headers;
    const std::shared_ptr<database::Database>& db = step.db;
    const std::string message_id = proto_steps[p].messageid();

    auto body = publish::JsonMarshallWorkflowStep(proto_steps[p]);
    if (!body.ok()) {
      log.Warn()
          .Int("rawStepsLength", kept_count)
          .Int("uncompletedStepLength", to_run_count)
          .Int("idx", static_cast<int64_t>(p))
          .Err(body.error())
          .Msg(kErrMarshallSteps);
      return Fail(BadRequestError(kErrMarshallSteps));
    }
    auto [r, req_err] = publish::CreateRequest(std::nullopt, user, *body, h, entry.callerip(), "",
                                               "", "", publisher.Validator());
    if (req_err) return Fail(*req_err);
    // The step's place in the list and the new run's creation time, as the run record holds them.
    r.StepListLength = static_cast<int32_t>(p + 1);
    r.WorkflowCreatedAt = created_at;

    proto::Message m = Publisher::CreateMessage(message_id, "", "", entry.workflowurl(), r);
    if (plan->Repeated) m.set_isrepeated(true);
    types::WorkflowStep ws{message_id, proto_steps[p].body(), proto_steps[p].calltype(),
                           httpconv::ProtoToHttpHeader(proto_steps[p].requestheaders())};
    std::optional<proto::StepInfo> info = publish::CreateStepInfo(ws, m, log);
    events.LogRequested(ctx, r.User->id(), m, info ? &*info : nullptr, log);

    if (auto s = db->PutMessage(ctx, user->id(), m); !s.ok()) {
      logging::LogError(s.error(), publish::kLogPutMessage, log);
      return Fail(BadRequestError(publish::kErrPutMessage));
    }
    // Without its task the step would never run, and the caller would delete the DLQ entry
    // that is the only way back to it: answer the failure and take the record back.
    if (auto s = publisher.storeForPublish(ctx, *db, m, log, r); !s.ok()) {
      ::zolvex::redis::Cmd c =
          db->RedisClient().Do(ctx, {"DEL", ns::MessageKey(user->id(), message_id)});
      if (c.Err()) logging::LogError(*c.Err(), kLogRemoveMessage, log);
      return Fail(InternalServerError(publish::kErrPutTask));
    }
    events.LogCreated(ctx, user->id(), m, log);
  }
  return {WorkflowResponse{new_run_id, created_at, false}, std::nullopt};
}

std::pair<WorkflowResponse, ErrOpt> RestartWorkflow(Publisher& publisher, const Context& ctx,
                                                    const UserPtr& user, const HeaderMap& headers,
                                                    const proto::Message& entry,
                                                    const logging::Logger& log) {
  if (entry.workflowrunid().empty()) return Fail(BadRequestError(kErrNotWorkflow));
  auto steps = types::JsonUnmarshallWorkflowSteps(entry.body());
  if (!steps.ok()) return Fail(InternalServerError(kErrDecodeStepsRestart));
  if (steps->empty()) return Fail(InternalServerError(kErrNoSteps));
  // The first step is the run's initial request: it is published again, with the caller's
  // "Nelvora-" headers and a new run id, as if the run had never started.
  const types::WorkflowStep& first = steps->front();
  if (first.Headers.empty()) return Fail(InternalServerError(kErrNoRestartSupport));

  HeaderMap h = httpconv::Clone(first.Headers);
  HeaderMap callers = httpconv::Clone(headers);
  httpconv::FilterHeadersWithPrefix(callers, publish::kPrefixService);
  httpconv::MergeHeaders(callers, h);
  h[httpconv::CanonicalHeaderKey(kHeaderWorkflowRunId)] = {uid::WorkflowRun()};

  // Stored bodies are Base64 text; the request gets the original bytes.
  auto body = util::base64::Decode(first.Body);
  if (!body.ok()) return Fail(InternalServerError(kErrDecodePayload));
  auto [r, err] = publish::CreateRequest(std::nullopt, user, *body, h, entry.callerip(), "", "", "",
                                         publisher.Validator());
  if (err) return Fail(*err);
  auto [resp, wf, pub_err] = publisher.publish(ctx, "", "", entry.url(), log, std::move(r));
  if (pub_err) return Fail(*pub_err);
  return {wf, std::nullopt};
}

std::pair<WorkflowResponse, ErrOpt> PublishFailureCallbackFromDLQ(
    Publisher& publisher, Dlq& dlq, const Context& ctx, const UserPtr& user,
    database::Database& /*user_db*/, const std::string& dlq_id, const std::string& caller_ip,
    const logging::Logger& log) {
  // Only a failure callback that failed is sent again; the run's relation names the DLQ entry
  // that holds its message.
  auto relation = dlq.IsFailureCallbackRegistered(ctx, *user, dlq_id);
  if (!relation.ok()) return Fail(InternalServerError(relation.error().ToString()));
  if (!*relation) return Fail(BadRequestError(kErrNoFailedFailureCallback));
  const proto::MessageFailureCallback& rel = **relation;
  switch (rel.state()) {
    case proto::CALLBACK_INPROGRESS:
      return Fail(BadRequestError(kErrFailureCallbackInProgress));
    case proto::CALLBACK_SUCCESS:
      return Fail(BadRequestError(kErrFailureCallbackSucceeded));
    case proto::CALLBACK_CANCELED:
      return Fail(BadRequestError(kErrFailureCallbackCanceled));
    case proto::CALLBACK_FAIL:
      break;
    default:
      // A state this version does not know is not a failed callback either.
      return Fail(BadRequestError(kErrNoFailedFailureCallback));
  }
  // The entry's id comes from storage: it is checked before the DLQ is asked for it.
  const std::string fc_dlq_id = rel.dlqid();
  if (auto s = dlqshared::ValidateDlqId(fc_dlq_id); !s.ok()) {
    return Fail(BadRequestError(s.error().ToString()));
  }
  // From here on the old relation is gone: a failure below leaves the run with no failure
  // callback recorded.
  if (auto s = dlq.UnregisterFailureCallback(ctx, *user, dlq_id); !s.ok()) {
    return Fail(InternalServerError(s.error().ToString()));
  }
  auto [stored, get_err] = dlq.GetMessage(ctx, *user, fc_dlq_id, false);
  if (get_err) return Fail(*get_err);
  const proto::Message& m = *stored;

  // The callback is sent again from its stored message, as a failure call of its run, stamped
  // with the time of this attempt.
  HeaderMap stored_headers = httpconv::ProtoToHttpHeader(m.header());
  auto [r, err] = publish::CreateRequest(std::nullopt, user, m.body(), stored_headers, m.callerip(),
                                         "", "", "", publisher.Validator());
  if (err) return Fail(*err);
  r.WorkflowRunId = m.workflowrunid();
  r.WorkflowUrl = m.workflowurl();
  r.WorkflowCreatedAt = m.workflowcreatedat();
  r.WorkflowCallType = types::kCallTypeFailureCall;
  r.Header = httpconv::Clone(stored_headers);
  r.Header[httpconv::CanonicalHeaderKey(kHeaderFailureCallbackTimestamp)] = {
      std::to_string(NowMillis())};
  r.Retries = m.maxretries();
  r.CallerIP = caller_ip;

  auto [resp, wf, pub_err] = publisher.publish(ctx, "", "", m.url(), log, std::move(r));
  if (pub_err) return Fail(*pub_err);

  // The run now waits on the new message, and the consumed entry leaves the DLQ; the run's own
  // entry stays.
  proto::MessageFailureCallback in_progress;
  in_progress.set_state(proto::CALLBACK_INPROGRESS);
  in_progress.set_messageid(resp.MessageId);
  if (auto s = dlq.RegisterFailureCallback(ctx, *user, dlq_id, in_progress); !s.ok()) {
    return Fail(InternalServerError(s.error().ToString()));
  }
  if (auto [deleted, del_err] = dlq.DeleteMessage(ctx, *user, fc_dlq_id); del_err) {
    return Fail(*del_err);
  }
  return {WorkflowResponse{m.workflowrunid(), m.workflowcreatedat(), false}, std::nullopt};
}

}  // namespace zolvex::dlq::resume
