// For tests of the event stores: walks the grouped pages of one message (or workflow run) each,
// from the newest, and lists the ids the pages show in turn.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "logserver/db/db.h"

namespace zolvex::logserver::db {

// The ids shown, page by page, and the cursor the walk ended on (0 once the pages ended within
// `max_pages`). A page that fails shows "error: <its error>".
inline std::pair<std::vector<std::string>, uint64_t> WalkGroupedMessagePages(
    DB& db, const std::string& user, const types::Filter& f, int max_pages) {
  std::vector<std::string> seen;
  uint64_t cursor = 0;
  for (int page = 0; page < max_pages; ++page) {
    auto g = db.GroupEvents({user, cursor, 1, f});
    if (!g.ok()) return {{"error: " + g.error().ToString()}, cursor};
    if (!g->first.empty()) seen.push_back(g->first.front().Event.MessageId);
    cursor = g->second;
    if (cursor == 0) break;
  }
  return {seen, cursor};
}

inline std::pair<std::vector<std::string>, uint64_t> WalkGroupedRunPages(
    DB& db, const std::string& user, const types::WorkflowFilter& f, int max_pages) {
  std::vector<std::string> seen;
  uint64_t cursor = 0;
  for (int page = 0; page < max_pages; ++page) {
    auto g = db.GroupWorkflowEvents({user, cursor, 1, f});
    if (!g.ok()) return {{"error: " + g.error().ToString()}, cursor};
    if (!g->first.empty()) seen.push_back(g->first.front().WorkflowEvent.WorkflowRunId);
    cursor = g->second;
    if (cursor == 0) break;
  }
  return {seen, cursor};
}

}  // namespace zolvex::logserver::db
