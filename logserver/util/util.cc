/*
 * Converts stream entry ids to and from numbers, spreads out waiting times, and completes log
 * events with fields that only a related event carries. The Populate functions change the given
 * vector in place and match events by message id or run id. Two of them learn from events they
 * have already passed, so their result depends on the order of the list.
 */
#include "logserver/util/util.h"

#include <charconv>
#include <random>

namespace zolvex::logserver::util {

namespace {

constexpr uint64_t kSeqSpan = 1000000;
constexpr char kRequested[] = "REQUESTED";
constexpr char kRunStarted[] = "RUN_STARTED";

// from_chars takes no leading "+", so it is removed first, while the error still quotes the input
// as given. The end pointer must reach the end of the text: "12x" parses as 12 but is refused.
base::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    const char* why =
        r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return base::Error("strconv.ParseInt: parsing \"" + std::string(s) + "\": " + why);
  }
  return v;
}

}  // namespace

// 1700000000123000005 gives "1700000000123-5". Zero gives "", which DecodeStreamId turns back into
// zero.
std::string EncodeStreamId(uint64_t n) {
  if (n == 0) return "";
  return std::to_string(n / kSeqSpan) + "-" + std::to_string(n % kSeqSpan);
}

// An id without a dash has sequence 0, so "5" gives 5000000. A leading or trailing dash leaves an
// empty part, which ParseInt refuses. The sequence must stay below 1,000,000 for the number to
// encode back to the same id.
base::Result<uint64_t> DecodeStreamId(std::string_view id) {
  if (id.empty()) return uint64_t{0};
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = id.find('-', start);
    parts.push_back(id.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  ZV_ASSIGN_OR_RETURN(int64_t ms, ParseInt(parts[0]));
  int64_t seq = 0;
  if (parts.size() == 2) {
    ZV_ASSIGN_OR_RETURN(seq, ParseInt(parts[1]));
  }
  return static_cast<uint64_t>(ms) * kSeqSpan + static_cast<uint64_t>(seq);
}

int64_t WithJitter(int64_t d, double fraction) {
  // One generator per thread, so callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  // 2 * r - 1 runs from -1 to 1: d = 200 with fraction 0.1 gives roughly 180 to 220.
  return d + static_cast<int64_t>((2 * r - 1) * static_cast<double>(d) * fraction);
}

// Overwrites without looking, so an empty value in `from` clears the one in `to`. State, times,
// errors and response fields stay those of `to`.
void CopyRequestFields(const zolvex::types::Event& from, zolvex::types::Event& to) {
  to.Body = from.Body;
  to.EndpointName = from.EndpointName;
  to.MaxRetries = from.MaxRetries;
  to.Timeout = from.Timeout;
  to.Method = from.Method;
  to.Callback = from.Callback;
  to.CallbackHeaders = from.CallbackHeaders;
  to.Header = from.Header;
  to.FailureCallback = from.FailureCallback;
  to.FailureCallbackHeaders = from.FailureCallbackHeaders;
  to.Rate = from.Rate;
  to.Parallelism = from.Parallelism;
  to.Period = from.Period;
  to.RetryDelayExpr = from.RetryDelayExpr;
  to.RedactFields = from.RedactFields;
}

void PopulateRequestedFields(std::vector<types::Event>& events) {
  std::map<std::string, const zolvex::types::Event*> requested;
  // Walks from the back, so a list with the newest event first meets each REQUESTED event before
  // the later events of its message. An event behind its REQUESTED one is left as it is.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    auto& e = it->Event;
    if (e.MessageId.empty()) continue;
    if (e.State == kRequested) {
      // The pointer stays good because the vector is never resized here. With two REQUESTED events
      // for one id, the one nearer the front serves the events before it.
      requested[e.MessageId] = &e;
      continue;
    }
    auto r = requested.find(e.MessageId);
    if (r != requested.end()) CopyRequestFields(*r->second, e);
  }
}

// Takes the request events from a map, so order plays no part and the list needn't contain them.
void PopulateRequestedFieldsFlat(std::vector<types::Event>& events,
                                 const std::map<std::string, zolvex::types::Event>& requested) {
  for (auto& ev : events) {
    if (ev.Event.MessageId.empty()) continue;
    auto r = requested.find(ev.Event.MessageId);
    if (r != requested.end()) CopyRequestFields(r->second, ev.Event);
  }
}

// Walks front to back, unlike PopulateRequestedFields: a run's RUN_STARTED event must come before
// the events that take its redaction fields, and a step before the events that lack one.
void PopulateWorkflowFields(std::vector<types::WorkflowEvent>& events) {
  std::map<std::string, std::vector<std::string>> redact_by_run;
  std::map<std::string, const zolvex::types::StepInfo*> step_by_message;
  for (auto& ev : events) {
    auto& e = ev.WorkflowEvent;
    if (e.State == kRunStarted && !e.RedactFields.empty())
      redact_by_run[e.WorkflowRunId] = e.RedactFields;
    if (e.RedactFields.empty()) {
      auto r = redact_by_run.find(e.WorkflowRunId);
      if (r != redact_by_run.end()) e.RedactFields = r->second;
    }
    // Placed after the redaction step, which needs only the run id; from here on a message id is
    // required.
    if (ev.MessageId.empty()) continue;
    if (e.Step) {
      // The latest step seen for a message replaces the earlier one. Only events without a step
      // are assigned one, so the steps pointed to are never overwritten.
      step_by_message[ev.MessageId] = &*e.Step;
    } else {
      auto s = step_by_message.find(ev.MessageId);
      if (s != step_by_message.end()) e.Step = *s->second;
    }
  }
}

}  // namespace zolvex::logserver::util
