// Top values and histograms of the message log, the workflow log and the dead-letter queue.
// They are answered from the Elasticsearch store; without one (the development server) a
// request that passes validation answers 500.
#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "service/api/public/logs/internal.h"
#include "service/proto/user.pb.h"
#include "service/util/paramutil/param.h"

namespace zolvex::api::publicapi::logs {

namespace {

namespace json = boost::json;
using ::zolvex::util::paramutil::SplitCommaList;
using Strings = std::vector<std::string>;

constexpr char kLogUnavailable[] = "Log Service is not available";
constexpr char kHistogramUnavailable[] = "Histogram Service is not available";
constexpr char kHistogramFailed[] = "Log service failed to compute the histogram";
// Default entry of the group-by tables, passed to the search as the missing value. Fields of
// another kind carry their own, such as -1 for the numeric responseStatus.
constexpr char kNoValue[] = "__nelvora_no_value__";
// Look-back when a request has no fromDate: 15 * 24 * 3600 * 1000 = 1,296,000,000 milliseconds,
// the same unit as the time Validate gets from NowMs.
constexpr int64_t kFifteenDaysMs = 15LL * 24 * 3600 * 1000;

json::object Term(const std::string& field, json::value v) {
  return {{"term", json::object{{field, std::move(v)}}}};
}

// Exact match on at least one value; a * is compared literally, and OneOf is the wildcard form. An
// empty list would match no document, so callers add this clause only for lists known to hold
// something.
json::object Terms(const std::string& field, const Strings& values) {
  json::array a;
  for (const auto& v : values) a.emplace_back(v);
  return {{"terms", json::object{{field, a}}}};
}

json::object TermsInt(const std::string& field, const std::vector<int32_t>& values) {
  json::array a;
  for (auto v : values) a.emplace_back(v);
  return {{"terms", json::object{{field, a}}}};
}

json::object Range(const char* op, int64_t v) {
  return {{"range", json::object{{"@timestamp", json::object{{op, v}}}}}};
}

// Any one of the values; a value holding "*" is a wildcard pattern.
json::object OneOf(const Strings& values, const std::string& field) {
  // Given alpha and beta*, this yields a term clause for alpha and a wildcard clause for beta*.
  // The clauses are alternatives, but inside the caller's filter the whole group still counts as
  // one condition that must hold.
  json::array should;
  for (const auto& v : values) {
    if (v.find('*') != std::string::npos) {
      should.push_back(json::object{{"wildcard", json::object{{field, v}}}});
    } else {
      should.push_back(Term(field, json::value(v)));
    }
  }
  return {{"bool", json::object{{"should", should}, {"minimum_should_match", 1}}}};
}

// Puts the clauses in filter context, where all of them must hold and no relevance score is
// computed. With the flag set, as in the dead-letter queries, documents marked isWorkflowFailureCb
// are left out; a document without that field stays in, because must_not removes only matches.
json::object Bool(json::array filter, bool exclude_failure_callbacks = false) {
  json::object b{{"filter", std::move(filter)}};
  if (exclude_failure_callbacks) {
    b["must_not"] = json::array{Term("isWorkflowFailureCb", json::value(true))};
  }
  return {{"bool", std::move(b)}};
}

// Rewrites each list in place. Validate runs this before Query, so that label=a,b filters on two
// labels rather than on one text with a comma in it.
void Split(std::initializer_list<Strings*> lists) {
  for (auto* l : lists) *l = SplitCommaList(*l);
}

base::Status RequiredField(const char* record, const std::string& value) {
  if (!value.empty()) return base::Ok();
  return base::Error(std::string("Key: '") + record +
                     ".Field' Error:Field validation for 'Field' failed on the 'required' tag");
}

std::string Join(const Strings& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out;
}

// --- top values ---

struct EventTopMatchRequest {
  std::string Field, Wildcard;
  Strings MessageId;
  std::string State;
  Strings Url, TopicName, ScheduleId, QueueName;
  std::optional<int64_t> FromDate, ToDate;
  Strings FlowControlKey, Label, CallerIp, Host, Path;
  std::optional<int64_t> TopN;

  // Hands the binder the address of each member; the values arrive when Parse calls the binder's
  // own Bind. The request must stay in place until then.
  void Bind(QueryBinder& b) {
    b.Text("field", &Field);
    b.Text("wildcard", &Wildcard);
    b.List("messageId", &MessageId);
    b.Text("state", &State);
    b.List("url", &Url);
    b.List("topicName", &TopicName);
    b.List("scheduleId", &ScheduleId);
    b.List("queueName", &QueueName);
    b.Int("fromDate", &FromDate);
    b.Int("toDate", &ToDate);
    b.List("flowControlKey", &FlowControlKey);
    b.List("label", &Label);
    b.List("callerIp", &CallerIp);
    b.List("host", &Host);
    b.List("path", &Path);
    b.Int("topN", &TopN);
  }
  // Checks the request and also fills in defaults, so it runs before Query. With field as the only
  // parameter, the result covers CREATED events from the last fifteen days.
  base::Status Validate(int64_t now) {
    ZV_RETURN_IF_ERROR(RequiredField("EventTopMatchRequest", Field));
    if (!FromDate) FromDate = now - kFifteenDaysMs;
    if (!ToDate) ToDate = now;
    if (State.empty()) State = "CREATED";
    Split({&MessageId, &Url, &TopicName, &ScheduleId, &QueueName, &FlowControlKey, &Label,
           &CallerIp, &Host, &Path});
    return base::Ok();
  }
  json::object Query(const std::string& user) const {
    json::array f;
    f.push_back(Term("userId", json::value(user)));
    // IN_PROGRESS selects an index in TopMatch instead of a state value, so it adds no clause
    // here.
    if (!State.empty() && State != "IN_PROGRESS") f.push_back(Term("state", json::value(State)));
    if (!MessageId.empty()) f.push_back(Terms("messageId", MessageId));
    if (!Url.empty()) f.push_back(OneOf(Url, "url"));
    if (!ScheduleId.empty()) f.push_back(Terms("scheduleId", ScheduleId));
    if (!TopicName.empty()) f.push_back(Terms("topicName", TopicName));
    if (!QueueName.empty()) f.push_back(Terms("queueName", QueueName));
    if (!FlowControlKey.empty()) f.push_back(Terms("flowControlKey", FlowControlKey));
    if (!Label.empty()) f.push_back(OneOf(Label, "label"));
    if (!CallerIp.empty()) f.push_back(Terms("callerIp", CallerIp));
    if (FromDate) f.push_back(Range("gte", *FromDate));
    if (ToDate) f.push_back(Range("lte", *ToDate));
    if (!Host.empty()) f.push_back(Terms("host", Host));
    if (!Path.empty()) f.push_back(Terms("path", Path));
    // Substring match on the counted field itself: wildcard=pay with field=queueName becomes the
    // pattern *pay* on queueName.
    if (!Wildcard.empty()) {
      f.push_back(json::object{{"wildcard", json::object{{Field, "*" + Wildcard + "*"}}}});
    }
    return Bool(std::move(f));
  }
};

// Follows the same steps as the message request, but can be narrowed by workflow URL, run id and
// creation time.
struct WorkflowEventTopMatchRequest {
  std::string Field, Wildcard, State;
  Strings WorkflowUrl;
  std::string WorkflowRunId;
  std::optional<int64_t> WorkflowCreatedAt, FromDate, ToDate;
  Strings FlowControlKey, Label, CallerIp, Host, Path;
  std::optional<int64_t> TopN;

  void Bind(QueryBinder& b) {
    b.Text("field", &Field);
    b.Text("wildcard", &Wildcard);
    b.Text("state", &State);
    b.List("workflowUrl", &WorkflowUrl);
    b.Text("workflowRunId", &WorkflowRunId);
    b.Int("workflowCreatedAt", &WorkflowCreatedAt);
    b.Int("fromDate", &FromDate);
    b.Int("toDate", &ToDate);
    b.List("flowControlKey", &FlowControlKey);
    b.List("label", &Label);
    b.List("callerIp", &CallerIp);
    b.List("host", &Host);
    b.List("path", &Path);
    b.Int("topN", &TopN);
  }
  base::Status Validate(int64_t now) {
    ZV_RETURN_IF_ERROR(RequiredField("WorkflowEventTopMatchRequest", Field));
    if (!FromDate) FromDate = now - kFifteenDaysMs;
    if (!ToDate) ToDate = now;
    // An omitted state counts RUN_STARTED documents only. RUN_PROGRESS moves the search to the
    // in-progress index and, in Query, drops the state clause.
    if (State.empty()) State = "RUN_STARTED";
    Split({&WorkflowUrl, &FlowControlKey, &Label, &CallerIp, &Host, &Path});
    return base::Ok();
  }
  json::object Query(const std::string& user) const {
    json::array f;
    f.push_back(Term("userId", json::value(user)));
    if (!State.empty() && State != "RUN_PROGRESS") f.push_back(Term("state", json::value(State)));
    if (!WorkflowUrl.empty()) f.push_back(OneOf(WorkflowUrl, "workflowUrl"));
    if (!WorkflowRunId.empty()) f.push_back(Term("workflowRunId", json::value(WorkflowRunId)));
    // The optional is tested for presence, so a creation time of 0 still becomes a clause.
    if (WorkflowCreatedAt) f.push_back(Term("workflowCreatedAt", json::value(*WorkflowCreatedAt)));
    if (!FlowControlKey.empty()) f.push_back(Terms("flowControlKey", FlowControlKey));
    if (!Label.empty()) f.push_back(OneOf(Label, "label"));
    if (!CallerIp.empty()) f.push_back(Terms("callerIp", CallerIp));
    if (FromDate) f.push_back(Range("gte", *FromDate));
    if (ToDate) f.push_back(Range("lte", *ToDate));
    if (!Host.empty()) f.push_back(Terms("host", Host));
    if (!Path.empty()) f.push_back(Terms("path", Path));
    if (!Wildcard.empty()) {
      f.push_back(json::object{{"wildcard", json::object{{Field, "*" + Wildcard + "*"}}}});
    }
    return Bool(std::move(f));
  }
};

// Keeps the order of the search result. With no matches the answer still has the matches key,
// holding an empty array.
std::string MatchesJson(const std::vector<Match>& matches) {
  json::array a;
  for (const auto& m : matches) a.push_back(json::object{{"key", m.key}, {"count", m.count}});
  return json::serialize(json::object{{"matches", a}});
}

// --- histograms ---

const Strings kLogStates = {"IN_PROGRESS", "CREATED", "ACTIVE",  "ERROR",
                            "DELIVERED",   "FAILED",  "CANCELED"};
const Strings kWorkflowStates = {"RUN_PROGRESS", "RUN_STARTED", "RUN_SUCCESS", "RUN_FAILED",
                                 "RUN_CANCELED", "CREATED",     "ACTIVE",      "ERROR",
                                 "DELIVERED",    "FAILED"};
const Strings kMetricStates = {"ERROR", "DELIVERED"};

using GroupTable = std::vector<std::pair<std::string, json::value>>;

// The allowed groupBy values, each with the value handed to the search as missing. The empty name
// means no grouping and must stay in the table, since Histogram dereferences the result of Missing
// for an empty GroupBy too. The table is static, so pointers into it stay valid.
const GroupTable& LogGroupBy() {
  static const GroupTable t = {{"", kNoValue},
                               {"state", kNoValue},
                               {"label", kNoValue},
                               {"topicName", kNoValue},
                               {"queueName", kNoValue},
                               {"scheduleId", kNoValue},
                               {"flowControlKey", kNoValue},
                               {"callerIp", kNoValue},
                               {"host", kNoValue},
                               {"path", "/"},
                               {"responseStatus", -1}};
  return t;
}

// Narrower than LogGroupBy: topicName, queueName and scheduleId are refused. Histogram must look
// in the same table that Validate used, or a name known to only one of them would give a null
// pointer.
const GroupTable& WorkflowGroupBy() {
  static const GroupTable t = {{"", kNoValue},         {"state", kNoValue},
                               {"label", kNoValue},    {"flowControlKey", kNoValue},
                               {"callerIp", kNoValue}, {"host", kNoValue},
                               {"path", "/"},          {"responseStatus", -1}};
  return t;
}

// Has no state, host or path, but adds url, source, workflowUrl and failureCallbackState. The last
// of these has its own missing value, CALLBACK_NOT_FOUND, in place of the general placeholder.
const GroupTable& DlqGroupBy() {
  static const GroupTable t = {{"", kNoValue},
                               {"url", kNoValue},
                               {"topicName", kNoValue},
                               {"queueName", kNoValue},
                               {"scheduleId", kNoValue},
                               {"callerIp", kNoValue},
                               {"flowControlKey", kNoValue},
                               {"label", kNoValue},
                               {"source", kNoValue},
                               {"workflowUrl", kNoValue},
                               {"failureCallbackState", "CALLBACK_NOT_FOUND"},
                               {"responseStatus", -1}};
  return t;
}

// Does two jobs: null means the field may not be grouped by, and otherwise the pointer gives its
// missing value. The comparison is exact, so topicname is not found while topicName is.
const json::value* Missing(const GroupTable& t, const std::string& field) {
  for (const auto& [k, v] : t) {
    if (k == field) return &v;
  }
  return nullptr;
}

std::string Names(const GroupTable& t) {
  Strings names;
  for (const auto& [k, v] : t) names.push_back(k);
  return Join(names);
}

bool In(const Strings& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The checks the message and workflow histograms share.
struct HistogramCommon {
  Strings State;
  std::optional<int64_t> FromDate, ToDate;
  std::string Metric, MetricField, GroupBy;
  std::optional<int64_t> Buckets, TopN;

  // The order matters: the dates and State get their defaults first, so the later checks see final
  // values. Each derived request passes its own state table, default state, in-progress name and
  // group table.
  base::Status Validate(int64_t now, const Strings& table, const std::string& default_state,
                        const std::string& in_progress, const GroupTable& groups) {
    if (!FromDate) FromDate = now - kFifteenDaysMs;
    if (!ToDate) ToDate = now;
    // Equal bounds pass. A missing fromDate is counted back from now and not from toDate, so a
    // lone toDate that lies twenty days back is refused here.
    if (*ToDate < *FromDate) return base::Error("toDate must be greater than fromDate");
    // state=ERROR,DELIVERED has to become two entries before each is checked against the table. An
    // empty list gets the default, so State holds at least one entry from here on.
    State = SplitCommaList(State);
    if (State.empty()) State = {default_state};
    for (const auto& s : State) {
      if (!In(table, s)) return base::Error("state '" + s + "' does not support histogram");
    }
    bool progress = In(State, in_progress);
    // One request searches either the in-progress index or the regular ones, so the in-progress
    // state has to stand alone. Grouping by state or responseStatus, and metrics other than count,
    // are refused for it as well.
    if (progress) {
      if (State.size() > 1) {
        return base::Error("state '" + in_progress + "' cannot be combined with other states");
      }
      if (GroupBy == "state" || GroupBy == "responseStatus") {
        return base::Error("groupBy '" + GroupBy + "' is not supported when state is " +
                           in_progress);
      }
      if (!Metric.empty() && Metric != "count") {
        return base::Error("metric '" + Metric + "' is not supported when state is " + in_progress);
      }
    }
    // This refusal is what makes the later dereference of Missing in Histogram valid.
    if (!GroupBy.empty() && Missing(groups, GroupBy) == nullptr) {
      return base::Error("groupBy field '" + GroupBy +
                         "' is not supported; allowed fields: " + Names(groups));
    }
    // An empty metric is treated like count, and metricField is then not checked. For a message
    // request with metric=avg, metricField=duration and no state, State has already become
    // CREATED, so the loop refuses it; the caller has to name ERROR, DELIVERED or both.
    if (!progress && !Metric.empty() && Metric != "count") {
      if (MetricField != "duration") {
        return base::Error("metricField '" + MetricField +
                           "' is not a valid numeric field; valid fields: duration");
      }
      for (const auto& s : State) {
        if (!In(kMetricStates, s)) {
          return base::Error("metric '" + Metric + "' on field '" + MetricField +
                             "' is only available for states: " + Join(kMetricStates));
        }
      }
    }
    return ValidateTopN();
  }

  // Accepts no value or 0 to 100, both ends included.
  base::Status ValidateTopN() const {
    if (TopN && *TopN < 0) return base::Error("topN must be a non-negative integer");
    if (TopN && *TopN > 100) return base::Error("topN must not exceed 100");
    return base::Ok();
  }
};

// Adds the message filters to the shared part. MessageId and MessageIds both filter the messageId
// field, so when both are given a document has to satisfy each of them.
struct EventsHistogramRequest : HistogramCommon {
  std::string MessageId;
  Strings MessageIds, Url, TopicName, ScheduleId, QueueName, FlowControlKey, Label, CallerIp, Host,
      Path;

  void Bind(QueryBinder& b) {
    b.Text("messageId", &MessageId);
    b.List("messageIds", &MessageIds);
    b.List("state", &State);
    b.List("url", &Url);
    b.List("topicName", &TopicName);
    b.List("scheduleId", &ScheduleId);
    b.List("queueName", &QueueName);
    b.Int("fromDate", &FromDate);
    b.Int("toDate", &ToDate);
    b.List("flowControlKey", &FlowControlKey);
    b.List("label", &Label);
    b.List("callerIp", &CallerIp);
    b.List("host", &Host);
    b.List("path", &Path);
    b.Text("metric", &Metric);
    b.Text("metricField", &MetricField);
    b.Int("buckets", &Buckets);
    b.Text("groupBy", &GroupBy);
    b.Int("topN", &TopN);
  }
  base::Status Validate(int64_t now) {
    ZV_RETURN_IF_ERROR(
        HistogramCommon::Validate(now, kLogStates, "CREATED", "IN_PROGRESS", LogGroupBy()));
    Split({&Url, &TopicName, &ScheduleId, &QueueName, &FlowControlKey, &Label, &CallerIp, &Host,
           &Path});
    return base::Ok();
  }
  // An exact comparison is enough, since Validate allows the in-progress state only as a single
  // entry. The answer is meaningful only after Validate has split the list.
  bool InProgress() const { return State == Strings{"IN_PROGRESS"}; }
  json::object Query(const std::string& user) const {
    json::array f;
    f.push_back(Term("userId", json::value(user)));
    if (!MessageId.empty()) f.push_back(Term("messageId", json::value(MessageId)));
    if (!MessageIds.empty()) f.push_back(Terms("messageId", MessageIds));
    // State is not empty after Validate, so the terms clause has at least one value. For
    // in-progress work the index chosen in Histogram makes the selection instead.
    if (!InProgress()) f.push_back(Terms("state", State));
    if (!Url.empty()) f.push_back(OneOf(Url, "url"));
    if (!ScheduleId.empty()) f.push_back(Terms("scheduleId", ScheduleId));
    if (!TopicName.empty()) f.push_back(Terms("topicName", TopicName));
    if (!QueueName.empty()) f.push_back(Terms("queueName", QueueName));
    if (!FlowControlKey.empty()) f.push_back(Terms("flowControlKey", FlowControlKey));
    if (!Label.empty()) f.push_back(OneOf(Label, "label"));
    if (!CallerIp.empty()) f.push_back(Terms("callerIp", CallerIp));
    // The dates are dereferenced without a test because Validate has set them. Calling Query on a
    // request that was not validated would be undefined behaviour.
    f.push_back(Range("gte", *FromDate));
    f.push_back(Range("lte", *ToDate));
    if (!Host.empty()) f.push_back(Terms("host", Host));
    if (!Path.empty()) f.push_back(Terms("path", Path));
    return Bool(std::move(f));
  }
};

// Offers the same Bind, Validate, InProgress and Query as the message histogram request, which
// lets the Histogram template work with either type.
struct WorkflowEventsHistogramRequest : HistogramCommon {
  std::string MessageId, WorkflowRunId;
  std::optional<int64_t> WorkflowCreatedAt;
  Strings WorkflowUrl, Label, FlowControlKey, CallerIp, Host, Path;

  void Bind(QueryBinder& b) {
    b.Text("messageId", &MessageId);
    b.List("state", &State);
    b.Int("fromDate", &FromDate);
    b.Int("toDate", &ToDate);
    b.List("workflowUrl", &WorkflowUrl);
    b.Text("workflowRunId", &WorkflowRunId);
    b.Int("workflowCreatedAt", &WorkflowCreatedAt);
    b.List("label", &Label);
    b.List("flowControlKey", &FlowControlKey);
    b.List("callerIp", &CallerIp);
    b.List("host", &Host);
    b.List("path", &Path);
    b.Text("metric", &Metric);
    b.Text("metricField", &MetricField);
    b.Int("buckets", &Buckets);
    b.Text("groupBy", &GroupBy);
    b.Int("topN", &TopN);
  }
  base::Status Validate(int64_t now) {
    // WorkflowGroupBy here pairs with the workflow flag that the route sets to true, which makes
    // Histogram read the same table.
    ZV_RETURN_IF_ERROR(HistogramCommon::Validate(now, kWorkflowStates, "RUN_STARTED",
                                                 "RUN_PROGRESS", WorkflowGroupBy()));
    Split({&WorkflowUrl, &Label, &FlowControlKey, &CallerIp, &Host, &Path});
    return base::Ok();
  }
  bool InProgress() const { return State == Strings{"RUN_PROGRESS"}; }
  json::object Query(const std::string& user) const {
    json::array f;
    f.push_back(Term("userId", json::value(user)));
    if (!MessageId.empty()) f.push_back(Term("messageId", json::value(MessageId)));
    if (!WorkflowRunId.empty()) f.push_back(Term("workflowRunId", json::value(WorkflowRunId)));
    if (WorkflowCreatedAt) f.push_back(Term("workflowCreatedAt", json::value(*WorkflowCreatedAt)));
    if (!WorkflowUrl.empty()) f.push_back(OneOf(WorkflowUrl, "workflowUrl"));
    // state=RUN_SUCCESS,RUN_FAILED gives one terms clause that matches either state, while
    // RUN_PROGRESS gives none.
    if (!InProgress()) f.push_back(Terms("state", State));
    if (!Label.empty()) f.push_back(OneOf(Label, "label"));
    if (!CallerIp.empty()) f.push_back(Terms("callerIp", CallerIp));
    f.push_back(Range("gte", *FromDate));
    f.push_back(Range("lte", *ToDate));
    if (!FlowControlKey.empty()) f.push_back(Terms("flowControlKey", FlowControlKey));
    if (!Host.empty()) f.push_back(Terms("host", Host));
    if (!Path.empty()) f.push_back(Terms("path", Path));
    return Bool(std::move(f));
  }
};

// --- DLQ ---

struct DlqHistogramRequest {
  // Does not derive from HistogramCommon, as there are no state or metric parameters here. The
  // date, groupBy and topN checks are therefore repeated in its own Validate, and a change to
  // those limits has to be made in both places.
  Strings MessageIds, Url, TopicName, ScheduleId, QueueName;
  std::vector<int32_t> ResponseStatus;
  Strings CallerIp, Label, FlowControlKey, WorkflowUrl, FailureCallbackState;
  std::string DlqId, MessageId, WorkflowRunId;
  std::optional<int64_t> WorkflowCreatedAt, FromDate, ToDate;
  std::string Source, GroupBy;
  std::optional<int64_t> Buckets, TopN;

  void Bind(QueryBinder& b) {
    b.List("messageIds", &MessageIds);
    b.List("url", &Url);
    b.List("topicName", &TopicName);
    b.List("scheduleId", &ScheduleId);
    b.List("queueName", &QueueName);
    b.Int32s("responseStatus", &ResponseStatus);
    b.List("callerIp", &CallerIp);
    b.List("label", &Label);
    b.List("flowControlKey", &FlowControlKey);
    b.List("workflowUrl", &WorkflowUrl);
    b.List("failureCallbackState", &FailureCallbackState);
    b.Text("dlqId", &DlqId);
    b.Text("messageId", &MessageId);
    b.Text("workflowRunId", &WorkflowRunId);
    b.Int("workflowCreatedAt", &WorkflowCreatedAt);
    b.Int("fromDate", &FromDate);
    b.Int("toDate", &ToDate);
    b.Text("source", &Source);
    b.Int("buckets", &Buckets);
    b.Text("groupBy", &GroupBy);
    b.Int("topN", &TopN);
  }
  base::Status Validate(int64_t now) {
    if (!FromDate) FromDate = now - kFifteenDaysMs;
    if (!ToDate) ToDate = now;
    if (*ToDate < *FromDate) return base::Error("toDate must be greater than fromDate");
    // An empty groupBy skips the check, and DlqGroupBy has an entry for the empty name, so the
    // lookup in DlqHistogram finds a value either way.
    if (!GroupBy.empty() && Missing(DlqGroupBy(), GroupBy) == nullptr) {
      return base::Error("groupBy field '" + GroupBy +
                         "' is not supported; allowed fields: " + Names(DlqGroupBy()));
    }
    if (TopN && *TopN < 0) return base::Error("topN must be a non-negative integer");
    if (TopN && *TopN > 100) return base::Error("topN must not exceed 100");
    Split({&MessageIds, &Url, &TopicName, &ScheduleId, &QueueName, &CallerIp, &Label,
           &FlowControlKey, &WorkflowUrl, &FailureCallbackState});
    return base::Ok();
  }
  json::object Query(const std::string& user) const {
    json::array f;
    f.push_back(Term("userId", json::value(user)));
    if (!MessageIds.empty()) f.push_back(Terms("messageId", MessageIds));
    if (!TopicName.empty()) f.push_back(Terms("topicName", TopicName));
    if (!ScheduleId.empty()) f.push_back(Terms("scheduleId", ScheduleId));
    if (!QueueName.empty()) f.push_back(Terms("queueName", QueueName));
    // Already numbers after binding, so this list is not part of Split and is sent as JSON numbers
    // through TermsInt.
    if (!ResponseStatus.empty()) f.push_back(TermsInt("responseStatus", ResponseStatus));
    if (!CallerIp.empty()) f.push_back(Terms("callerIp", CallerIp));
    if (!FlowControlKey.empty()) f.push_back(Terms("flowControlKey", FlowControlKey));
    if (!FailureCallbackState.empty()) {
      f.push_back(Terms("failureCallbackState", FailureCallbackState));
    }
    if (!Label.empty()) f.push_back(OneOf(Label, "label"));
    if (!Url.empty()) f.push_back(OneOf(Url, "url"));
    if (!WorkflowUrl.empty()) f.push_back(OneOf(WorkflowUrl, "workflowUrl"));
    if (!MessageId.empty()) f.push_back(Term("messageId", json::value(MessageId)));
    if (!DlqId.empty()) f.push_back(Term("dlqId", json::value(DlqId)));
    if (!WorkflowRunId.empty()) f.push_back(Term("workflowRunId", json::value(WorkflowRunId)));
    if (WorkflowCreatedAt) f.push_back(Term("workflowCreatedAt", json::value(*WorkflowCreatedAt)));
    // Added without an emptiness test, because the handler sets Source before this call. It
    // separates the entries of the two dead-letter routes, which ask for the same data streams.
    f.push_back(Term("source", json::value(Source)));
    f.push_back(Range("gte", *FromDate));
    f.push_back(Range("lte", *ToDate));
    return Bool(std::move(f), true);
  }
};

// The names that field may take for dead-letter values. The text becomes a field name in both the
// count and the wildcard clause, so it is checked before the query is built. DlqGroupBy is a
// separate list and also allows source.
const Strings kDlqTopMatchFields = {
    "url",   "topicName",      "scheduleId",  "queueName",      "callerIp",
    "label", "flowControlKey", "workflowUrl", "responseStatus", "failureCallbackState"};

struct DlqTopMatchRequest {
  std::string Field, Wildcard;
  Strings Url, TopicName, ScheduleId, QueueName, CallerIp, Label, FlowControlKey, WorkflowRunId,
      WorkflowUrl;
  std::vector<int32_t> ResponseStatus;
  // Query maps FailureFunctionState to the failureCallbackState field, which the dead-letter
  // histogram binds under that name. MessageId and DlqId are lists here but single texts there.
  Strings FailureFunctionState, MessageId, DlqId;
  std::string Source;
  std::optional<int64_t> FromDate, ToDate, TopN;

  void Bind(QueryBinder& b) {
    b.Text("field", &Field);
    b.Text("wildcard", &Wildcard);
    b.List("url", &Url);
    b.List("topicName", &TopicName);
    b.List("scheduleId", &ScheduleId);
    b.List("queueName", &QueueName);
    b.List("callerIp", &CallerIp);
    b.List("label", &Label);
    b.List("flowControlKey", &FlowControlKey);
    b.List("workflowRunId", &WorkflowRunId);
    b.List("workflowUrl", &WorkflowUrl);
    b.Int32s("responseStatus", &ResponseStatus);
    b.List("failureFunctionState", &FailureFunctionState);
    b.List("messageId", &MessageId);
    b.List("dlqId", &DlqId);
    b.Text("source", &Source);
    b.Int("fromDate", &FromDate);
    b.Int("toDate", &ToDate);
    b.Int("topN", &TopN);
  }
  base::Status Validate(int64_t now) {
    ZV_RETURN_IF_ERROR(RequiredField("DlqTopMatchRequest", Field));
    if (!In(kDlqTopMatchFields, Field)) return base::Error("unsupported field: " + Field);
    if (!FromDate) FromDate = now - kFifteenDaysMs;
    if (!ToDate) ToDate = now;
    Split({&Url, &TopicName, &ScheduleId, &QueueName, &CallerIp, &Label, &FlowControlKey,
           &WorkflowRunId, &WorkflowUrl, &FailureFunctionState, &MessageId, &DlqId});
    return base::Ok();
  }
  json::object Query(const std::string& user, int64_t retention_bound) const {
    json::array f;
    f.push_back(Term("userId", json::value(user)));
    // This bound and the fromDate bound below both apply, so the later one wins. With three days
    // of retention and the default fifteen-day fromDate, only the last three days are searched.
    f.push_back(Range("gte", retention_bound));
    if (!TopicName.empty()) f.push_back(Terms("topicName", TopicName));
    if (!ScheduleId.empty()) f.push_back(Terms("scheduleId", ScheduleId));
    if (!QueueName.empty()) f.push_back(Terms("queueName", QueueName));
    if (!CallerIp.empty()) f.push_back(Terms("callerIp", CallerIp));
    if (!FlowControlKey.empty()) f.push_back(Terms("flowControlKey", FlowControlKey));
    if (!WorkflowRunId.empty()) f.push_back(Terms("workflowRunId", WorkflowRunId));
    if (!ResponseStatus.empty()) f.push_back(TermsInt("responseStatus", ResponseStatus));
    if (!FailureFunctionState.empty()) {
      f.push_back(Terms("failureCallbackState", FailureFunctionState));
    }
    if (!MessageId.empty()) f.push_back(Terms("messageId", MessageId));
    if (!DlqId.empty()) f.push_back(Terms("dlqId", DlqId));
    if (!WorkflowUrl.empty()) f.push_back(OneOf(WorkflowUrl, "workflowUrl"));
    if (!Url.empty()) f.push_back(OneOf(Url, "url"));
    if (!Label.empty()) f.push_back(OneOf(Label, "label"));
    f.push_back(Range("gte", *FromDate));
    f.push_back(Range("lte", *ToDate));
    if (!Wildcard.empty()) {
      f.push_back(json::object{{"wildcard", json::object{{Field, "*" + Wildcard + "*"}}}});
    }
    f.push_back(Term("source", json::value(Source)));
    return Bool(std::move(f), true);
  }
};

// --- handlers ---

std::shared_ptr<const proto::User> UserOf(server::Ctx& c, const Options& o, base::Status* out) {
  // On failure this writes a 500 and leaves the status of that write in out for the handler to
  // return. A lookup error and a null user both end here, so a non-null result needs no further
  // check.
  auto u = RequestUser(c, o);
  if (!u.ok() || *u == nullptr) {
    *out = WriteError(c, 500, u.ok() ? "user not found in context" : u.error().ToString());
    return nullptr;
  }
  return *u;
}

// Registers the members, reads the query string, then validates; the handlers turn an error from
// any of these into a 400. The time is taken once, so both date defaults are measured from the
// same instant.
template <typename Req>
base::Status Parse(server::Ctx& c, const Options& o, Req& r) {
  QueryBinder b;
  r.Bind(b);
  ZV_RETURN_IF_ERROR(b.Bind(c));
  return r.Validate(NowMs(o));
}

base::Status SendResult(server::Ctx& c, const Options& o, std::string json) {
  // The text is needed twice, so the hook or the request local gets it first and it is moved only
  // in the last line. With the hook set, the local is not written here.
  if (o.set_redactable_response) {
    o.set_redactable_response(c, json);
  } else {
    c.SetLocal(kResponseLocal, json);
  }
  return c.SendJson(200, std::move(json));
}

// Req and the workflow flag have to agree: the flag picks the in-progress name and the indexes,
// while Req builds the query. The user is looked up first, so a request with no user gets a 500
// even when its parameters are wrong.
template <typename Req>
base::Status TopMatch(server::Ctx& c, const Options& o, bool workflow) {
  base::Status answered = base::Ok();
  auto user = UserOf(c, o, &answered);
  if (!user) return answered;
  Req r;
  if (auto st = Parse(c, o, r); !st.ok()) return WriteError(c, 400, st.error().ToString());
  if (!o.search) return WriteError(c, 500, kLogUnavailable);
  // In-progress work is read from one dedicated index, other states from the list of search
  // indexes. Query leaves out its state clause under the same condition, so the two tests have to
  // stay alike.
  bool progress = workflow ? r.State == "RUN_PROGRESS" : r.State == "IN_PROGRESS";
  std::vector<std::string> indexes;
  if (progress) {
    indexes = {workflow ? o.search->WorkflowInProgressIndex() : o.search->EventInProgressIndex()};
  } else {
    indexes = workflow ? o.search->WorkflowSearchIndexes() : o.search->EventSearchIndexes();
  }
  // A topN that is absent or 0 becomes 100, while an explicit 5 stays 5. The histogram handlers
  // pass the 0 on instead.
  auto m = o.search->TopMatches(c.Context(), indexes, r.TopN.value_or(0) == 0 ? 100 : *r.TopN,
                                r.Field, r.Query(user->id()));
  if (!m.ok()) return WriteError(c, 500, m.error().ToString());
  return SendResult(c, o, MatchesJson(*m));
}

// The flag must match Req here too, as it also selects the group table. Parsing has to succeed
// before the options are filled, because the dates and the missing value are dereferenced there.
template <typename Req>
base::Status Histogram(server::Ctx& c, const Options& o, bool workflow) {
  base::Status answered = base::Ok();
  auto user = UserOf(c, o, &answered);
  if (!user) return answered;
  Req r;
  if (auto st = Parse(c, o, r); !st.ok()) return WriteError(c, 400, st.error().ToString());
  if (!o.search) return WriteError(c, 500, kLogUnavailable);
  HistogramOptions h;
  if (r.InProgress()) {
    h.indexes = {workflow ? o.search->WorkflowInProgressIndex() : o.search->EventInProgressIndex()};
  } else {
    h.indexes = workflow ? o.search->WorkflowSearchIndexes() : o.search->EventSearchIndexes();
  }
  h.query = r.Query(user->id());
  h.from = *r.FromDate;
  h.to = *r.ToDate;
  h.buckets = r.Buckets.value_or(0);
  h.group_by = r.GroupBy;
  h.top_n = r.TopN.value_or(0);
  // Validate has refused unknown names, and both tables have an entry for an empty groupBy, so
  // Missing does not return null here. For path the value is /, for responseStatus it is -1.
  h.missing = *Missing(workflow ? WorkflowGroupBy() : LogGroupBy(), r.GroupBy);
  h.metric = r.Metric;
  h.metric_field = r.MetricField;
  auto res = o.search->Histogram(c.Context(), h);
  if (!res.ok()) {
    // The cause goes to the log, and the client gets a fixed text.
    o.logger.Error().Err(res.error()).Msg("histogram request failed");
    return WriteError(c, 500, kHistogramFailed);
  }
  return SendResult(c, o, *res);
}

// Parses before it looks up the user, the reverse of Histogram, so bad parameters give a 400 here
// even when no user is found.
base::Status DlqHistogram(server::Ctx& c, const Options& o, const char* source) {
  DlqHistogramRequest r;
  if (auto st = Parse(c, o, r); !st.ok()) return WriteError(c, 400, st.error().ToString());
  // Must follow Parse, which may have filled Source from the query string, and come before Query,
  // which filters on it. The route alone thus decides which entries are counted.
  r.Source = source;
  base::Status answered = base::Ok();
  auto user = UserOf(c, o, &answered);
  if (!user) return answered;
  // The pointer is tested before it is used to ask for dead-letter support; lacking either gives
  // the same 500.
  if (!o.search || !o.search->HasElasticSearchDlq()) {
    return WriteError(c, 500, kHistogramUnavailable);
  }
  HistogramOptions h;
  h.indexes = o.search->DlqDataStreams(*user);
  h.query = r.Query(user->id());
  h.from = *r.FromDate;
  h.to = *r.ToDate;
  h.buckets = r.Buckets.value_or(0);
  h.group_by = r.GroupBy;
  h.top_n = r.TopN.value_or(0);
  h.missing = *Missing(DlqGroupBy(), r.GroupBy);
  auto res = o.search->Histogram(c.Context(), h);
  if (!res.ok()) {
    o.logger.Error().Err(res.error()).Msg("dlq histogram request failed");
    return WriteError(c, 500, kHistogramFailed);
  }
  return SendResult(c, o, *res);
}

base::Status DlqTopMatch(server::Ctx& c, const Options& o, const char* source) {
  DlqTopMatchRequest r;
  if (auto st = Parse(c, o, r); !st.ok()) return WriteError(c, 400, st.error().ToString());
  r.Source = source;
  base::Status answered = base::Ok();
  auto user = UserOf(c, o, &answered);
  if (!user) return answered;
  if (!o.search || !o.search->HasElasticSearchDlq()) {
    return WriteError(c, 500, kHistogramUnavailable);
  }
  // Oldest timestamp that may be counted. With a current time of 10,000,000 and a retention of
  // 4,000,000 milliseconds the bound is 6,000,000, and Query applies it beside fromDate.
  int64_t bound = NowMs(o) - user->quota().maxdlqretentiontimemillis();
  auto m = o.search->TopMatches(c.Context(), o.search->DlqDataStreams(*user),
                                r.TopN.value_or(0) == 0 ? 100 : *r.TopN, r.Field,
                                r.Query(user->id(), bound));
  if (!m.ok()) return WriteError(c, 500, m.error().ToString());
  return SendResult(c, o, MatchesJson(*m));
}

}  // namespace

// Keeps each request type in step with its workflow flag, which the handler templates rely on.
// Every route captures the shared_ptr by value, so the options live at least as long as the stored
// handlers.
void RegisterAnalyticsRoutes(server::Server& app, std::shared_ptr<Options> o) {
  app.Get("/v2/logs/values",
          [o](server::Ctx& c) { return TopMatch<EventTopMatchRequest>(c, *o, false); });
  app.Get("/v2/workflows/logs/values",
          [o](server::Ctx& c) { return TopMatch<WorkflowEventTopMatchRequest>(c, *o, true); });
  app.Get("/v2/logs/histogram",
          [o](server::Ctx& c) { return Histogram<EventsHistogramRequest>(c, *o, false); });
  app.Get("/v2/workflows/logs/histogram",
          [o](server::Ctx& c) { return Histogram<WorkflowEventsHistogramRequest>(c, *o, true); });
  // The dead-letter routes come in pairs that run the same handler and differ only in the source
  // text, which becomes the source term of the query.
  app.Get("/v2/dlq/histogram", [o](server::Ctx& c) { return DlqHistogram(c, *o, "zolvex"); });
  app.Get("/v2/workflows/dlq/histogram",
          [o](server::Ctx& c) { return DlqHistogram(c, *o, "workflow"); });
  app.Get("/v2/dlq/values", [o](server::Ctx& c) { return DlqTopMatch(c, *o, "zolvex"); });
  app.Get("/v2/workflows/dlq/values",
          [o](server::Ctx& c) { return DlqTopMatch(c, *o, "workflow"); });
}

}  // namespace zolvex::api::publicapi::logs
