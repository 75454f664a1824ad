// The names of the log store's Elasticsearch objects, all derived from one prefix, and the
// set-up that makes them: one lifecycle policy (rollover daily or at 100 GB, delete after 15
// days), two data-stream templates for the event history and two plain indexes for what is in
// progress. Every step may run again; the log server repeats the whole set-up until it
// succeeds. Pure values and stateless calls: use from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "service/elasticsearch/client.h"

namespace zolvex::logserver::db::elasticsearch {

struct Namespace {
  std::string LogsRetentionPolicy;
  std::string EventIndex;
  std::string WorkflowIndex;
  std::string EventsTemplate;
  std::string WorkflowTemplate;
  std::string EventInProgressIndex;
  std::string WorkflowInProgressIndex;
  std::vector<std::string> EventSearchIndexes;
  std::vector<std::string> WorkflowSearchIndexes;
};

Namespace NewElasticSearchNamespace(const std::string& prefix);

inline constexpr char kInitNamespaceFailed[] = "failed to initialize elasticsearch namespace";
inline constexpr char kNamespaceInitialized[] = "elasticsearch namespace initialized";

base::Status InitNamespace(const ::zolvex::elasticsearch::Context& ctx,
                           const ::zolvex::elasticsearch::Client& c, const std::string& prefix);

}  // namespace zolvex::logserver::db::elasticsearch
