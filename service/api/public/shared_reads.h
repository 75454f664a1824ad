// Reads of the public API that the admin API shares: a user's queues with their lag, and the
// user's global parallelism per database of the pool.
//
// Stateless functions over the store and the pool given; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "service/api/public/pipeline.h"
#include "service/database/flow_control.h"
#include "service/pool/pool.h"
#include "service/users/store.h"

namespace zolvex::api::publicapi {

// One queue as the routes show it; Lag is the consumer group's lag plus its pending count (-2
// while the queue's stream or group does not exist yet).
struct QueueInfo {
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string Name;
  int32_t Parallelism = 0;
  int64_t Lag = 0;
  bool Paused = false;
  // {"createdAt","updatedAt","name","parallelism","lag","paused"}
  std::string ToJson() const;
};

// The user's queues, oldest first. `stored_names` shows each name with its creation-time
// suffix (the admin view); otherwise the plain name. Failures are InternalServerErrors.
std::pair<std::vector<QueueInfo>, MaybeError> ListQueuesWithLag(const Context& ctx,
                                                                users::Store& store,
                                                                pool::Pool& pool,
                                                                const proto::User& user,
                                                                bool stored_names);

// The user's global parallelism in each database of the pool, by database id; a failed read
// gives "failed to list global parallelism, pipeline failed <cause>, db <id>".
std::pair<std::map<std::string, database::GlobalParallelism>, MaybeError>
ListGlobalParallelismDetailed(const Context& ctx, pool::Pool& pool, const std::string& user_id);

}  // namespace zolvex::api::publicapi
