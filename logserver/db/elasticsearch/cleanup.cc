/*
 * Deletes stored events and workflow events from Elasticsearch with asynchronous delete-by-query
 * tasks and keeps a list of recently started tasks in the key-value store. A filter, read from
 * JSON or built by the timer loop, goes through Validate, which normalizes and checks it, and then
 * Query, which turns it into the request body. StartIndexCleanup sends that body and records the
 * returned task id for ListIndexCleanupTasks. Requested and periodic cleanups share this path and
 * so the same checks. The periodic loop also skips a round while another delete-by-query task is
 * running.
 */
#include "logserver/db/elasticsearch/cleanup.h"

#include <boost/json.hpp>
#include <chrono>

#include "service/elasticsearch/json_number.h"
#include "service/elasticsearch/operations.h"
#include "service/elasticsearch/search.h"
#include "service/util/paramutil/param.h"

namespace zolvex::logserver::db::elasticsearch {

namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
using ::zolvex::util::paramutil::SplitCommaList;

namespace {

// An unset rate passes and leaves the choice to StartIndexCleanup. Of the set values -1 and those
// from 1 up pass, while 0 and -2 are refused. The dates are compared only when both are given.
base::Status CheckRateAndDates(const std::optional<int64_t>& rate,
                               const std::optional<int64_t>& from,
                               const std::optional<int64_t>& to) {
  if (rate && *rate != -1 && *rate <= 0)
    return base::Error("requestsPerSecond must be -1 or a positive integer");
  if (from && to && *to < *from) return base::Error("toDate must be greater than fromDate");
  return base::Ok();
}

// Adds a clause that matches when the field equals one of the values. An empty list adds no clause
// and so does not restrict the query; an empty "terms" list would match no document at all.
void Terms(json::array& clauses, const char* field, const std::vector<std::string>& values) {
  if (values.empty()) return;
  json::array list;
  for (const auto& v : values) list.emplace_back(v);
  clauses.push_back(json::object{{"terms", json::object{{field, std::move(list)}}}});
}

void Any(json::array& clauses, const char* field, const std::vector<std::string>& values) {
  if (values.empty()) return;
  clauses.push_back(es::OneOf(values, field, true));
}

// Both bounds are inclusive. Each gets its own range clause and both must hold, so from 100 and to
// 200 selects timestamps 100 through 200.
void Dates(json::array& clauses, const std::optional<int64_t>& from,
           const std::optional<int64_t>& to) {
  if (from) {
    clauses.push_back(
        json::object{{"range", json::object{{"@timestamp", json::object{{"gte", *from}}}}}});
  }
  if (to) {
    clauses.push_back(
        json::object{{"range", json::object{{"@timestamp", json::object{{"lte", *to}}}}}});
  }
}

// Clauses under "filter" must all match, so every property given narrows the deletion further.
// With no clause the query would match every document, which is why Validate insists on at least
// one property.
json::object Body(json::array clauses) {
  return json::object{
      {"query", json::object{{"bool", json::object{{"filter", std::move(clauses)}}}}}};
}

// Readers of the JSON form; an absent or null key leaves the member unset.
struct Reader {
  // Borrowed, not copied: the parsed JSON has to outlive the reader.
  const json::object& o;
  // Holds the first error. Once it is set, later reads do nothing, so FromJson can read all keys
  // in a row and check once at the end.
  base::Status err = base::Ok();

  void List(const char* key, std::vector<std::string>& out) {
    const json::value* v = o.if_contains(key);
    if (!err.ok() || v == nullptr || v->is_null()) return;
    if (!v->is_array()) {
      err = base::Error(std::string("invalid ") + key + ": expected a list of texts");
      return;
    }
    // Elements are appended as they are checked, so a bad one can leave the list partly filled;
    // FromJson then returns the error and drops the whole filter.
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) {
        err = base::Error(std::string("invalid ") + key + ": expected a list of texts");
        return;
      }
      out.emplace_back(e.get_string());
    }
  }
  void Int(const char* key, std::optional<int64_t>& out) {
    const json::value* v = o.if_contains(key);
    if (!err.ok() || v == nullptr || v->is_null()) return;
    auto n = es::JsonInt64(*v);
    if (n.ok()) {
      out = *n;
    } else {
      err = base::Error(std::string("invalid ") + key + ": expected an integer");
    }
  }
};

// The returned pointer refers into v and is valid only as long as v is.
base::Result<const json::object*> AsObject(const json::value& v) {
  if (!v.is_object()) return base::Error("invalid cleanup filter: expected an object");
  return &v.get_object();
}

}  // namespace

// Must run before Query, because it rewrites the lists that Query reads. A rate limit alone does
// not count as a filter property, since it selects no documents.
base::Status EventIndexCleanupFilter::Validate() {
  ZV_RETURN_IF_ERROR(CheckRateAndDates(RequestsPerSecond, FromDate, ToDate));
  bool any = FromDate.has_value() || ToDate.has_value();
  // Each list is replaced by its split form before the emptiness test, so a list that turns out
  // empty after splitting does not count as a filter.
  for (auto* l : {&UserId, &MessageId, &Url, &TopicName, &ScheduleId, &QueueName, &FlowControlKey,
                  &Label, &CallerIp, &Host, &Path}) {
    *l = SplitCommaList(*l);
    any = any || !l->empty();
  }
  if (!any) return base::Error("at least one event cleanup filter property is required");
  return base::Ok();
}

// Adds one clause per property that is set. Url and Label go through the shared es::OneOf helper,
// the other lists through exact "terms" matches.
json::object EventIndexCleanupFilter::Query() const {
  json::array c;
  Terms(c, "userId", UserId);
  Terms(c, "messageId", MessageId);
  Any(c, "url", Url);
  Terms(c, "topicName", TopicName);
  Terms(c, "scheduleId", ScheduleId);
  Terms(c, "queueName", QueueName);
  Terms(c, "flowControlKey", FlowControlKey);
  Any(c, "label", Label);
  Terms(c, "callerIp", CallerIp);
  Terms(c, "host", Host);
  Terms(c, "path", Path);
  Dates(c, FromDate, ToDate);
  return Body(std::move(c));
}

// Converts types only; the rules on rate, dates and required properties are applied later by
// Validate, when the cleanup is started. Keys not read here are ignored. The result holds copies
// and does not depend on v.
base::Result<EventIndexCleanupFilter> EventIndexCleanupFilter::FromJson(const json::value& v) {
  ZV_ASSIGN_OR_RETURN(const json::object* o, AsObject(v));
  EventIndexCleanupFilter f;
  Reader r{*o};
  r.Int("requestsPerSecond", f.RequestsPerSecond);
  r.List("userId", f.UserId);
  r.List("messageId", f.MessageId);
  r.List("url", f.Url);
  r.List("topicName", f.TopicName);
  r.List("scheduleId", f.ScheduleId);
  r.List("queueName", f.QueueName);
  r.List("flowControlKey", f.FlowControlKey);
  r.List("label", f.Label);
  r.List("callerIp", f.CallerIp);
  r.List("host", f.Host);
  r.List("path", f.Path);
  r.Int("fromDate", f.FromDate);
  r.Int("toDate", f.ToDate);
  if (!r.err.ok()) return r.err.error();
  return f;
}

base::Status WorkflowIndexCleanupFilter::Validate() {
  ZV_RETURN_IF_ERROR(CheckRateAndDates(RequestsPerSecond, FromDate, ToDate));
  // The creation time counts as a filter of its own, next to the dates and the lists.
  bool any = FromDate.has_value() || ToDate.has_value() || WorkflowCreatedAt.has_value();
  for (auto* l :
       {&UserId, &WorkflowRunId, &WorkflowUrl, &FlowControlKey, &Label, &CallerIp, &Host, &Path}) {
    *l = SplitCommaList(*l);
    any = any || !l->empty();
  }
  if (!any) return base::Error("at least one workflow cleanup filter property is required");
  return base::Ok();
}

json::object WorkflowIndexCleanupFilter::Query() const {
  json::array c;
  Terms(c, "userId", UserId);
  Terms(c, "workflowRunId", WorkflowRunId);
  Any(c, "workflowUrl", WorkflowUrl);
  // Tested for presence and not for value, so a creation time of 0 is still a condition.
  if (WorkflowCreatedAt) {
    c.push_back(json::object{{"term", json::object{{"workflowCreatedAt", *WorkflowCreatedAt}}}});
  }
  Terms(c, "flowControlKey", FlowControlKey);
  Any(c, "label", Label);
  Terms(c, "callerIp", CallerIp);
  Terms(c, "host", Host);
  Terms(c, "path", Path);
  Dates(c, FromDate, ToDate);
  return Body(std::move(c));
}

base::Result<WorkflowIndexCleanupFilter> WorkflowIndexCleanupFilter::FromJson(
    const json::value& v) {
  ZV_ASSIGN_OR_RETURN(const json::object* o, AsObject(v));
  WorkflowIndexCleanupFilter f;
  Reader r{*o};
  r.Int("requestsPerSecond", f.RequestsPerSecond);
  r.List("userId", f.UserId);
  r.List("workflowRunId", f.WorkflowRunId);
  r.List("workflowUrl", f.WorkflowUrl);
  r.Int("workflowCreatedAt", f.WorkflowCreatedAt);
  r.List("flowControlKey", f.FlowControlKey);
  r.List("label", f.Label);
  r.List("callerIp", f.CallerIp);
  r.List("host", f.Host);
  r.List("path", f.Path);
  r.Int("fromDate", f.FromDate);
  r.Int("toDate", f.ToDate);
  if (!r.err.ok()) return r.err.error();
  return f;
}

// These key names are the stored format that ListIndexCleanupTasks reads back, so both have to
// change together.
json::object IndexCleanupEntry::ToJson() const {
  return json::object{{"taskId", TaskId}, {"target", Target}, {"query", Query}};
}

// The prefix is joined to both target names: "dev_" gives "dev_events_in_progress". The client may
// be null, in which case starting a cleanup returns an error and the periodic loop does nothing.
IndexCleanup::IndexCleanup(std::shared_ptr<const es::Client> client,
                           std::shared_ptr<redis::Client> consensus, std::string prefix,
                           IndexCleanupSettings settings, logging::Logger log)
    : client_(std::move(client)),
      consensus_(std::move(consensus)),
      event_target_(prefix + "events_in_progress"),
      workflow_target_(prefix + "workflow_events_in_progress"),
      settings_(settings),
      log_(std::move(log)) {}

// The filter is taken by value because Validate rewrites its lists; the caller's copy stays as it
// was.
base::Result<std::string> IndexCleanup::EventIndexCleanup(const Context& ctx,
                                                          EventIndexCleanupFilter f) {
  ZV_RETURN_IF_ERROR(f.Validate());
  return StartIndexCleanup(ctx, event_target_, f.Query(), f.RequestsPerSecond);
}

base::Result<std::string> IndexCleanup::WorkflowIndexCleanup(const Context& ctx,
                                                             WorkflowIndexCleanupFilter f) {
  ZV_RETURN_IF_ERROR(f.Validate());
  return StartIndexCleanup(ctx, workflow_target_, f.Query(), f.RequestsPerSecond);
}

base::Result<std::string> IndexCleanup::StartIndexCleanup(const Context& ctx,
                                                          const std::string& target,
                                                          const json::object& body,
                                                          std::optional<int64_t> rate) {
  if (client_ == nullptr) return base::Error("elasticsearch not configured");
  // The rate of the request comes first, then the current setting, then 0. With a setting of 500,
  // a request for -1 sends -1 and a request without a rate sends 500.
  int64_t rps =
      rate ? *rate : (settings_.RequestsPerSecond ? settings_.RequestsPerSecond->load() : 0);
  ZV_ASSIGN_OR_RETURN(std::string task,
                      es::AsyncDeleteByQuery(ctx, *client_, {target}, body, false, rps));
  // Recording comes second because the entry needs the id that Elasticsearch assigns to the
  // started task.
  ZV_RETURN_IF_ERROR(SaveIndexCleanupTask(ctx, target, task, body));
  return task;
}

base::Status IndexCleanup::SaveIndexCleanupTask(const Context& ctx, const std::string& target,
                                                const std::string& task_id,
                                                const json::object& body) {
  std::string text;
  try {
    text = json::serialize(IndexCleanupEntry{task_id, target, body}.ToJson());
  } catch (const std::exception& e) {
    return base::Error(e.what()).Wrap("failed to encode index cleanup task reference");
  }
  auto tx = consensus_->TxPipeline();
  // Push and trim go out in one transaction. The newest entry is put in front and indexes 0 to 99
  // are kept, so a push onto 100 entries makes 101 and the oldest is dropped.
  tx.Do({"LPUSH", kIndexCleanupTasksKey, text});
  tx.Do({"LTRIM", kIndexCleanupTasksKey, "0", "99"});
  // By now the deletion is already running, so a failed write is logged with the task id and the
  // caller still receives that id.
  if (auto st = tx.Exec(ctx); !st.ok()) {
    log_.Error().Err(st.error()).Str("task_id", task_id).Msg("failed to track index cleanup task");
  }
  return base::Ok();
}

// Returns the newest task first, because entries are pushed at the front; the range matches the
// 100 that the trim keeps.
base::Result<std::vector<IndexCleanupEntry>> IndexCleanup::ListIndexCleanupTasks(
    const Context& ctx) {
  auto texts = consensus_->Do(ctx, {"LRANGE", kIndexCleanupTasksKey, "0", "99"}).Texts();
  if (!texts.ok()) return texts.error().Wrap("failed to list index cleanup task IDs");
  std::vector<IndexCleanupEntry> out;
  for (const auto& t : *texts) {
    boost::system::error_code ec;
    // With an error code, malformed text is reported through ec instead of an exception, so one
    // bad entry cannot end the listing.
    json::value v = json::parse(t, ec);
    const json::object* o = !ec && v.is_object() ? &v.get_object() : nullptr;
    const json::value* id = o ? o->if_contains("taskId") : nullptr;
    const json::value* target = o ? o->if_contains("target") : nullptr;
    const json::value* query = o ? o->if_contains("query") : nullptr;
    // A missing key is accepted, but a present one must have the right type. Only the query may
    // also be null, which leaves it at its default; a null taskId or target rejects the entry.
    bool ok = o != nullptr && (id == nullptr || id->is_string()) &&
              (target == nullptr || target->is_string()) &&
              (query == nullptr || query->is_object() || query->is_null());
    // A bad entry is logged with its raw text and left out, while the rest is still returned.
    if (!ok) {
      log_.Error()
          .Err(base::Error(ec ? ec.message() : "not an index cleanup entry"))
          .Str("task_id", t)
          .Msg("failed to decode index cleanup task");
      continue;
    }
    IndexCleanupEntry e;
    if (id) e.TaskId = std::string(id->get_string());  // may be missing: the listing says so
    if (target) e.Target = std::string(target->get_string());
    if (query && query->is_object()) e.Query = query->get_object();
    out.push_back(std::move(e));
  }
  return out;
}

// Runs until the sleep on ctx reports its end. It sleeps before the first round too, so a start of
// the process does not trigger a cleanup right away.
void IndexCleanup::PeriodicIndexCleanup(const Context& ctx) {
  // Read again before each sleep, so a changed frequency takes effect without a restart, once the
  // current sleep is over.
  auto period = [&] {
    return std::chrono::milliseconds(settings_.FrequencyMs ? settings_.FrequencyMs->load() : 0);
  };
  log_.Info().Msg("index cleanup thread started");
  while (ctx.SleepFor(period())) {
    // A missing switch counts as disabled. It is checked after each sleep, so cleanup can be
    // turned on and off while the loop runs.
    if (settings_.Enabled == nullptr || !settings_.Enabled->load()) {
      log_.Info().Msg("skipped index cleanup because it is disabled");
      continue;
    }
    if (client_ == nullptr) continue;
    // Asks Elasticsearch itself rather than the stored task list, which records started tasks but
    // not whether they have finished. If the check fails, the round is skipped as well.
    auto active = es::HasActiveDeleteByQueryTask(ctx, *client_);
    if (!active.ok()) {
      log_.Error().Err(active.error()).Msg("failed to check for active index cleanup tasks");
    } else if (*active) {
      log_.Info().Msg(
          "skipped index cleanup because another delete-by-query task is still running");
    } else {
      RunPeriodicIndexCleanup(ctx);
    }
  }
  log_.Info().Msg("index cleanup thread exited");
}

void IndexCleanup::RunPeriodicIndexCleanup(const Context& ctx) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Everything with a timestamp at or before now minus the maximum age is deleted; with an age of
  // 1000 and a time of 5000 the cutoff is 4000. Both indexes use the same cutoff.
  int64_t cutoff = now - kIndexCleanupMaxAgeMs;
  EventIndexCleanupFilter ef;
  // The end date alone satisfies Validate. The rate stays unset, so the configured one applies.
  ef.ToDate = cutoff;
  if (auto id = EventIndexCleanup(ctx, ef); !id.ok()) {
    log_.Error().Err(id.error()).Str("target", "events").Msg("index cleanup failed");
  } else {
    log_.Info().Str("task_id", *id).Str("target", "events").Msg("index cleanup started");
  }
  WorkflowIndexCleanupFilter wf;
  wf.ToDate = cutoff;
  // Started whether or not the event cleanup succeeded, so a failure on one target does not hold
  // up the other. Success here means that the task was started, not that it has finished.
  if (auto id = WorkflowIndexCleanup(ctx, wf); !id.ok()) {
    log_.Error().Err(id.error()).Str("target", "workflow_events").Msg("index cleanup failed");
  } else {
    log_.Info().Str("task_id", *id).Str("target", "workflow_events").Msg("index cleanup started");
  }
}

}  // namespace zolvex::logserver::db::elasticsearch
