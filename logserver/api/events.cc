// The log query routes: message-event lists, groups and counts, workflow-event lists and
// counts, and the grouped workflow-run view.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "logserver/api/internal.h"
#include "logserver/util/util.h"
#include "service/redact/redact.h"
#include "service/util/base64/base64.h"
#include "service/util/bytes/size.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::logserver::api {

namespace {

using zolvex::types::ToJson;
namespace pt = ::zolvex::types;

constexpr char kParseFailed[] = "failed to parse query parameters: ";
constexpr char kValidateFailed[] = "failed to validate query parameters: ";
constexpr char kInvalidGroupBy[] = "invalid groupBy parameter";
constexpr char kMaxMessages[] = "max 100 messages can be retrieved at a time";
constexpr char kMaxRuns[] = "max 100 workflow runs can be retrieved at a time";
constexpr char kOnlyGroupedBy[] = "only  groupedBy messageId count is supported at the moment";
constexpr char kOnlyInProgress[] = "only 'in_progress' is supported at the moment";
constexpr char kForceRedact[] = "Nelvora-Force-Redact";
constexpr char kRunMissingTs[] = "workflowCreatedAt timestamp is missing, the format must be ID@TS";
// Both the default and the cap of a listing: no count, or one of 1000 and above, gives 1000.
constexpr int64_t kMaxList = 1000;
// The same for the grouped routes, but a request that names its messages or runs uses their number
// instead, which may be larger.
constexpr int64_t kMaxGroup = 10;
// Checked by the grouped routes, where the number of named IDs becomes the count handed to the
// store.
constexpr size_t kMaxIds = 100;

// The record name is put before the field: "EventsRequest" gives "Key: 'EventsRequest.UserId'
// Error:...".
std::string RequiredText(const char* record) {
  return std::string("Key: '") + record +
         ".UserId' Error:Field validation for 'UserId' failed on the 'required' tag";
}

// The binder keeps pointers into r, so r must neither move nor die before Bind has run. A new
// filter needs a line here and one in FilterFromEvents, or it is accepted without effect.
void BindEvents(QueryBinder& b, EventsRequest& r) {
  b.Text("userId", &r.UserId);
  b.Text("cursor", &r.Cursor);
  b.Text("messageId", &r.MessageId);
  b.List("messageIds", &r.MessageIds);
  b.Text("state", &r.State);
  b.List("url", &r.Url);
  b.List("topicName", &r.TopicName);
  b.List("scheduleId", &r.ScheduleId);
  b.List("queueName", &r.QueueName);
  b.Int("fromDate", &r.FromDate);
  b.Int("toDate", &r.ToDate);
  b.List("flowControlKey", &r.FlowControlKey);
  b.List("label", &r.Label);
  b.List("callerIp", &r.CallerIp);
  b.List("host", &r.Host);
  b.List("path", &r.Path);
  b.Int("count", &r.Count);
  b.Int("trimBody", &r.TrimBody);
}

// The same pointer rule as in BindEvents holds. Entries of workflowRuns stay plain text here;
// FilterFromWorkflowRequest splits and checks them.
void BindWorkflow(QueryBinder& b, WorkflowEventsRequest& r) {
  b.Text("userId", &r.UserId);
  b.Text("cursor", &r.Cursor);
  b.Text("workflowRunId", &r.WorkflowRunId);
  b.Int("workflowCreatedAt", &r.WorkflowCreatedAt);
  b.List("workflowUrl", &r.WorkflowUrl);
  b.List("workflowUrlPrefix", &r.WorkflowUrlPrefix);
  b.Text("messageId", &r.MessageId);
  b.Text("state", &r.State);
  b.Int("fromDate", &r.FromDate);
  b.Int("toDate", &r.ToDate);
  b.List("label", &r.Label);
  b.List("callerIp", &r.CallerIp);
  b.List("flowControlKey", &r.FlowControlKey);
  b.List("host", &r.Host);
  b.List("path", &r.Path);
  b.Int("count", &r.Count);
  b.Int("trimBody", &r.TrimBody);
  b.Flag("rawSteps", &r.RawSteps);
  b.List("workflowRuns", &r.WorkflowRuns);
}

// The bound and validated request, or the answer already written.
std::optional<EventsRequest> ParseEvents(server::Ctx& c, base::Status* answered) {
  // On nullopt the caller must return *answered at once, since an answer has been sent by then.
  EventsRequest r;
  QueryBinder b;
  BindEvents(b, r);
  if (auto st = b.Bind(c); !st.ok()) {
    *answered = WriteError(c, 400, kParseFailed + st.error().ToString());
    return std::nullopt;
  }
  // A missing userId and an empty one look the same here, and both are refused, because the store
  // is queried for exactly one user.
  if (r.UserId.empty()) {
    *answered = WriteError(c, 400, kValidateFailed + RequiredText("EventsRequest"));
    return std::nullopt;
  }
  return r;
}

// Works like ParseEvents, with the same contract for nullopt and *answered. The form of
// workflowRuns is not checked yet, so a caller can still meet a 400 when it builds the filter.
std::optional<WorkflowEventsRequest> ParseWorkflow(server::Ctx& c, base::Status* answered) {
  WorkflowEventsRequest r;
  QueryBinder b;
  BindWorkflow(b, r);
  if (auto st = b.Bind(c); !st.ok()) {
    *answered = WriteError(c, 400, kParseFailed + st.error().ToString());
    return std::nullopt;
  }
  if (r.UserId.empty()) {
    *answered = WriteError(c, 400, kValidateFailed + RequiredText("WorkflowEventsRequest"));
    return std::nullopt;
  }
  return r;
}

types::Filter FilterFromEvents(const EventsRequest& r) {
  types::Filter f;
  // Named messages replace the other filters: with messageIds present, state, dates and the rest
  // of the request are ignored.
  if (!r.MessageIds.empty()) {
    f.MessageIds = r.MessageIds;
    return f;
  }
  f.MessageId = r.MessageId;
  f.State = r.State;
  f.Url = r.Url;
  f.TopicName = r.TopicName;
  f.ScheduleId = r.ScheduleId;
  f.QueueName = r.QueueName;
  f.FromDate = r.FromDate;
  f.ToDate = r.ToDate;
  f.FlowControlKey = r.FlowControlKey;
  f.Label = r.Label;
  f.CallerIp = r.CallerIp;
  f.Host = r.Host;
  f.Path = r.Path;
  return f;
}

// Counts bytes. A negative limit means no limit, 0 empties the string, and a limit beyond the size
// changes nothing: "hello" becomes "he" with 2 and stays whole with 9.
void Trim(std::string& s, int64_t limit) {
  if (limit == 0) {
    s.clear();
  } else if (limit > 0 && static_cast<uint64_t>(limit) < s.size()) {
    s.resize(static_cast<size_t>(limit));
  }
}

// Redacts by the event's own redact fields, trims the bodies and turns the body into Base64.
void ShapeEvent(pt::Event& e, std::optional<int64_t> trim) {
  // Redaction comes before trimming, so it sees the whole body whatever trimBody says.
  if (!e.RedactFields.empty()) {
    redact::RedactBody(&e.Body, e.RedactFields);
    redact::RedactResponseBody(&e.ResponseBody, e.RedactFields);
    redact::RedactHeaders(&e.Header, e.RedactFields);
  }
  // Without trimBody the limit is -1, which Trim takes as "keep everything"; an explicit 0 drops
  // the bodies.
  int64_t limit = trim.value_or(-1);
  Trim(e.Body, limit);
  // Encoded after the cut, so the limit applies to the raw bytes: with limit 3, "abcdef" is cut to
  // "abc" and sent as 4 Base64 characters. The response body is not encoded.
  e.Body = ::zolvex::util::base64::Encode(e.Body);
  Trim(e.ResponseBody, limit);
}

// Only the presence of the header counts; its value is not read.
bool ForceRedact(const server::Ctx& c) {
  for (const auto& [k, v] : c.Headers()) {
    // sizeof includes the closing null byte, hence the - 1. Comparing lengths first also keeps
    // std::equal from reading past the end of kForceRedact.
    if (k.size() == sizeof(kForceRedact) - 1 &&
        std::equal(k.begin(), k.end(), kForceRedact,
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

// --- message events ---

base::Status ListEvents(server::Ctx& c, Server::Routes& routes, bool admin) {
  base::Status answered = base::Ok();
  auto req = ParseEvents(c, &answered);
  if (!req) return answered;
  manager::Manager* m = routes.manager();
  m->TryWakeupZolvexWorker(req->UserId);
  int64_t count = req->Count && *req->Count < kMaxList ? *req->Count : kMaxList;
  auto cursor = util::DecodeStreamId(req->Cursor);
  if (!cursor.ok()) return WriteError(c, 404, "cursor '" + req->Cursor + "' is not valid");
  types::LogRequest lr{req->UserId, *cursor, count, FilterFromEvents(*req)};
  auto events = m->Store()->SelectEvents(lr);
  if (!events.ok())
    return WriteError(c, 500, "failed to list events: " + events.error().ToString());
  pt::ListEventsResponse resp;
  int64_t total = 0;
  bool cut = false;
  uint64_t last_id = 0;
  for (auto& ev : *events) {
    ShapeEvent(ev.Event, req->TrimBody);
    // Adds the sizes as they are sent: after trimming, and for the body after Base64, which makes
    // it about a third larger. Headers and other fields are not counted.
    total += static_cast<int64_t>(ev.Event.Body.size() + ev.Event.ResponseBody.size());
    last_id = ev.StreamId;
    resp.Events.push_back(std::move(ev.Event));
    // Tested after the event has been added, so a page holds at least one event even if that one
    // alone exceeds the budget. A page can therefore end somewhat above kPageBudget.
    if (total >= kPageBudget) {
      cut = true;
      break;
    }
  }
  // A page cut by the byte budget continues after its last listed event, also when the store
  // returned fewer events than asked (the rest of that short page is still to come).
  if (cut || static_cast<int64_t>(events->size()) >= count) {
    resp.Cursor = util::EncodeStreamId(last_id);
  }
  // Display redaction runs last, after the sizes were summed, so pages end at the same event with
  // and without it.
  if (admin || ForceRedact(c)) {
    for (auto& e : resp.Events) RedactEvent(e);
  }
  return PrettyJson(c, ToJson(resp));
}

base::Status GroupEvents(server::Ctx& c, Server::Routes& routes, bool admin) {
  base::Status answered = base::Ok();
  auto req = ParseEvents(c, &answered);
  if (!req) return answered;
  manager::Manager* m = routes.manager();
  m->TryWakeupZolvexWorker(req->UserId);
  int64_t count = req->Count && *req->Count < kMaxGroup ? *req->Count : kMaxGroup;
  if (req->MessageIds.size() > kMaxIds) return WriteError(c, 400, kMaxMessages);
  // Replaces the cap of 10, so that each of up to 100 named messages can have its group in one
  // answer.
  if (!req->MessageIds.empty()) count = static_cast<int64_t>(req->MessageIds.size());
  auto cursor = util::DecodeStreamId(req->Cursor);
  if (!cursor.ok()) return WriteError(c, 404, "cursor '" + req->Cursor + "' is not valid");
  types::LogRequest lr{req->UserId, *cursor, count, FilterFromEvents(*req)};
  auto grouped = m->Store()->GroupEvents(lr);
  if (!grouped.ok()) {
    return WriteError(c, 500, "failed to group events: " + grouped.error().ToString());
  }
  std::vector<pt::GroupedEvents> groups;
  // Maps a message ID to its position in groups. Positions are used because push_back may move the
  // elements; they hold only until groups is sorted below.
  std::map<std::string, size_t> index;
  for (auto& ev : grouped->first) {
    // Skipped before a group is created, so a message with only REQUESTED events does not appear
    // at all, and no group is ever empty.
    if (ev.Event.State == "REQUESTED") continue;
    ShapeEvent(ev.Event, req->TrimBody);
    auto [it, fresh] = index.emplace(ev.Event.MessageId, groups.size());
    if (fresh) groups.push_back(pt::GroupedEvents{ev.Event.MessageId, "", {}});
    auto& g = groups[it->second];
    // The last non-empty DlqId in store order wins; events without one do not clear it.
    if (!ev.Event.DlqId.empty()) g.DlqId = ev.Event.DlqId;
    g.Events.push_back(std::move(ev.Event));
  }
  for (auto& g : groups) {
    // Must precede the sort of the groups, which takes the first event of each as its oldest.
    // Events with equal times keep the store's order.
    std::stable_sort(g.Events.begin(), g.Events.end(),
                     [](const pt::Event& a, const pt::Event& b) { return a.Time < b.Time; });
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const pt::GroupedEvents& a, const pt::GroupedEvents& b) {
                     // Newest group first, judged by its oldest event: A with times 5 and 9 comes
                     // after B with 7, because 7 > 5. front() relies on groups having at least one
                     // event.
                     return a.Events.front().Time > b.Events.front().Time;
                   });
  if (admin || ForceRedact(c)) {
    for (auto& g : groups) {
      for (auto& e : g.Events) RedactEvent(e);
    }
  }
  pt::GroupEventsResponse resp;
  // The cursor comes from the store, not from the listed events, because skipped events and the
  // new order make the last listed one no measure of how far the store has read.
  resp.Cursor = util::EncodeStreamId(grouped->second);
  resp.Messages = std::move(groups);
  return PrettyJson(c, ToJson(resp));
}

base::Status CountEvents(server::Ctx& c, Server::Routes& routes) {
  base::Status answered = base::Ok();
  auto req = ParseEvents(c, &answered);
  if (!req) return answered;
  // Read directly from the query, as groupBy is not among the bound fields and Bind ignores names
  // it does not know.
  if (c.Query("groupBy").value_or("") != "messageId") return WriteError(c, 400, kOnlyGroupedBy);
  if (req->State != "IN_PROGRESS") return WriteError(c, 400, kOnlyInProgress);
  manager::Manager* m = routes.manager();
  m->TryWakeupZolvexWorker(req->UserId);
  // A count covers everything that matches, so it starts from stream ID 0 with no practical limit;
  // the request's cursor and count are not used.
  types::LogRequest lr{req->UserId, 0, std::numeric_limits<int64_t>::max(), FilterFromEvents(*req)};
  auto n = m->Store()->CountInProgressMessages(lr);
  if (!n.ok()) return WriteError(c, 500, "failed to count events: " + n.error().ToString());
  return PrettyJson(c, "{\"Count\":" + std::to_string(*n) + "}");
}

// --- workflow events ---

void ShapeWorkflowEvent(pt::WorkflowEvent& e, std::optional<int64_t> trim, int64_t& total) {
  // Redacts first and trims afterwards, as ShapeEvent does, and the event's own redact fields also
  // cover its step. Nothing is turned into Base64 here.
  if (!e.RedactFields.empty()) {
    redact::RedactBody(&e.ResponseBody, e.RedactFields);
    redact::RedactHeaders(&e.Headers, e.RedactFields);
    redact::RedactHeaders(&e.ResponseHeaders, e.RedactFields);
    if (e.Step) {
      redact::RedactBody(&e.Step->Out, e.RedactFields);
      redact::RedactBody(&e.Step->CallBody, e.RedactFields);
      redact::RedactBody(&e.Step->CallResponseBody, e.RedactFields);
      redact::RedactHeaders(&e.Step->CallHeaders, e.RedactFields);
      redact::RedactHeaders(&e.Step->CallResponseHeaders, e.RedactFields);
    }
  }
  int64_t limit = trim.value_or(-1);
  Trim(e.ResponseBody, limit);
  // The caller's running total grows by the trimmed sizes, so a small trimBody lets more events
  // fit on a page.
  total += static_cast<int64_t>(e.ResponseBody.size());
  if (e.Step) {
    Trim(e.Step->Out, limit);
    Trim(e.Step->CallResponseBody, limit);
    Trim(e.Step->CallBody, limit);
    total += static_cast<int64_t>(e.Step->Out.size() + e.Step->CallResponseBody.size() +
                                  e.Step->CallBody.size());
  }
}

base::Status ListWorkflowEvents(server::Ctx& c, Server::Routes& routes, bool admin) {
  base::Status answered = base::Ok();
  auto req = ParseWorkflow(c, &answered);
  if (!req) return answered;
  manager::Manager* m = routes.manager();
  m->TryWakeupWorkflowWorker(req->UserId);
  int64_t count = req->Count && *req->Count < kMaxList ? *req->Count : kMaxList;
  auto cursor = util::DecodeStreamId(req->Cursor);
  if (!cursor.ok()) return WriteError(c, 404, "cursor '" + req->Cursor + "' is not valid");
  // Fails when an entry of workflowRuns is malformed. That is the client's mistake, so it gets the
  // 400 of a parse failure, while store errors below give 500.
  auto filter = FilterFromWorkflowRequest(*req);
  if (!filter.ok()) return WriteError(c, 400, kParseFailed + filter.error().ToString());
  types::LogWorkflowRequest lr{req->UserId, *cursor, count, std::move(*filter)};
  auto events = m->Store()->SelectWorkflowEvents(lr);
  if (!events.ok()) {
    return WriteError(c, 500, "failed to list workflow events: " + events.error().ToString());
  }
  pt::ListWorkflowEventsResponse resp;
  int64_t total = 0;
  bool cut = false;
  uint64_t last_id = 0;
  for (auto& ev : *events) {
    ShapeWorkflowEvent(ev.WorkflowEvent, req->TrimBody, total);
    last_id = ev.StreamId;
    resp.Events.push_back(std::move(ev.WorkflowEvent));
    // The same budget rule as in ListEvents: the event that crosses the limit is still listed, and
    // the cursor then points at it.
    if (total >= kPageBudget) {
      cut = true;
      break;
    }
  }
  if (cut || static_cast<int64_t>(events->size()) >= count) {
    resp.Cursor = util::EncodeStreamId(last_id);
  }
  if (admin || ForceRedact(c)) {
    for (auto& e : resp.Events) RedactWorkflowEvent(e);
  }
  return PrettyJson(c, ToJson(resp));
}

base::Status CountWorkflowRuns(server::Ctx& c, Server::Routes& routes) {
  base::Status answered = base::Ok();
  auto req = ParseWorkflow(c, &answered);
  if (!req) return answered;
  if (c.Query("groupBy").value_or("") != "workflowRunId") {
    return WriteError(c, 400, kOnlyGroupedBy);
  }
  if (req->State != "RUN_PROGRESS") return WriteError(c, 400, kOnlyInProgress);
  manager::Manager* m = routes.manager();
  m->TryWakeupWorkflowWorker(req->UserId);
  auto filter = FilterFromWorkflowRequest(*req);
  if (!filter.ok()) return WriteError(c, 400, kParseFailed + filter.error().ToString());
  // As in CountEvents, the whole range is counted, from stream ID 0 and without a limit.
  types::LogWorkflowRequest lr{req->UserId, 0, std::numeric_limits<int64_t>::max(),
                               std::move(*filter)};
  auto n = m->Store()->CountInProgressWorkflowRuns(lr);
  if (!n.ok()) return WriteError(c, 500, "failed to count workflow runs: " + n.error().ToString());
  return PrettyJson(c, "{\"Count\":" + std::to_string(*n) + "}");
}

base::Status GroupRuns(server::Ctx& c, Server::Routes& routes, bool admin) {
  base::Status answered = base::Ok();
  auto req = ParseWorkflow(c, &answered);
  if (!req) return answered;
  manager::Manager* m = routes.manager();
  m->TryWakeupWorkflowWorker(req->UserId);
  int64_t count = req->Count && *req->Count < kMaxGroup ? *req->Count : kMaxGroup;
  auto cursor = util::DecodeStreamId(req->Cursor);
  if (!cursor.ok()) return WriteError(c, 404, "cursor '" + req->Cursor + "' is not valid");
  auto filter = FilterFromWorkflowRequest(*req);
  if (!filter.ok()) return WriteError(c, 400, kParseFailed + filter.error().ToString());
  if (filter->WorkflowRuns.size() > kMaxIds) return WriteError(c, 400, kMaxRuns);
  // The number of runs must be read here, before the filter is moved into the store request on the
  // next line.
  if (!filter->WorkflowRuns.empty()) count = static_cast<int64_t>(filter->WorkflowRuns.size());
  types::LogWorkflowRequest lr{req->UserId, *cursor, count, std::move(*filter)};
  auto grouped = m->Store()->GroupWorkflowEvents(lr);
  if (!grouped.ok()) {
    return WriteError(c, 500, "failed to group workflow events: " + grouped.error().ToString());
  }
  auto runs = GroupEventsByWorkflowRunId(grouped->first);
  // Newest run first. The sort is stable, so runs created at the same time keep the order in which
  // they were assembled.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const pt::WorkflowRun& a, const pt::WorkflowRun& b) {
                     return a.WorkflowRunCreatedAt > b.WorkflowRunCreatedAt;
                   });
  int64_t limit = req->TrimBody.value_or(-1);
  for (auto& run : runs) {
    // With rawSteps the run is sent with its steps as assembled, without merging them.
    if (req->RawSteps) continue;
    run.ReduceAndMergeSteps();
    // Merging may leave Grouped unset, so it is tested before it is dereferenced.
    if (!run.Grouped) continue;
    for (auto& g : *run.Grouped) {
      for (auto& s : g.Steps) {
        Trim(s.Out, limit);
        Trim(s.CallResponseBody, limit);
        Trim(s.CallBody, limit);
      }
    }
  }
  pt::GroupWorkflowEventsResponse resp;
  resp.Cursor = util::EncodeStreamId(grouped->second);
  resp.WorkflowRuns = std::move(runs);
  // Applied to the finished response, after merging and trimming, so those steps still work on the
  // real step contents.
  if (admin || ForceRedact(c)) RedactGroupedWorkflowEvent(resp);
  return PrettyJson(c, ToJson(resp));
}

}  // namespace

// Returns an error for the first malformed workflowRuns entry, so no partly filled filter reaches
// the store.
base::Result<types::WorkflowFilter> FilterFromWorkflowRequest(const WorkflowEventsRequest& r) {
  types::WorkflowFilter f;
  for (const auto& entry : r.WorkflowRuns) {
    // Searched from the end because a run ID may itself contain "@": "wfr_a@b@12" gives the ID
    // "wfr_a@b" and the timestamp 12.
    size_t at = entry.rfind('@');
    if (at == std::string::npos) return base::Error(kRunMissingTs);
    std::string ts = entry.substr(at + 1);
    int64_t v = 0;
    auto res = std::from_chars(ts.data(), ts.data() + ts.size(), v);
    // The whole text after "@" must be a number. For "x@12z" from_chars succeeds with 12 but stops
    // at the "z", so the entry is refused.
    if (ts.empty() || res.ec != std::errc() || res.ptr != ts.data() + ts.size()) {
      // from_chars leaves v unchanged on overflow, so the nearest int64 limit is filled in for the
      // message. Other failures report 0, also when some digits were read, as in "x@12z".
      if (res.ec == std::errc::result_out_of_range) {
        v = ts.starts_with("-") ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
      } else {
        v = 0;
      }
      return base::Error("invalid workflowCreatedAt timestamp: '" + std::to_string(v) + "'");
    }
    f.WorkflowRuns.push_back(types::WorkflowRun{entry.substr(0, at), v});
  }
  // Named runs stand alone: state, dates and the other filters of the request are then dropped.
  if (!f.WorkflowRuns.empty()) return f;
  f.MessageId = r.MessageId;
  f.State = r.State;
  f.FromDate = r.FromDate;
  f.ToDate = r.ToDate;
  f.WorkflowUrl = r.WorkflowUrl;
  f.WorkflowUrlPrefix = r.WorkflowUrlPrefix;
  f.WorkflowRunId = r.WorkflowRunId;
  f.WorkflowCreatedAt = r.WorkflowCreatedAt;
  f.Label = r.Label;
  f.CallerIp = r.CallerIp;
  f.FlowControlKey = r.FlowControlKey;
  f.Host = r.Host;
  f.Path = r.Path;
  return f;
}

void RegisterEventRoutes(server::Server& s, Server::Routes& r) {
  // The handlers keep this pointer for later requests, so the Routes object must outlive their
  // use.
  Server::Routes* rp = &r;
  // Makes a handler with the admin flag fixed inside it, so the flag depends on the registered
  // path and not on anything in the request.
  auto list = [rp](bool admin) {
    return [rp, admin](server::Ctx& c) { return ListEvents(c, *rp, admin); };
  };
  auto group = [rp](bool admin) {
    return [rp, admin](server::Ctx& c) { return GroupEvents(c, *rp, admin); };
  };
  auto events = [rp](server::Ctx& c) -> base::Status {
    std::string g = c.Query("groupBy").value_or("");
    // A missing groupBy and an empty one both mean the plain list; an unknown value is refused,
    // not ignored.
    if (g.empty()) return ListEvents(c, *rp, false);
    if (g == "messageId") return GroupEvents(c, *rp, false);
    return WriteError(c, 400, kInvalidGroupBy);
  };
  auto wf_list = [rp](server::Ctx& c) { return ListWorkflowEvents(c, *rp, false); };
  auto runs = [rp](server::Ctx& c) { return GroupRuns(c, *rp, false); };
  auto wf_events = [rp](server::Ctx& c) -> base::Status {
    std::string g = c.Query("groupBy").value_or("");
    if (g.empty()) return ListWorkflowEvents(c, *rp, false);
    if (g == "workflowRunId") return GroupRuns(c, *rp, false);
    return WriteError(c, 400, kInvalidGroupBy);
  };
  s.Get("/events", Authed(r, list(false)));
  s.Get("/grouped-events", Authed(r, group(false)));
  s.Get("/workflows/events", Authed(r, wf_list));
  s.Get("/workflows/grouped-events", Authed(r, runs));
  s.Get("/v2/logs", Authed(r, events));
  s.Get("/v2/logs/count", Authed(r, [rp](server::Ctx& c) { return CountEvents(c, *rp); }));
  s.Get("/v2/events", Authed(r, events));
  s.Get("/v2/workflows/events", Authed(r, wf_events));
  s.Get("/v2/workflows/events/runs", Authed(r, runs));
  // This path answers with grouped runs whatever groupBy says, while /v2/workflows/messageLogs
  // lists events unless groupBy asks for runs.
  s.Get("/v2/workflows/logs", Authed(r, runs));
  s.Get("/v2/workflows/logs/count",
        Authed(r, [rp](server::Ctx& c) { return CountWorkflowRuns(c, *rp); }));
  s.Get("/v2/workflows/messageLogs", Authed(r, wf_events));
  // The same handlers with admin set, which turns display redaction on without the header. When
  // the switch is off these paths are not registered.
  if (r.config.WithAdminEndpoints) {
    s.Get("/admin/events", Authed(r, list(true)));
    s.Get("/admin/grouped-events", Authed(r, group(true)));
    s.Get("/admin/workflows/events",
          Authed(r, [rp](server::Ctx& c) { return ListWorkflowEvents(c, *rp, true); }));
    s.Get("/admin/workflows/grouped-events",
          Authed(r, [rp](server::Ctx& c) { return GroupRuns(c, *rp, true); }));
  }
}

}  // namespace zolvex::logserver::api
