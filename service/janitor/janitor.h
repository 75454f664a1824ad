// Janitor is the background task of every node that removes data whose time has passed: daily
// usage counters older than a week (weekly), cluster events older than a day and DLQ tier-change
// marks older than the user's DLQ retention (daily). Every job runs once at Start, then at its
// tick. Every node runs its own janitor: each job only removes what is older than a limit taken
// from the current time, so running it twice or on several nodes at once does no harm.
//
// Clearing a stale DLQ mark changes a user record that other nodes may be changing too: it is a
// WATCH transaction on the record that reads it afresh, clears the mark only when it is still
// stale, and writes the record with the user cache's invalidation in one MULTI/EXEC, so no
// concurrent change of the user is reverted and a deleted user is not written back.
//
// Start once; Shutdown (or destruction) ends the task after the job in hand. The jobs are also
// callable directly (tests, admin tools) from any thread; the task's jobs never overlap.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/notifier/notifier.h"
#include "service/pool/pool.h"
#include "service/proto/records.h"
#include "service/users/store.h"
#include "service/util/context/context.h"

namespace zolvex::janitor {

using util::context::Context;

inline constexpr auto kDailyPeriod = std::chrono::hours(24);
inline constexpr auto kWeeklyPeriod = std::chrono::hours(24 * 7);
// Usage counters dated before this many days ago are removed.
inline constexpr int kUsageRetentionDays = 7;

// How often the janitor's jobs run (tests shorten them).
struct Periods {
  std::chrono::milliseconds daily = kDailyPeriod;
  std::chrono::milliseconds weekly = kWeeklyPeriod;
};

class Janitor {
 public:
  // The store, pool and notifier must outlive the janitor.
  Janitor(users::Store& store, pool::Pool& pool, notifier::ClusterNotifier& notifier,
          const logging::Logger& logger);
  ~Janitor();
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // Starts the task and returns at once. Once.
  void Start(Periods periods = {});
  // Ends the task (a job in hand finishes first) and waits for it. Always succeeds.
  base::Status Shutdown();

  // The jobs, on the janitor's logger (component "janitor").
  std::map<std::string, proto::User> ListUsers();
  // Removes the request, bandwidth and usage-metric fields dated before `cutoff` (YYYY-MM-DD;
  // by default the UTC date 7 days ago).
  void CleanupUsages(const std::map<std::string, proto::User>& users, std::string cutoff = "");
  void CleanupStaleDlqUpdatedAt(const std::map<std::string, proto::User>& users);

 private:
  void Run(std::stop_token stop);
  void MeasureTime(std::string_view name, const std::function<void()>& job);
  // Clears the user's DLQ mark when the stored record still has a stale one; whether it did.
  base::Result<bool> ClearStaleDlqMark(const std::string& user_id, int64_t now_ms);

  users::Store* store_;
  pool::Pool* pool_;
  notifier::ClusterNotifier* notifier_;
  logging::Logger logger_;
  Periods periods_;
  Context ctx_;
  util::context::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace zolvex::janitor
