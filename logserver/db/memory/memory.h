// The in-memory event store of the development server: per user, one log of message events
// and one of workflow events, each in arrival (stream) order with indexes by message (run),
// the set of messages (runs) in progress and the REQUESTED event of each message.
//
// Nothing is ever removed: the store lives as long as the process, and a restart begins empty
// (the stream readers then read every user's streams from the start again).
//
// Thread safety: the user map is a concurrent map; each log has its own writer-preferring
// reader/writer lock (an insert takes it per event, a query for its whole walk), so queries and
// inserts of any number of threads may run at once. Handed-out records are copies.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logserver/db/db.h"
#include "service/util/collections/concurrent_map.h"

namespace zolvex::logserver::db::memory {

class UserStores;

class DB : public db::DB {
 public:
  DB();
  ~DB() override;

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
  UserStores& Stores(const std::string& user_id);
  ::zolvex::util::collections::ConcurrentMap<std::string, std::shared_ptr<UserStores>> users_;
};

// Whether a stored event passes the filter (exact, case-sensitive comparisons).
bool MatchesEvent(const proto::Event& e, const types::Filter& f);
bool MatchesWorkflowEvent(const proto::WorkflowEvent& e, const types::WorkflowFilter& f);

}  // namespace zolvex::logserver::db::memory
