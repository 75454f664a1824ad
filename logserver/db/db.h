// DB is the log server's event store: where the stream readers' events end up and where every
// log query is answered from. Two implementations exist: the in-memory store (db/memory) of the
// development server and the Elasticsearch store of hosted deployments.
//
// Implementations are safe for concurrent use: inserts of one user come from that user's
// writer only, queries from any number of API threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "logserver/types/types.h"

namespace zolvex::logserver::db {

class DB {
 public:
  virtual ~DB() = default;

  // Events of one user, in stream order.
  virtual base::Status InsertEventBatch(const std::string& user_id,
                                        const std::vector<types::StreamEvent>& events) = 0;
  virtual base::Status InsertWorkflowEventBatch(
      const std::string& user_id, const std::vector<types::StreamWorkflowEvent>& events) = 0;

  // Up to Count events older than the cursor, newest first, REQUESTED events left out.
  virtual base::Result<std::vector<types::Event>> SelectEvents(const types::LogRequest& r) = 0;
  // Every event of up to Count messages chosen from the cursor down, with the next cursor (0:
  // no further page).
  virtual base::Result<std::pair<std::vector<types::Event>, uint64_t>> GroupEvents(
      const types::LogRequest& r) = 0;
  virtual base::Result<std::vector<types::WorkflowEvent>> SelectWorkflowEvents(
      const types::LogWorkflowRequest& r) = 0;
  virtual base::Result<std::pair<std::vector<types::WorkflowEvent>, uint64_t>> GroupWorkflowEvents(
      const types::LogWorkflowRequest& r) = 0;

  // The stream entry id of the newest stored event ("0-0" when there is none).
  virtual base::Result<std::string> LatestEventId(const std::string& user_id) = 0;
  virtual base::Result<std::string> LatestWorkflowEventId(const std::string& user_id) = 0;

  virtual base::Result<int64_t> CountInProgressMessages(const types::LogRequest& r) = 0;
  virtual base::Result<int64_t> CountInProgressWorkflowRuns(const types::LogWorkflowRequest& r) = 0;
};

}  // namespace zolvex::logserver::db
