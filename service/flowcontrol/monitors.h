// The flow-control monitors: periodic checks, from outside, of the bookkeeping that the data
// layer's flow-control scripts keep. If a waker task is ever lost, its wait list waits forever;
// these find such lists and re-arm them, and report what the scripts themselves noticed.
//
//   CheckAssertions       logs (and takes out) the invariant violations the scripts recorded;
//   MonitorOldPelEntries  logs delivery tasks that have stayed pending for more than a day;
//   MonitorWakerTasks     re-arms non-empty wait lists nothing will wake, and each user's
//                         global room.
//
// The coordinator calls each for every database of the pool, one call at a time per monitor.
// They hold no state; every failure is logged and the sweep goes on; none returns an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/database/database.h"
#include "service/logging/logger.h"
#include "service/partition/partition.h"
#include "service/proto/records.h"
#include "service/proto/task.pb.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::flowcontrol {

using redisutil::Context;

inline constexpr std::chrono::hours pelEntryMaxAge{24};
inline constexpr int64_t pelEntryLogLimit = 100;
inline constexpr int64_t kAssertionBatch = 101;
inline constexpr int64_t kWaitListScanCount = 200;
inline constexpr std::chrono::milliseconds kSweepPause{10};

// What the monitors need of one message database.
struct MonitoredDatabase {
  std::string id;
  std::shared_ptr<redisutil::Client> client;
  std::vector<std::shared_ptr<partition::Partition>> partitions;

  static MonitoredDatabase Of(const database::Database& db) {
    return {db.DatabaseId(), db.SharedClient(), db.Partitions()};
  }
};
using Databases = std::map<std::string, MonitoredDatabase>;

// The pool's databases in the monitors' form.
Databases FromPool(const std::map<std::string, std::shared_ptr<database::Database>>& pool);

struct oldPelEntry {
  int64_t partitionId = 0;
  int64_t enteredAt = 0;  // Unix ms: the value stored for the entry in the PEL
  proto::Task task;
};

struct OldPelEntries {
  int64_t total = 0;
  std::vector<oldPelEntry> entries;  // at most pelEntryLogLimit
};

// The number of assertion texts taken (and logged).
int64_t CheckAssertions(const Context& ctx, const MonitoredDatabase& db,
                        const logging::Logger& log);

base::Result<OldPelEntries> findOldPelEntries(const Context& ctx, const MonitoredDatabase& db);
void MonitorOldPelEntries(const Context& ctx, const Databases& dbs, const logging::Logger& log);

void MonitorWakerTasks(const Context& ctx, const Databases& dbs, const logging::Logger& log);

}  // namespace zolvex::flowcontrol
