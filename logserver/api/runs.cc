// Assembly of the grouped workflow-run view from the raw workflow events of a page, and the
// display redaction of admin views.
#include <cctype>
#include <map>

#include "base/ascii.h"
#include "logserver/api/internal.h"
#include "logserver/util/redact.h"
#include "service/redact/redact.h"
#include "service/util/bytes/size.h"

namespace zolvex::logserver::api {

namespace {

namespace pt = ::zolvex::types;

constexpr char kErrorStepName[] = "Nelvora-Error-Step-Name";
// Kept in lower case because header names are lowered before they are compared with it.
constexpr char kServicePrefix[] = "nelvora-";

// Takes the map by value, so the caller's headers stay whole. erase returns the next iterator,
// which is why the loop advances only when nothing was erased.
pt::HeaderMap WithoutServiceHeaders(pt::HeaderMap h) {
  for (auto it = h.begin(); it != h.end();) {
    if (base::AsciiStrToLower(it->first).starts_with(kServicePrefix)) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
  return h;
}

pt::HeaderMap OnlyServiceHeaders(const pt::HeaderMap& h) {
  pt::HeaderMap out;
  for (const auto& [k, v] : h) {
    if (base::AsciiStrToLower(k).starts_with(kServicePrefix)) out[k] = v;
  }
  return out;
}

// Looks the name up without regard to case and returns its first value. A matching header with an
// empty value list is passed over; with no match the result is empty.
std::string FirstValue(const pt::HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::AsciiStrToLower(k) == base::AsciiStrToLower(name) && !v.empty()) return v.front();
  }
  return "";
}

std::string SizeText(const std::string& s) {
  return ::zolvex::util::bytes::Size(s.size()).String();
}

// An empty text stays empty, so a viewer can still tell "no body" from a body whose size is shown.
void SizeOf(std::string& s) {
  if (!s.empty()) s = SizeText(s);
}

// Meant to run once per step: a second pass would measure the size texts written by the first.
// Response headers are dropped entirely, while request headers keep the service's own entries.
void RedactStep(pt::StepInfo& s) {
  SizeOf(s.Out);
  SizeOf(s.CallBody);
  SizeOf(s.CallResponseBody);
  SizeOf(s.InvokedWorkflowRunBody);
  // The "*" appears only where a URL was set, so the view still shows whether the step had one.
  if (!s.CallUrl.empty()) s.CallUrl = "*";
  if (!s.InvokedWorkflowUrl.empty()) s.InvokedWorkflowUrl = "*";
  s.CallResponseHeaders.clear();
  s.ResponseHeaders.clear();
  s.Headers = OnlyServiceHeaders(s.Headers);
  s.CallHeaders = OnlyServiceHeaders(s.CallHeaders);
  s.InvokedWorkflowRunHeaders = OnlyServiceHeaders(s.InvokedWorkflowRunHeaders);
}

// Bookkeeping for one run during grouping. It holds positions rather than pointers because the
// vectors of runs and steps grow, which would invalidate pointers.
struct RunState {
  size_t index = 0;
  // Taken from the run's RUN_STARTED event; while it is empty, nothing of the run is masked.
  std::vector<std::string> redact;
  std::map<std::string, size_t> steps;       // step message id -> raw step index
  std::map<std::string, uint64_t> greatest;  // step message id -> newest stream id seen
};

}  // namespace

// Works in one pass over the events. Redact fields come from RUN_STARTED and are applied as each
// step or error is stored, so the start has to precede its steps in the input, as it does with the
// oldest event first.
std::vector<pt::WorkflowRun> GroupEventsByWorkflowRunId(
    const std::vector<types::WorkflowEvent>& events) {
  std::vector<pt::WorkflowRun> runs;
  std::map<std::string, RunState> by_key;
  for (const auto& ev : events) {
    const pt::WorkflowEvent& e = ev.WorkflowEvent;
    // Skipped before the run lookup, so a run seen only through REQUESTED events gets no entry.
    if (e.State == "REQUESTED") continue;
    // The creation time is part of the key: the same run id created at 100 and at 200 gives
    // "id-100" and "id-200", two separate runs.
    std::string key = e.WorkflowRunId + "-" + std::to_string(e.WorkflowCreatedAt);
    auto [it, fresh] = by_key.try_emplace(key);
    RunState& st = it->second;
    if (fresh) {
      st.index = runs.size();
      pt::WorkflowRun run;
      run.WorkflowRunId = e.WorkflowRunId;
      run.WorkflowUrl = e.WorkflowUrl;
      runs.push_back(std::move(run));
    }
    // Looked up by index after the push_back above, since growing the vector can move its
    // elements.
    pt::WorkflowRun& run = runs[st.index];
    if (e.State == "RUN_STARTED") {
      run.LabelDeprecated = e.Label;
      run.Labels = e.Labels;
      run.WorkflowRunCallerIp = e.CallerIp;
      run.WorkflowRunCreatedAt = e.WorkflowCreatedAt;
      run.FlowControlKey = e.FlowControlKey;
      // Set only when no state is there yet, so a start never overwrites an end state.
      if (run.WorkflowState.empty()) run.WorkflowState = "RUN_STARTED";
      if (!e.RedactFields.empty()) st.redact = e.RedactFields;
      if (!e.InvokerWorkflowRunId.empty()) {
        run.Invoker = pt::InvokerContext{e.InvokerWorkflowRunId, e.InvokerWorkflowUrl,
                                         e.InvokerWorkflowCreatedAt};
      }
    } else if (e.State == "RUN_FAILED") {
      run.WorkflowState = e.State;
      run.WorkflowRunCompletedAt = e.Time;
      run.DlqId = e.DlqId;
    } else if (e.State == "RUN_SUCCESS") {
      run.WorkflowState = e.State;
      run.WorkflowRunCompletedAt = e.Time;
      run.WorkflowRunResponse = e.WorkflowRunResponse;
    } else if (e.State == "RUN_CANCELED") {
      run.WorkflowState = e.State;
      run.WorkflowRunCompletedAt = e.Time;
    } else if (e.Step && !e.Step->MessageId.empty()) {
      const std::string& mid = e.Step->MessageId;
      auto s = st.steps.find(mid);
      // The first event of a step creates its entry, and later events with the same message id
      // reuse it, adding state, errors or a failure response.
      if (s == st.steps.end()) {
        pt::StepInfo step = *e.Step;
        // The request headers sit on the event, not on its step, and are copied over before
        // masking so that they are masked too.
        step.Headers = e.Headers;
        if (!st.redact.empty()) {
          redact::RedactBody(&step.Out, st.redact);
          redact::RedactBody(&step.CallBody, st.redact);
          redact::RedactBody(&step.CallResponseBody, st.redact);
          redact::RedactHeaders(&step.CallHeaders, st.redact);
          redact::RedactHeaders(&step.CallResponseHeaders, st.redact);
          redact::RedactHeaders(&step.Headers, st.redact);
        }
        // The size before the push_back is the index the new step is about to get.
        s = st.steps.emplace(mid, run.Steps.size()).first;
        run.Steps.push_back(std::move(step));
      }
      pt::StepInfo& step = run.Steps[s->second];
      auto g = st.greatest.find(mid);
      // The greatest stream id decides the state, whatever the order of arrival: with ids 5, 9 and
      // 7 the step keeps the state of 9.
      if (g == st.greatest.end() || ev.StreamId > g->second) {
        step.State = e.State;
        step.NextDeliveryTime = e.NextDeliveryTime;
        st.greatest[mid] = ev.StreamId;
      }
      if (e.State == "ERROR") {
        pt::ErrorResponse er;
        er.Status = e.ResponseStatus;
        er.Error = e.Error;
        er.Body = e.ResponseBody;
        er.Time = e.Time;
        // The service's headers are removed from the shown copy only; the step name is read from
        // the event's own headers, which still hold them.
        er.Headers = WithoutServiceHeaders(e.ResponseHeaders);
        er.StepName = FirstValue(e.ResponseHeaders, kErrorStepName);
        if (!st.redact.empty()) {
          redact::RedactBody(&er.Body, st.redact);
          redact::RedactHeaders(&er.Headers, st.redact);
        }
        step.Errors.push_back(std::move(er));
      }
      // Only a failure step records its delivery response; for other steps DELIVERED changes just
      // the state and next delivery time.
      if (e.State == "DELIVERED" && step.StepType == pt::kStepTypeFailure) {
        step.ResponseBody = e.ResponseBody;
        step.ResponseHeaders = e.ResponseHeaders;
        step.ResponseStatus = e.ResponseStatus;
        if (!st.redact.empty()) {
          redact::RedactBody(&step.ResponseBody, st.redact);
          redact::RedactHeaders(&step.ResponseHeaders, st.redact);
        }
      }
    }
  }
  return runs;
}

void RedactEvent(pt::Event& e) {
  util::MaskDestinations(e);
  SizeOf(e.Body);
  e.Url = "*";
  e.Header.clear();
  // Response details survive from status 300 upward, so a 500 still shows its body and headers
  // while a 200, or an unset status of 0, loses them.
  if (e.ResponseStatus < 300) {
    e.ResponseBody.clear();
    e.ResponseHeaders.clear();
  }
  if (!e.Callback.empty()) e.Callback = "*";
  if (!e.FailureCallback.empty()) e.FailureCallback = "*";
  e.CallbackHeaders.clear();
  e.FailureCallbackHeaders.clear();
}

void RedactWorkflowEvent(pt::WorkflowEvent& e) {
  util::MaskDestinations(e);
  if (e.ResponseStatus < 300) {
    // Unlike RedactEvent, which clears it, a response body below 300 is replaced by its size here.
    SizeOf(e.ResponseBody);
    e.ResponseHeaders.clear();
  }
  e.WorkflowUrl = "*";
  SizeOf(e.WorkflowRunResponse);
  e.Headers = OnlyServiceHeaders(e.Headers);
  if (e.Step) RedactStep(*e.Step);
}

void RedactGroupedWorkflowEvent(pt::GroupWorkflowEventsResponse& r) {
  util::MaskDestinations(r);
  for (auto& run : r.WorkflowRuns) {
    run.WorkflowUrl = "*";
    SizeOf(run.WorkflowRunResponse);
    if (run.Failure) {
      SizeOf(run.Failure->ResponseBody);
      run.Failure->ResponseHeaders.clear();
    }
    for (auto& s : run.Steps) RedactStep(s);
    // Grouped steps are objects of their own that the loop over run.Steps does not reach, so they
    // need the same masking.
    if (run.Grouped) {
      for (auto& g : *run.Grouped) {
        for (auto& s : g.Steps) RedactStep(s);
      }
    }
  }
}

}  // namespace zolvex::logserver::api
