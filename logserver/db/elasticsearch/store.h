// ElasticsearchDB is the log server's event store on Elasticsearch: every event is one
// document of a data stream kept 15 days, and every message or workflow run in flight one small
// document of an in-progress index, so that in-progress listings and counts never scan the
// history. A batch costs at most three bulk operations (delete what it closes, write its events,
// write what it leaves open); writing a batch twice leaves the same documents.
//
// Holds no mutable state: the batch writers of all users and the query handlers share one.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logserver/db/db.h"
#include "logserver/db/elasticsearch/namespace.h"
#include "service/elasticsearch/client.h"
#include "service/logging/logger.h"
#include "service/types/workflow.h"

namespace zolvex::logserver::db::elasticsearch {

inline constexpr char kInProgressState[] = "IN_PROGRESS";
inline constexpr char kRunProgressState[] = "RUN_PROGRESS";
inline constexpr int kGroupFetchLimit = 10000;
// Runs asked about in one query for their RUN_STARTED events.
inline constexpr size_t kRunsPerQuery = 100;

class ElasticsearchDB : public DB {
 public:
  ElasticsearchDB(std::shared_ptr<const ::zolvex::elasticsearch::Client> client,
                  const std::string& prefix, const logging::Logger& log);

  const Namespace& Names() const { return ns_; }

  base::Status InsertEventBatch(const std::string& user_id,
                                const std::vector<types::StreamEvent>& events) override;
  base::Status InsertWorkflowEventBatch(
      const std::string& user_id, const std::vector<types::StreamWorkflowEvent>& events) override;
  base::Result<std::vector<types::Event>> SelectEvents(const types::LogRequest& r) override;
  base::Result<std::pair<std::vector<types::Event>, uint64_t>> GroupEvents(
      const types::LogRequest& r) override;
  base::Result<std::vector<types::WorkflowEvent>> SelectWorkflowEvents(
      const types::LogWorkflowRequest& r) override;
  base::Result<std::pair<std::vector<types::WorkflowEvent>, uint64_t>> GroupWorkflowEvents(
      const types::LogWorkflowRequest& r) override;
  base::Result<std::string> LatestEventId(const std::string& user_id) override;
  base::Result<std::string> LatestWorkflowEventId(const std::string& user_id) override;
  base::Result<int64_t> CountInProgressMessages(const types::LogRequest& r) override;
  base::Result<int64_t> CountInProgressWorkflowRuns(const types::LogWorkflowRequest& r) override;

 private:
  base::Result<std::pair<std::vector<types::Event>, uint64_t>> eventsOfPicked(
      const types::LogRequest& r, const boost::json::object& pick_body,
      const std::vector<std::string>& pick_index, bool reset_on_ids);
  base::Result<std::pair<std::vector<types::WorkflowEvent>, uint64_t>> eventsOfRuns(
      const types::LogWorkflowRequest& r, const boost::json::object& pick_body,
      const std::vector<std::string>& pick_index, bool reset_on_runs);
  // Gives listed events without redact fields of their own those of their run.
  base::Status withRunRedactFields(const ::zolvex::elasticsearch::Context& ctx,
                                   const std::string& user_id,
                                   std::vector<types::WorkflowEvent>& rows);
  base::Result<std::string> latestId(const std::string& user_id,
                                     const std::vector<std::string>& index);

  std::shared_ptr<const ::zolvex::elasticsearch::Client> client_;
  logging::Logger logger_;
  Namespace ns_;
};

// Query bodies (exposed for tests).
boost::json::object MessageQueryFilter(const types::LogRequest& r);
boost::json::object WorkflowQueryFilter(const types::LogWorkflowRequest& r);
boost::json::object PaginateEventsQuery(const types::LogRequest& r);
boost::json::object SearchLastMessagesIdsQuery(types::LogRequest r);
// The events of the picked messages at or above the request's cursor that match its filter:
// those messages were shown on an earlier page.
boost::json::object SearchShownMessagesQuery(types::LogRequest r,
                                             const std::vector<std::string>& ids);
boost::json::object SearchInProgressMessagesQuery(types::LogRequest r);
boost::json::object CountInProgressMessagesQuery(types::LogRequest r);
boost::json::object PaginateWorkflowEventsQuery(const types::LogWorkflowRequest& r);
boost::json::object SearchLastWorkflowRunsQuery(types::LogWorkflowRequest r);
// As SearchShownMessagesQuery, for the picked runs.
boost::json::object SearchShownWorkflowRunsQuery(
    types::LogWorkflowRequest r, const std::vector<zolvex::types::WorkflowRunIdentifier>& runs);
boost::json::object SearchInProgressWorkflowRunsQuery(types::LogWorkflowRequest r);
boost::json::object CountInProgressWorkflowRunsQuery(types::LogWorkflowRequest r);
boost::json::object SearchRequestedEventsWithData(const std::set<std::string>& ids,
                                                  const std::string& user_id);
// The RUN_STARTED events of the runs given as {run id, creation time}.
boost::json::object SearchRunStartsQuery(const std::vector<std::pair<std::string, int64_t>>& runs,
                                         const std::string& user_id);
boost::json::object SearchEventsByWorkflowRunIdQuery(
    const std::vector<zolvex::types::WorkflowRunIdentifier>& runs, const std::string& user_id);

}  // namespace zolvex::logserver::db::elasticsearch
