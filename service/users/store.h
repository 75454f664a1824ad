// The user store: the users of the service and what belongs to each of them outside the message
// databases, all in the user-store database. User records are read through the replicated
// "users" cache, so authenticating a request costs no request to the server while a change on
// any node reaches every node; the other reads go to the server.
//
// Keys: "zolvex:users" (set of all ids), "zolvex:users:<id>" (the User record), and the user's
// own hashes under "zolvex:users:<id>:" (topics, queues, telemetry and the daily usage
// counters, see usage.h).
//
// GetUser is the way users reach the API and refuses a user whose record is not active;
// GetUserRecord gives the record in any state, for the admin side and the janitor.
//
// Safe for concurrent use by any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/cache/cache.h"
#include "service/cache/replicated.h"
#include "service/errors/zolvex_error.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/redisclient/client.h"
#include "service/util/redisutil/pipeline.h"
#include "service/util/sync/semaphore.h"

namespace zolvex::users {

using util::context::Context;
using UserPtr = std::shared_ptr<const proto::User>;

inline constexpr char kUserCacheName[] = "users";
inline constexpr char kResyncQueues[] = "RESYNC_QUEUES";
inline constexpr int kEventPermits = 10;

// The error GetUser wraps when the record exists but its `active` flag is off.
const base::Error& ErrUserInactive();  // "user is not active"
// The error PutUser and DeleteUser wrap for an id that is empty or holds ":": the id is one
// part of the user's keys, and a ":" in it would reach into another user's keys.
const base::Error& ErrInvalidUserId();  // "invalid user id"
// Ok for a usable user id; else an error wrapping ErrInvalidUserId that names the id.
base::Status CheckUserId(std::string_view user_id);

// Tells every node to re-synchronise its queues after a user is gone.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Notify(const Context& ctx, std::string_view kind) = 0;
};

// "zolvex:users:<id>": the key of a user's record; its own keys all begin with it and ":".
std::string UserRecordKey(std::string_view user_id);

// The stored name of a queue created at `created_at_ms`: the name, "-" and the time in decimal.
// The queue's stream is keyed by it, so a queue deleted and created again is a new queue.
std::string QueueNameWithCreatedAt(std::string_view queue_name, int64_t created_at_ms);

// Today in UTC as "YYYY-MM-DD".
std::string Today();
std::string UtcDate(std::chrono::system_clock::time_point t);

struct UserInfo {
  int64_t Requests = 0;
  int64_t Bandwidth = 0;
  int64_t WorkflowRequests = 0;
  int64_t WorkflowRunRequests = 0;
  std::vector<proto::Topic> Topics;
  int64_t QueueCount = 0;
  std::map<std::string, uint64_t> Telemetry;
};

struct RedisStats {
  uint32_t Hits = 0, Misses = 0, Timeouts = 0, TotalConns = 0, IdleConns = 0, StaleConns = 0;
  int PoolSize = 0;
};

struct ActiveUserInfos {
  std::map<std::string, UserInfo> Infos;
  std::map<std::string, proto::User> Users;
  int64_t UserCount = 0;
};

// Reads users straight from `client`, bypassing any cache.
base::Result<std::map<std::string, proto::User>> ListUsers(const Context& ctx,
                                                           redis::Client& client);
// nullptr when the record is missing.
base::Result<UserPtr> GetUser(const Context& ctx, redis::Client& client, std::string_view user_id);
// Today's request counts of the given users (0 without a counter).
base::Result<std::map<std::string, int64_t>> ListUsages(const Context& ctx, redis::Client& client,
                                                        const std::vector<std::string>& ids);

class Store {
 public:
  // Creates the "users" cache (writing this node's marker at once); its error is returned
  // unchanged. `notifier` may be null (nothing to tell).
  static base::Result<std::unique_ptr<Store>> New(std::shared_ptr<redis::Client> client,
                                                  std::shared_ptr<Notifier> notifier,
                                                  std::string node_id, logging::Logger log);

  void StartInvalidation(const Context& ctx);
  cache::ReplicatedKeyValue<proto::User>& UserCache() { return *user_cache_; }

  // The active user, nullptr when absent; an inactive one gives an error wrapping
  // ErrUserInactive().
  base::Result<UserPtr> GetUser(const Context& ctx, std::string_view user_id);
  // The record in any state, nullptr when absent.
  base::Result<UserPtr> GetUserRecord(const Context& ctx, std::string_view user_id);
  base::Status PutUser(const Context& ctx, const proto::User& user);
  // Removes the record, the set member and every key under "zolvex:users:<id>:", nothing else.
  base::Status DeleteUser(const Context& ctx, std::string_view user_id);
  base::Result<std::vector<std::string>> ListUserIds(const Context& ctx);
  base::Result<std::map<std::string, proto::User>> ListUsers(const Context& ctx);

  base::Result<UserInfo> GetUserInfo(const Context& ctx, std::string_view user_id);
  // Queues the reads on `p`; the info is filled when `p` executes.
  std::shared_ptr<UserInfo> GetUserInfoWithPipeline(const Context& ctx, std::string_view user_id,
                                                    redisutil::Pipeline& p);
  base::Result<ActiveUserInfos> ListActiveUserInfosAndQuotas(const Context& ctx);
  void PersistTelemetry(const std::map<std::string, std::map<std::string, uint64_t>>& counts);
  std::shared_ptr<util::sync::Semaphore> SemaphoreForEvents(const std::string& user_id);
  RedisStats GetRedisStats() const;

  // Usage counters and the daily limit (usage.cc).
  base::Result<int64_t> GetUsage(const Context& ctx, std::string_view user_id);
  base::Status IncrementUsage(const Context& ctx, std::string_view user_id,
                              const proto::Message& msg);
  // The counts IncrementUsage adds, for many messages of many users in one round trip.
  struct UsageDelta {
    int64_t messages = 0;
    int64_t bytes = 0;
    int64_t workflow_messages = 0;
    int64_t workflow_runs = 0;
  };
  base::Status AddUsage(const Context& ctx, const std::map<std::string, UsageDelta>& by_user);
  // nullopt when the user may go on; the user's quota must be set.
  std::optional<errors::ZolvexError> IsUserAboveQuota(const proto::User& user);
  base::Status CleanupUsages(const Context& ctx, std::string_view user_id, std::string_view date);
  base::Status CleanupBandwidth(const Context& ctx, std::string_view user_id,
                                std::string_view date);

  redis::Client& Client() { return *redis_; }

  // URL groups (topics.cc). The changes are WATCH transactions on the user's topics hash, so
  // concurrent changes of one group never overwrite each other and concurrent creations never
  // pass maxTopics together.
  base::Status PutTopic(const Context& ctx, std::string_view user_id, const proto::Topic& topic);
  // nullopt when there is no such group.
  base::Result<std::optional<proto::Topic>> GetTopic(const Context& ctx, std::string_view user_id,
                                                     std::string_view name);
  base::Result<int64_t> LenTopics(const Context& ctx, std::string_view user_id);
  base::Result<std::vector<proto::Topic>> ListTopics(const Context& ctx, std::string_view user_id);
  std::optional<errors::ZolvexError> DeleteTopic(const Context& ctx, std::string_view user_id,
                                                 std::string_view name);
  // Creates the group when needed; `headers`, when given, replace the group's headers.
  std::optional<errors::ZolvexError> AddEndpoints(
      const Context& ctx, std::string_view user_id, int32_t max_topics,
      int32_t max_endpoints_per_topic, std::string_view name,
      const std::vector<proto::Endpoint>& endpoints,
      const std::map<std::string, std::vector<std::string>>* headers);
  // A group left without endpoints is deleted when `may_delete`, else refused unchanged.
  std::optional<errors::ZolvexError> RemoveEndpoints(const Context& ctx, std::string_view user_id,
                                                     std::string_view name, bool may_delete,
                                                     const std::vector<proto::Endpoint>& endpoints);

  // Ordered queues (queues.cc). Every creation, change and deletion tells all nodes through the
  // notifier.
  using QueueResult = std::pair<std::optional<proto::Queue>, std::optional<errors::ZolvexError>>;
  // Creates or changes a queue; returns its stored name (see QueueNameWithCreatedAt).
  std::pair<std::string, std::optional<errors::ZolvexError>> PutQueue(
      const Context& ctx, std::string_view user_id, std::string_view queue_name, int32_t max_queues,
      std::optional<int32_t> parallelism, std::optional<bool> paused);
  QueueResult GetQueue(const Context& ctx, std::string_view user_id, std::string_view queue_name);
  base::Result<std::map<std::string, proto::Queue>> ListQueues(const Context& ctx,
                                                               std::string_view user_id);
  base::Result<int64_t> LenQueue(const Context& ctx, std::string_view user_id);
  // Removes the queue record and notes its stored name among the user's deleted queues, whose
  // streams are the coordinator's to cancel. Deleting a queue that does not exist succeeds.
  std::optional<errors::ZolvexError> DeleteQueue(const Context& ctx, std::string_view user_id,
                                                 std::string_view queue_name);
  // The deleted queues whose cancellation is still to be filed: stored name -> queue name.
  base::Result<std::map<std::string, std::string>> ListDeletedQueues(const Context& ctx,
                                                                     std::string_view user_id);
  // Drops a deleted queue's note once its cancellation is filed.
  base::Status ForgetDeletedQueue(const Context& ctx, std::string_view user_id,
                                  std::string_view stored_name);

 private:
  Store() = default;

  logging::Logger logger_;
  std::shared_ptr<redis::Client> redis_;
  std::unique_ptr<cache::ReplicatedKeyValue<proto::User>> user_cache_;
  std::unique_ptr<cache::InMemoryCache<std::string, std::shared_ptr<util::sync::Semaphore>>>
      user_event_limits_;
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace zolvex::users
