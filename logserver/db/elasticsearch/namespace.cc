/*
 * Derives the object names from one prefix, builds the field mappings and sends them to
 * Elasticsearch in a fixed order. InitNamespace goes straight down: lifecycle policy, the two
 * templates that name that policy, then the two in-progress indexes, and the first failing step
 * ends the run. The mappings decide what the store's queries can filter and sort on, so a field
 * used there has to stay indexed here.
 */
#include "logserver/db/elasticsearch/namespace.h"

#include <boost/json.hpp>
#include <initializer_list>

#include "service/elasticsearch/operations.h"

namespace zolvex::logserver::db::elasticsearch {
namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;

namespace {

// Adds one property per key, all of the same type. A given setting name is a mapping parameter to
// switch off for these keys; a later call with the same key would replace its entry.
void Put(json::object& m, std::initializer_list<const char*> keys, const char* type,
         const char* setting = nullptr) {
  for (const char* k : keys) {
    json::object p{{"type", type}};
    if (setting != nullptr) p[setting] = "false";
    m[k] = std::move(p);
  }
}

json::object EventMapping() {
  json::object m;
  Put(m, {"@timestamp"}, "date");
  Put(m, {"streamId", "time"}, "long");
  Put(m,
      {"userId", "messageId", "state", "url", "topicName", "endpointName", "scheduleId",
       "queueName", "flowControlKey", "label", "callerIp", "host", "path"},
      "keyword");
  Put(m, {"error"}, "text");
  Put(m, {"responseStatus", "duration"}, "integer");
  // These values come back with a hit but are not indexed for search, so no filter should be built
  // on them.
  Put(m, {"nextDeliveryTime", "timeout", "period"}, "long", "index");
  // With "enabled" off, Elasticsearch keeps the object in the source without parsing it, so varied
  // header names do not each add a field to the mapping.
  Put(m, {"header", "responseHeaders", "callbackHeaders", "failureCallbackHeaders"}, "object",
      "enabled");
  Put(m, {"body", "responseBody"}, "text", "index");
  Put(m, {"dlqId", "method", "callback", "failureCallback", "retryDelayExpr", "redactFields"},
      "keyword", "index");
  Put(m, {"maxRetries", "rate", "parallelism"}, "integer", "index");
  return m;
}

json::object WorkflowMapping() {
  json::object m;
  Put(m, {"@timestamp"}, "date");
  Put(m, {"streamId", "time", "workflowCreatedAt"}, "long");
  Put(m,
      {"userId", "messageId", "state", "flowControlKey", "workflowRunId", "workflowUrl", "host",
       "path", "label", "callerIp"},
      "keyword");
  Put(m, {"error", "workflowRunResponse"}, "text");
  Put(m, {"duration", "responseStatus"}, "integer");
  Put(m, {"nextDeliveryTime", "invokerWorkflowCreatedAt"}, "long", "index");
  Put(m, {"headers", "responseHeaders", "stepInfo"}, "object", "enabled");
  Put(m, {"responseBody"}, "text", "index");
  Put(m, {"invokerWorkflowRunId", "invokerWorkflowUrl", "dlqId", "redactFields"}, "keyword",
      "index");
  return m;
}

// Has no state field, since being in this index is itself the state; the in-progress queries clear
// their state filter for that reason.
json::object InProgressMapping() {
  json::object m;
  Put(m, {"@timestamp"}, "date");
  Put(m, {"streamId", "time"}, "long");
  Put(m,
      {"userId", "messageId", "url", "topicName", "scheduleId", "queueName", "flowControlKey",
       "label", "callerIp", "host", "path"},
      "keyword");
  return m;
}

// One document stands for a run, not a message, so there is no messageId here and the run queries
// drop that filter.
json::object WorkflowInProgressMapping() {
  json::object m;
  Put(m, {"@timestamp"}, "date");
  Put(m, {"streamId", "time", "workflowCreatedAt"}, "long");
  Put(m,
      {"userId", "workflowRunId", "workflowUrl", "flowControlKey", "label", "callerIp", "host",
       "path"},
      "keyword");
  return m;
}

}  // namespace

// A prefix of "t1-" gives "t1-events_v2"; an empty one leaves the bare names. Set-up and store
// must get the same prefix to meet on the same objects.
Namespace NewElasticSearchNamespace(const std::string& prefix) {
  Namespace n;
  n.LogsRetentionPolicy = prefix + "logs-retention-policy";
  n.EventIndex = prefix + "events_v2";
  n.WorkflowIndex = prefix + "workflow_events_v2";
  n.EventsTemplate = prefix + "events_template_v2";
  n.WorkflowTemplate = prefix + "workflow_events_template_v2";
  n.EventInProgressIndex = prefix + "events_in_progress";
  n.WorkflowInProgressIndex = prefix + "workflow_events_in_progress";
  n.EventSearchIndexes = {n.EventIndex};
  n.WorkflowSearchIndexes = {n.WorkflowIndex};
  return n;
}

base::Status InitNamespace(const es::Context& ctx, const es::Client& c, const std::string& prefix) {
  Namespace n = NewElasticSearchNamespace(prefix);
  // The delete phase counts its 15 days from rollover, so an event written just after one rollover
  // can stay for about 16 days.
  json::object policy{
      {"policy",
       json::object{
           {"phases",
            json::object{
                {"hot", json::object{{"actions", json::object{{"rollover",
                                                               json::object{{"max_size", "100gb"},
                                                                            {"max_age", "1d"}}}}}}},
                {"delete",
                 json::object{{"min_age", "15d"},
                              {"actions", json::object{{"delete", json::object{}}}}}}}}}}};
  auto st = es::CreatePolicy(ctx, c, n.LogsRetentionPolicy, &policy);
  if (!st.ok()) return st;
  json::object events = EventMapping();
  st = es::CreateOrUpdateTemplate(ctx, c, n.EventsTemplate, {n.EventIndex}, true, &events,
                                  n.LogsRetentionPolicy);
  if (!st.ok()) return st;
  json::object workflow = WorkflowMapping();
  st = es::CreateOrUpdateTemplate(ctx, c, n.WorkflowTemplate, {n.WorkflowIndex}, true, &workflow,
                                  n.LogsRetentionPolicy);
  if (!st.ok()) return st;
  // Async durability acknowledges a write before the translog is synced to disk: cheaper writes,
  // but a node crash can lose the latest ones.
  json::object settings{{"index.translog.durability", "async"}};
  json::object in_progress = InProgressMapping();
  st = es::CreateOrUpdateIndex(ctx, c, n.EventInProgressIndex, &in_progress, &settings);
  if (!st.ok()) return st;
  json::object wf_in_progress = WorkflowInProgressMapping();
  return es::CreateOrUpdateIndex(ctx, c, n.WorkflowInProgressIndex, &wf_in_progress, &settings);
}

}  // namespace zolvex::logserver::db::elasticsearch
