// Bulk actions (cancelling many messages or workflow runs at once): their vocabulary, their
// identifiers, the cancel filter with its matching rules, and the tasks of the background
// worker's stream. Pure functions; the filter helpers change only the filter they are given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/proto/records.h"
#include "service/types/event.h"

namespace zolvex::types {

// What a bulk action acts on.
inline constexpr char kModeMessages[] = "zolvex";
inline constexpr char kModeWorkflow[] = "workflow";
inline constexpr char kBulkActionCancel[] = "cancel";
inline constexpr char kBulkActionInProgress[] = "IN_PROGRESS";
inline constexpr char kBulkActionFinished[] = "FINISHED";
inline constexpr char kActionPrefix[] = "action_";

// A cancel filter: query parameter name to its values.
using CancelFilter = std::map<std::string, std::vector<std::string>>;

// (deduplication id, action id): "action_" + SHA-256 hex of the canonical JSON
// {"Mode","Kind","Filter"} (values sorted in place), and ActionIdAt(that, n).
std::pair<std::string, std::string> NewActionIds(std::string_view mode, std::string_view kind,
                                                 CancelFilter& filter, int64_t n);
// "action_" + n + "_" + the deduplication id without its "action_" prefix.
std::string ActionIdAt(std::string_view deduplication_id, int64_t n);
// The deduplication id itself, used as an action id by older actions.
inline std::string LegacyActionId(std::string_view deduplication_id) {
  return std::string(deduplication_id);
}
// Inverts ActionIdAt; any other text is returned unchanged.
std::string ParseToDeduplicationId(std::string_view action_id);

// The filter as URL query text: keys sorted, keys and values escaped.
std::string EncodeFilter(const CancelFilter& filter);

void SetFilterInt(CancelFilter& filter, const std::string& key, int64_t value);
// The first value as a decimal integer (0 when absent or not a number; beyond the range, the
// nearest limit).
int64_t FilterInt(const CancelFilter& filter, const std::string& key);

bool MatchesCancelFilter(const CancelFilter& filter, const proto::Message& m);
bool MatchesWorkflowCancelFilter(const CancelFilter& filter, const proto::WorkflowRun& run);

// One entry of the background worker's task stream.
struct BackgroundWorkerTask {
  std::string ID;
  std::string Type;
  std::string UserId;
  std::string Mode;
  std::string ActionId;
  std::string QueueName;
};

inline constexpr char kTaskCancelQueue[] = "cancel_queue";
inline constexpr char kTaskCancelMessage[] = "cancel_message";

base::Result<BackgroundWorkerTask> ParseXMessageToBackgroundWorkerTask(std::string_view id,
                                                                       const StreamFields& fields);

}  // namespace zolvex::types
