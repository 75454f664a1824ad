// The flow-control reads and operations of one message database as the public and admin APIs
// and the coordinator's monitors use them: the state of a key (FlowControl) and of a user's
// global parallelism (GlobalParallelism), pinning and unpinning the global parallelism, the
// repair of a lost global hand-over, the lists of keys that wait or are paused, the global
// waker task, and the rebuild of the parallelism counters from the pending entry lists.
//
// The functions take the database's client and partition count; they hold no state and may be
// called from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/util/redisutil/pipeline.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::database {

using redisutil::Client;
using redisutil::Context;

struct FlowControl {
  std::string FlowControlKey;
  int64_t WaitListSize = 0;
  int64_t ParallelismMax = 0;
  int64_t ParallelismCount = 0;
  int64_t RateMax = 0;
  int64_t RateCount = 0;
  int64_t RatePeriod = 0;
  int64_t RatePeriodStart = 0;
  bool IsPaused = false;
  bool IsPinnedParallelism = false;
  bool IsPinnedRate = false;

  // Every field, in this order.
  std::string ToJson() const;
};

struct GlobalParallelism {
  int64_t ParallelismMax = 0;
  int64_t ParallelismCount = 0;
  bool IsPinnedParallelism = false;

  // Zero and false fields left out.
  std::string ToJson() const;
};

// The message database these functions work on: its client and its number of partitions.
struct FlowControlDatabase {
  Client& client;
  int64_t partition_count;
};

base::Result<std::vector<FlowControl>> GetFlowControls(const Context& ctx,
                                                       const FlowControlDatabase& db,
                                                       std::string_view user,
                                                       const std::vector<std::string>& keys);
// A zero record with the error on failure.
std::pair<FlowControl, base::Status> GetFlowControl(const Context& ctx,
                                                    const FlowControlDatabase& db,
                                                    std::string_view user, std::string_view key);

// Queues the reads of one key and the readers that fill `record` (which must outlive Exec).
void AddFlowControlToPipe(const Context& ctx, redisutil::Pipeline& pipe, std::string_view user,
                          std::string_view key, int64_t partition, FlowControl* record);
void AddGlobalParallelismToPipe(const Context& ctx, redisutil::Pipeline& pipe,
                                std::string_view user, GlobalParallelism* record);

base::Status PinGlobalParallelism(const Context& ctx, const FlowControlDatabase& db,
                                  std::string_view user, int64_t value);
base::Status UnpinGlobalParallelism(const Context& ctx, const FlowControlDatabase& db,
                                    std::string_view user, int64_t quota_value);
// 1: the hand-over chain had been lost and was restarted; -1: restarted, but only the first
// 2000 waiters were looked at; 0: nothing was wrong.
base::Result<int64_t> RepairGlobalRoom(const Context& ctx, const FlowControlDatabase& db,
                                       std::string_view user);

base::Result<std::vector<std::string>> WaitlistFlowControlKeys(const Context& ctx,
                                                               const FlowControlDatabase& db,
                                                               std::string_view user);
base::Result<std::vector<std::string>> PausedFlowControlKeys(const Context& ctx,
                                                             const FlowControlDatabase& db,
                                                             std::string_view user);

base::Result<int64_t> AddGlobalWakerTask(const Context& ctx, const FlowControlDatabase& db,
                                         std::string_view user, int64_t score);
base::Result<int64_t> RemoveGlobalWakerTask(const Context& ctx, const FlowControlDatabase& db,
                                            std::string_view user);

// Recounts every parallelism counter from the pending entry lists; the entries read.
base::Result<int64_t> ResetParallelismCounters(const Context& ctx, const FlowControlDatabase& db);

}  // namespace zolvex::database
