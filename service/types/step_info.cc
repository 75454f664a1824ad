/*
 * Turns the logged entries of a workflow run into grouped steps, and writes run, step and event
 * records as JSON. WorkflowRun::ReduceAndMergeSteps drives the grouping: it picks out the failure
 * call, then ReduceSteps sorts the entries, merges those of one step id through ReduceToSingle and
 * builds sequential and parallel groups, and NextSteps may add a closing group for what follows
 * the last one. Errors found on a step's result move to the step after it. Relabel runs when a
 * group is made, and NextStep depends on the original state it saves.
 */
#include "service/types/step_info.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/ascii.h"
#include "service/proto/event.pb.h"
#include "service/types/callback.h"
#include "service/types/json_read.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::types {

using util::jsonutil::JsonWriter;

namespace {

bool IsSleep(const std::string& step_type) {
  return step_type == kStepTypeSleepFor || step_type == kStepTypeSleepUntil;
}

// These types are stages on the way to a result, so Relabel does not label such an entry a success
// and NextStep builds nothing from it.
bool IsIntermediateCallType(const std::string& call_type) {
  return call_type == kCallTypeToCallback || call_type == kCallTypeFromCallback ||
         call_type == kCallTypeWait || call_type == kCallTypeInvoke;
}

void WriteErrors(JsonWriter& w, const std::vector<ErrorResponse>& errors) {
  if (errors.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : errors) e.WriteJson(w);
  w.EndArray();
}

void Append(std::vector<ErrorResponse>& to, const std::vector<ErrorResponse>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Names are compared without case, and just the first value of a name counts: a list of "" and "x"
// is treated as empty.
bool HasNonEmptyHeader(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, values] : h) {
    if (base::EqualsIgnoreCase(k, name) && !values.empty() && !values[0].empty()) return true;
  }
  return false;
}

}  // namespace

// The StepName of an error is not written; NextStep uses it to name the step that follows.
void ErrorResponse::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("status").Int(Status);
  w.Key("error").String(Error);
  w.Key("body").String(Body);
  w.Key("time").Int(Time);
  w.Key("headers");
  WriteHeaders(w, Headers);
  w.EndObject();
}

bool StepInfo::IsIntermediateStep() const {
  return IsIntermediateCallType(CallType) || (IsSleep(StepType) && originalState == "CREATED");
}

// An entry with no target step that is not intermediate holds a result, so it is labelled a
// success even when State is "ERROR": that state concerns the delivery after the result and is
// left to NextStep. Run this once per step, since a second run would save the label in
// originalState in place of the stored state.
void StepInfo::Relabel() {
  originalState = State;
  bool result = TargetStep == 0 && !IsIntermediateCallType(CallType) &&
                !(IsSleep(StepType) && State == "CREATED");
  if (result) {
    State = kStepSuccess;
  } else if (State == "ERROR" || State == "RETRY") {
    State = kStepRetry;
  } else if (State == "FAILED") {
    State = kStepFailed;
  } else if (State == "CANCELED" || State == "CANCEL_REQUESTED") {
    State = kStepCanceled;
  } else {
    State = kStepProgress;
  }
}

// Builds an entry for the work that follows a result, out of the result's own message. A result
// stored with "ERROR" gives an entry labelled kStepRetry that carries the result's errors, retry
// limit and delay. Relabel has to run first, as the choice rests on originalState.
std::optional<StepInfo> StepInfo::NextStep() {
  if (IsPlanStep() || IsIntermediateCallType(CallType) ||
      (IsSleep(StepType) && originalState == "CREATED")) {
    return std::nullopt;
  }
  // The delivery time belongs to the follow-up, so it moves there and is cleared here; otherwise
  // both entries would show it.
  int64_t next_delivery = NextDeliveryTime;
  NextDeliveryTime = 0;
  std::string state;
  if (originalState == "ERROR" || originalState == "RETRY") {
    state = kStepRetry;
  } else if (originalState == "ACTIVE" || originalState == "CREATED") {
    state = kStepProgress;
  } else if (originalState == "FAILED") {
    state = kStepFailed;
  } else if (originalState == "CANCELED" || originalState == "CANCEL_REQUESTED") {
    state = kStepCanceled;
  } else {
    return std::nullopt;
  }
  StepInfo next;
  next.MessageId = MessageId;
  next.Errors = resultStepErrors;
  next.MaxRetries = resultStepMaxRetries;
  next.RetryDelay = resultStepRetryDelayExpr;
  next.NextDeliveryTime = next_delivery;
  if (!resultStepErrors.empty()) next.StepName = resultStepErrors.back().StepName;
  next.State = state;
  return next;
}

// messageId and retries are written even when empty or zero; waitTimeout appears only when true.
void StepInfo::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  if (StepId != 0) w.Key("stepId").Int(StepId);
  if (!StepName.empty()) w.Key("stepName").String(StepName);
  if (!StepType.empty()) w.Key("stepType").String(StepType);
  if (!CallType.empty()) w.Key("callType").String(CallType);
  w.Key("messageId").String(MessageId);
  if (!Headers.empty()) WriteHeaders(w.Key("headers"), Headers);
  if (TargetStep != 0) w.Key("targetStep").Int(TargetStep);
  if (!Out.empty()) w.Key("out").String(Out);
  if (Concurrent != 0) w.Key("concurrent").Int(Concurrent);
  if (!State.empty()) w.Key("state").String(State);
  if (CreatedAt != 0) w.Key("createdAt").Int(CreatedAt);
  if (!CallerIp.empty()) w.Key("callerIp").String(CallerIp);
  if (SleepUntil != 0) w.Key("sleepUntil").Int(SleepUntil);
  if (SleepFor != 0) w.Key("sleepFor").Int(SleepFor);
  if (!CallUrl.empty()) w.Key("callUrl").String(CallUrl);
  if (!CallMethod.empty()) w.Key("callMethod").String(CallMethod);
  if (!CallBody.empty()) w.Key("callBody").String(CallBody);
  if (!CallHeaders.empty()) WriteHeaders(w.Key("callHeaders"), CallHeaders);
  if (CallResponseStatus != 0) w.Key("callResponseStatus").Int(CallResponseStatus);
  if (!CallResponseBody.empty()) w.Key("callResponseBody").String(CallResponseBody);
  if (!CallResponseHeaders.empty()) WriteHeaders(w.Key("callResponseHeaders"), CallResponseHeaders);
  if (!WaitEventId.empty()) w.Key("waitEventId").String(WaitEventId);
  if (!WaitTimeoutDuration.empty()) w.Key("waitTimeoutDuration").String(WaitTimeoutDuration);
  if (WaitTimeoutDeadline != 0) w.Key("waitTimeoutDeadline").Int(WaitTimeoutDeadline);
  if (WaitTimeout) w.Key("waitTimeout").Bool(true);
  if (!InvokedWorkflowRunId.empty()) w.Key("invokedWorkflowRunId").String(InvokedWorkflowRunId);
  if (!InvokedWorkflowUrl.empty()) w.Key("invokedWorkflowUrl").String(InvokedWorkflowUrl);
  if (InvokedWorkflowCreatedAt != 0) {
    w.Key("invokedWorkflowCreatedAt").Int(InvokedWorkflowCreatedAt);
  }
  if (!InvokedWorkflowRunBody.empty()) {
    w.Key("invokedWorkflowRunBody").String(InvokedWorkflowRunBody);
  }
  if (!InvokedWorkflowRunHeaders.empty()) {
    WriteHeaders(w.Key("invokedWorkflowRunHeaders"), InvokedWorkflowRunHeaders);
  }
  if (IsRepeated) w.Key("isRepeated").Bool(true);
  if (!Errors.empty()) WriteErrors(w.Key("errors"), Errors);
  w.Key("retries").Int(MaxRetries);
  if (!RetryDelay.empty()) w.Key("retryDelay").String(RetryDelay);
  if (NextDeliveryTime != 0) w.Key("nextDeliveryTime").Int(NextDeliveryTime);
  if (!ResponseBody.empty()) w.Key("responseBody").String(ResponseBody);
  if (!ResponseHeaders.empty()) WriteHeaders(w.Key("responseHeaders"), ResponseHeaders);
  if (ResponseStatus != 0) w.Key("responseStatus").Int(ResponseStatus);
  w.EndObject();
}

// State, Headers, Errors, CallerIp, NextDeliveryTime and the response fields are not filled from
// `p` and keep their defaults, so a caller has to set those it needs. The three header maps pass
// through FromProtoHeaders to get canonical names.
StepInfo FromProtoStepInfo(const proto::StepInfo& p) {
  StepInfo s;
  s.StepId = p.stepid();
  s.StepName = p.stepname();
  s.StepType = p.steptype();
  s.CallType = p.calltype();
  s.MessageId = p.messageid();
  s.TargetStep = p.targetstep();
  s.Concurrent = p.concurrent();
  s.CreatedAt = p.stepcreatedat();
  s.SleepUntil = p.sleepuntil();
  s.SleepFor = p.sleepfor();
  s.CallUrl = p.callurl();
  s.CallMethod = p.callmethod();
  s.CallBody = p.callbody();
  s.CallHeaders = FromProtoHeaders(p.callheaders());
  s.CallResponseStatus = p.callresponsestatus();
  s.CallResponseBody = p.callresponsebody();
  s.CallResponseHeaders = FromProtoHeaders(p.callresponseheaders());
  s.WaitEventId = p.waiteventid();
  s.WaitTimeoutDuration = p.waittimeoutduration();
  s.WaitTimeoutDeadline = p.waittimeoutdeadline();
  s.WaitTimeout = p.waittimeout();
  s.InvokedWorkflowRunId = p.invokedworkflowrunid();
  s.InvokedWorkflowUrl = p.invokedworkflowurl();
  s.InvokedWorkflowCreatedAt = p.invokedworkflowcreatedat();
  s.InvokedWorkflowRunBody = p.invokedworkflowbody();
  s.InvokedWorkflowRunHeaders = FromProtoHeaders(p.invokedworkflowheaders());
  s.IsRepeated = p.isrepeated();
  s.MaxRetries = p.maxretries();
  s.RetryDelay = p.retrydelayexpr();
  s.Out = p.out();
  return s;
}

// ---- groups ----

GroupedSteps NewGroupedStep(bool parallel, std::vector<StepInfo> steps) {
  // Labels are set after merging, because ReduceToSingle copies the stored State from one entry to
  // another.
  for (auto& s : steps) s.Relabel();
  return GroupedSteps{std::move(steps), parallel ? kGroupParallel : kGroupSequential};
}

std::optional<GroupedSteps> GroupedSteps::NextSteps() {
  if (Steps.empty()) return std::nullopt;
  std::vector<StepInfo> next;
  if (Type == kGroupParallel) {
    // A parallel group has a follow-up only when each member passes IsResultStep; one open member
    // is enough to give none.
    for (const auto& s : Steps) {
      if (!s.IsResultStep()) return std::nullopt;
    }
    for (const auto& s : Steps) {
      // NextStep clears NextDeliveryTime, and the copy keeps the group's own steps unchanged; the
      // branch below calls it on the stored step itself.
      StepInfo copy = s;
      if (auto n = copy.NextStep()) next.push_back(std::move(*n));
    }
  } else if (auto n = Steps.front().NextStep()) {
    next.push_back(std::move(*n));
  }
  if (next.empty()) return std::nullopt;
  return GroupedSteps{std::move(next), kGroupNext};
}

void GroupedSteps::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("steps");
  if (Steps.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : Steps) s.WriteJson(w);
    w.EndArray();
  }
  w.Key("type").String(Type);
  w.EndObject();
}

void FailureFunction::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("messageId").String(MessageId);
  w.Key("url").String(Url);
  w.Key("state").String(State);
  WriteHeaders(w.Key("failHeaders"), FailHeaders);
  w.Key("failStatus").Int(FailStatus);
  w.Key("failResponse").String(FailResponse);
  w.Key("dlqId").String(DlqId);
  if (!ResponseBody.empty()) w.Key("responseBody").String(ResponseBody);
  if (!ResponseHeaders.empty()) WriteHeaders(w.Key("responseHeaders"), ResponseHeaders);
  if (ResponseStatus != 0) w.Key("responseStatus").Int(ResponseStatus);
  WriteErrors(w.Key("errors"), Errors);
  w.Key("maxRetries").Int(MaxRetries);
  if (NextDeliveryTime != 0) w.Key("nextDeliveryTime").Int(NextDeliveryTime);
  w.EndObject();
}

void WorkflowRun::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("workflowRunId").String(WorkflowRunId);
  w.Key("workflowUrl").String(WorkflowUrl);
  w.Key("workflowState").String(WorkflowState);
  w.Key("workflowRunCreatedAt").Int(WorkflowRunCreatedAt);
  if (WorkflowRunCompletedAt != 0) w.Key("workflowRunCompletedAt").Int(WorkflowRunCompletedAt);
  if (!WorkflowRunCallerIp.empty()) w.Key("workflowRunCallerIp").String(WorkflowRunCallerIp);
  if (!Steps.empty()) {
    w.Key("rawSteps").BeginArray();
    for (const auto& s : Steps) s.WriteJson(w);
    w.EndArray();
  }
  w.Key("steps");
  // Unset groups are written as null and an empty list as []; ReduceAndMergeSteps can produce
  // either.
  if (!Grouped) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& g : *Grouped) g.WriteJson(w);
    w.EndArray();
  }
  if (!WorkflowRunResponse.empty()) w.Key("workflowRunResponse").String(WorkflowRunResponse);
  if (Invoker) Invoker->WriteJson(w.Key("invoker"));
  if (Failure) Failure->WriteJson(w.Key("failureFunction"));
  if (!DlqId.empty()) w.Key("dlqId").String(DlqId);
  if (!LabelDeprecated.empty()) w.Key("label").String(LabelDeprecated);
  if (!Labels.empty()) WriteStrings(w.Key("labels"), Labels);
  if (!FlowControlKey.empty()) w.Key("flowControlKey").String(FlowControlKey);
  w.EndObject();
}

void WorkflowEvent::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("time").Int(Time);
  w.Key("state").String(State);
  w.Key("workflowRunId").String(WorkflowRunId);
  w.Key("workflowUrl").String(WorkflowUrl);
  if (WorkflowCreatedAt != 0) w.Key("workflowCreatedAt").Int(WorkflowCreatedAt);
  if (Step) Step->WriteJson(w.Key("stepInfo"));
  if (NextDeliveryTime != 0) w.Key("nextDeliveryTime").Int(NextDeliveryTime);
  if (!Error.empty()) w.Key("error").String(Error);
  if (ResponseStatus != 0) w.Key("responseStatus").Int(ResponseStatus);
  if (!ResponseBody.empty()) w.Key("responseBody").String(ResponseBody);
  if (!ResponseHeaders.empty()) WriteHeaders(w.Key("responseHeaders"), ResponseHeaders);
  if (!Headers.empty()) WriteHeaders(w.Key("headers"), Headers);
  if (!InvokerWorkflowRunId.empty()) w.Key("invokerWorkflowRunId").String(InvokerWorkflowRunId);
  if (!InvokerWorkflowUrl.empty()) w.Key("invokerWorkflowUrl").String(InvokerWorkflowUrl);
  if (InvokerWorkflowCreatedAt != 0) {
    w.Key("invokerWorkflowCreatedAt").Int(InvokerWorkflowCreatedAt);
  }
  if (!WorkflowRunResponse.empty()) w.Key("workflowRunResponse").String(WorkflowRunResponse);
  if (!DlqId.empty()) w.Key("dlqId").String(DlqId);
  if (!Label.empty()) w.Key("label").String(Label);
  if (!Labels.empty()) WriteStrings(w.Key("labels"), Labels);
  if (!CallerIp.empty()) w.Key("callerIp").String(CallerIp);
  if (!FlowControlKey.empty()) w.Key("flowControlKey").String(FlowControlKey);
  if (!RedactFields.empty()) WriteStrings(w.Key("redactFields"), RedactFields);
  if (!Host.empty()) w.Key("host").String(Host);
  if (!Path.empty()) w.Key("path").String(Path);
  if (Duration != 0) w.Key("duration").Int(Duration);
  w.EndObject();
}

void ListWorkflowEventsResponse::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  // Written even when empty, unlike the cursor of the message event lists.
  w.Key("cursor").String(Cursor);
  w.Key("events");
  w.BeginArray();  // [] when empty, never null
  for (const auto& e : Events) e.WriteJson(w);
  w.EndArray();
  w.EndObject();
}

void GroupWorkflowEventsResponse::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("cursor").String(Cursor);
  w.Key("runs");
  w.BeginArray();  // [] when empty, never null
  for (const auto& r : WorkflowRuns) r.WriteJson(w);
  w.EndArray();
  w.EndObject();
}

// ---- grouping ----

void Sort(StepList& steps) {
  // The sum brings a plan entry next to the entries of the step it targets: StepId 0 with
  // TargetStep 3 and StepId 3 with TargetStep 0 both give 3, and the lower StepId then comes
  // first. ReduceToSingle relies on this to find the plan entry at the front.
  std::sort(steps.begin(), steps.end(), [](const StepInfo& a, const StepInfo& b) {
    int64_t sa = a.StepId + a.TargetStep;
    int64_t sb = b.StepId + b.TargetStep;
    if (sa != sb) return sa < sb;
    if (a.StepId != b.StepId) return a.StepId < b.StepId;
    if (a.TargetStep != b.TargetStep) return a.TargetStep < b.TargetStep;
    bool a_step = a.CallType == kCallTypeStep;
    bool b_step = b.CallType == kCallTypeStep;
    // An entry of type kCallTypeStep goes last, where ReduceToSingle looks for a result. Two such
    // entries compare false both ways, as std::sort requires.
    return !a_step && b_step;
  });
}

std::optional<StepInfo> Find(const StepList& steps,
                             const std::function<bool(const StepInfo&)>& cond) {
  for (const auto& s : steps) {
    if (cond(s)) return s;
  }
  return std::nullopt;
}

std::optional<StepInfo> FindLast(const StepList& steps,
                                 const std::function<bool(const StepInfo&)>& cond) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (cond(*it)) return *it;
  }
  return std::nullopt;
}

// The list must not be empty and must be in the order Sort gives. One entry becomes the anchor and
// keeps the step's own details, such as its name and creation time, while a kCallTypeStep entry,
// if there is one, supplies the message id, state, output and headers.
StepInfo ReduceToSingle(StepList steps) {
  std::vector<ErrorResponse> plan_errors;
  if (steps.front().IsPlanStep()) {
    // Errors of the plan entry are kept apart from those of the step and end up in planStepErrors
    // whichever return is taken.
    plan_errors = std::move(steps.front().Errors);
    steps.front().Errors.clear();
    if (steps.size() == 1) {
      steps.front().planStepErrors = plan_errors;
      return steps.front();
    }
    steps.erase(steps.begin());
  }
  // Taken after the erase, which would invalidate a reference into the vector.
  StepInfo& last = steps.back();
  if (!IsIntermediateCallType(last.CallType) &&
      !(IsSleep(last.StepType) && last.originalState == "CREATED") && last.TargetStep == 0) {
    // Errors on a result belong to the delivery that follows it, not to the step. They leave
    // Errors here so that ReduceSteps can hand them to the next group.
    last.resultStepErrors = std::move(last.Errors);
    last.Errors.clear();
    last.resultStepMaxRetries = last.MaxRetries;
    last.resultStepRetryDelayExpr = last.RetryDelay;
  }
  if (steps.size() == 1) {
    steps.front().planStepErrors = plan_errors;
    return steps.front();
  }
  auto first_of = [&](const char* call_type) -> StepInfo* {
    for (auto& s : steps) {
      if (s.CallType == call_type) return &s;
    }
    return nullptr;
  };
  const StepInfo* step = first_of(kCallTypeStep);
  // Call this only when `step` is set, since it is dereferenced. CallType is taken too: an anchor
  // left with an intermediate type would not be labelled a success by Relabel although its result
  // is there.
  auto take_result = [&](StepInfo& anchor, bool wait_timeout) {
    anchor.MessageId = step->MessageId;
    anchor.State = step->State;
    anchor.Out = step->Out;
    anchor.Headers = step->Headers;
    if (wait_timeout) anchor.WaitTimeout = step->WaitTimeout;
    anchor.CallType = step->CallType;
    anchor.resultStepErrors = step->resultStepErrors;
    anchor.resultStepMaxRetries = step->resultStepMaxRetries;
    anchor.resultStepRetryDelayExpr = step->resultStepRetryDelayExpr;
  };
  StepInfo anchor;
  if (StepInfo* wait = first_of(kCallTypeWait)) {
    anchor = *wait;
    if (step != nullptr) take_result(anchor, true);
  } else if (StepInfo* invoke = first_of(kCallTypeInvoke)) {
    anchor = *invoke;
    if (step != nullptr) take_result(anchor, false);
  } else if (StepInfo* from = first_of(kCallTypeFromCallback)) {
    anchor = *from;
    // The to-callback entry opens the call, so its CreatedAt is used as the start of the step.
    if (const StepInfo* to = first_of(kCallTypeToCallback)) anchor.CreatedAt = to->CreatedAt;
    if (step != nullptr) take_result(anchor, false);
  } else if (StepInfo* to = first_of(kCallTypeToCallback)) {
    anchor = *to;
    if (step != nullptr) {
      // With no from-callback entry the response is read from the result's output. If that does
      // not parse, the response fields stay as the anchor had them and the result is still taken.
      if (auto v = ParseJson(step->Out); v.ok()) {
        if (auto cr = CallResponse::FromJson(*v); cr.ok()) {
          anchor.CallResponseStatus = cr->Status;
          anchor.CallResponseBody = cr->Body;
          anchor.CallResponseHeaders = cr->Header;
        }
      }
      take_result(anchor, false);
    }
  } else {
    anchor = steps.back();
    logging::Default().Debug().Msgf(
        "unclassified step detected: stepType={}, callType={}, messageId={}", anchor.StepType,
        anchor.CallType, anchor.MessageId);
  }
  anchor.planStepErrors = plan_errors;
  return anchor;
}

// The caller's list is sorted in place. Example: steps 1 and 2 both have Concurrent 1, and the
// result of step 1 has two errors. These go to `pending`, become `carried` once the group of step
// 1 is pushed, and are then appended to the Errors of step 2.
std::vector<GroupedSteps> ReduceSteps(StepList& steps) {
  Sort(steps);
  std::map<int64_t, StepList> by_key;
  for (const auto& s : steps) {
    // The failure call is reported through Failure, not as a step. A key with no other entries is
    // therefore missing from `merged` and is skipped in the loop below.
    if (s.CallType == kCallTypeFailureCall) continue;
    by_key[s.GetStepId()].push_back(s);
  }
  std::map<int64_t, StepInfo> merged;
  for (auto& [key, list] : by_key) merged.emplace(key, ReduceToSingle(std::move(list)));

  std::vector<GroupedSteps> groups;
  std::vector<ErrorResponse> pending;
  std::vector<ErrorResponse> carried;
  std::vector<StepInfo> batch;
  std::set<int64_t> emitted;
  for (const auto& raw : steps) {
    int64_t key = raw.GetStepId();
    if (emitted.count(key) != 0) continue;
    auto it = merged.find(key);
    if (it == merged.end()) continue;
    StepInfo m = it->second;
    Append(pending, m.resultStepErrors);
    if (m.Concurrent == 1) {
      Append(m.Errors, carried);
      groups.push_back(NewGroupedStep(false, {std::move(m)}));
      // The group is closed, so its errors move on to the next one. The clear brings the
      // moved-from vector back to a known empty state.
      carried = std::move(pending);
      pending.clear();
      batch.clear();
    } else {
      // Plan errors come first, then the errors carried over from the group before, which each
      // member of the batch gets in full.
      std::vector<ErrorResponse> errors = m.planStepErrors;
      Append(errors, carried);
      m.Errors = std::move(errors);
      batch.push_back(std::move(m));
      // The batch closes when it holds as many steps as the entry's Concurrent says: with 3, the
      // third distinct step id completes it.
      if (static_cast<int64_t>(batch.size()) == raw.Concurrent) {
        groups.push_back(NewGroupedStep(true, std::move(batch)));
        carried = std::move(pending);
        pending.clear();
        batch.clear();
      }
    }
    emitted.insert(key);
  }
  return groups;
}

// Uses up Steps, so call it once: a second call would find no entries and replace the groups with
// an empty list. A run without entries gets that empty list too, while a run whose entries form no
// group has Grouped unset.
void WorkflowRun::ReduceAndMergeSteps() {
  if (Steps.empty()) {
    Grouped = std::vector<GroupedSteps>{};
    return;
  }
  // Has to come before ReduceSteps, which sorts Steps and could change which failure entry is
  // last. The match is a copy, so it stays valid after that.
  auto failure = FindLast(Steps, [](const StepInfo& s) { return s.IsFailureStep(); });
  if (failure &&
      !HasNonEmptyHeader(failure->ResponseHeaders, "Nelvora-Workflow-Failure-Callback-NotFound")) {
    // The output of the failure call is read as a callback message. The Fail members, the url and
    // the DLQ id come from that message, while the state, errors and Response members come from
    // the failure call itself. If the text does not parse, Failure is left as it was.
    if (auto v = ParseJson(failure->Out); v.ok()) {
      if (auto cb = CallbackMessage::FromJson(*v); cb.ok()) {
        FailureFunction f;
        f.MessageId = failure->MessageId;
        f.Url = cb->FailureCallback;
        f.State = MessageStateToCallbackState(failure->State);
        f.FailHeaders = cb->Header;
        f.FailStatus = cb->Status;
        f.FailResponse = cb->Body;
        f.DlqId = cb->DlqId;
        f.ResponseBody = failure->ResponseBody;
        f.ResponseHeaders = failure->ResponseHeaders;
        f.ResponseStatus = failure->ResponseStatus;
        f.Errors = failure->Errors;
        f.MaxRetries = failure->MaxRetries;
        f.NextDeliveryTime = failure->NextDeliveryTime;
        Failure = std::move(f);
      }
    }
  }
  std::vector<GroupedSteps> groups = ReduceSteps(Steps);
  // A successful run has nothing after its last group; in any other state the last group may still
  // have a follow-up to show.
  if (!groups.empty() && WorkflowState != "RUN_SUCCESS") {
    if (auto next = groups.back().NextSteps()) groups.push_back(std::move(*next));
  }
  if (groups.empty()) {
    Grouped.reset();
  } else {
    Grouped = std::move(groups);
  }
  Steps.clear();
}

}  // namespace zolvex::types
