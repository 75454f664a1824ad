// Supervisor serves one ordered queue on this node: it reads the queue's stream through the
// consumer group ("group", consumer "consumer") and feeds the entries, in stream order, to
// `Parallelism` consumers over a channel of the same capacity, so that at most `Parallelism`
// entries are in delivery at once. On start it first re-feeds the entries handed out before and
// never acknowledged. A queue that shows no new entry for the hibernation time-out stops
// reading and only polls the group's lag every 10 to 20 s until an entry arrives.
//
// The coordinator builds a supervisor with NewSupervisor, sets RestartSupervisorFn, runs Start
// on a thread of its own and may call Stop, LiveConsumersCount and read Hibernated from other
// threads. Every way out of Start cancels the supervisor's context, which ends its consumers;
// Start returns once they have ended. A consumer then takes no new entry and starts no new
// request, and its waits (retry delays, reads) end at once; a request it has in flight is let
// finish and settle for up to RequestGrace, so that a supervisor replaced by the coordinator
// (a new parallelism) does not leave an answered delivery to be delivered again. REQUIRES: the
// thread that runs Start holds a reference of its own (NewSupervisor gives a shared pointer), so
// that the supervisor outlives Start. Not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "service/database/database.h"
#include "service/deliver/host_blocker.h"
#include "service/logging/logger.h"
#include "service/util/context/context.h"
#include "service/worker/queue_consumer.h"

namespace zolvex::worker {

// The coordinator's hibernation time-out, shared by every supervisor and read at each check.
using SharedHibernationTimeout = std::shared_ptr<std::atomic<std::chrono::nanoseconds>>;

inline constexpr char kLogPanicOnSupervisor[] = "panic on a supervisor: {}\n{}";
inline constexpr char kLogStartingSupervisor[] = "starting supervisor {}";
inline constexpr char kLogStoppingSupervisor[] = "stopping supervisor {}";
inline constexpr char kLogCreateGroupFailed[] = "Could not create consumer group";
inline constexpr char kLogGetPelFailed[] = "Could not get PEL";
inline constexpr char kLogStartingWithPel[] = "starting consumers with {} entries in the PEL";
inline constexpr char kLogPelTooLong[] = "there are more than 1000 entries in the PEL {}";
inline constexpr char kLogRestartUnknownOutcome[] =
    "restarting supervisor: outcome of the read is unknown";
inline constexpr char kErrReadQueue[] = "encountered an error while reading queue";
inline constexpr char kLogTrimFailed[] = "encountered an error while trimming queue";
inline constexpr char kLogHibernating[] =
    "Hibernating supervisor {} timeSinceLastPut:{} , hibernationTimeout:{}";
inline constexpr char kLogLagCheckFailed[] =
    "encountered an error while checking if queue has a new message";
inline constexpr char kLogPelWhileHibernated[] = "supervisor({}) encountered {} items in PEL : ";
inline constexpr char kLogWakingUp[] = "Waking up from hibernation {}, lag:{}";
inline constexpr char kLogSupervisorStreamDeleted[] = "Stream is deleted. Closing supervisor {}";
inline constexpr char kLogClosingSupervisor[] = "Closing supervisor {}";
inline constexpr char kLogCancellingSupervisor[] = "Cancelling supervisor and its consumers";

// The pauses of a supervisor; the defaults are the service's, the development server and tests
// shorten them.
struct SupervisorTimings {
  std::chrono::nanoseconds LagPollMin = std::chrono::seconds(10);
  std::chrono::nanoseconds LagPollSpread = std::chrono::seconds(10);
  std::chrono::nanoseconds UnknownOutcomePause = std::chrono::seconds(30);
  // How long a stopped supervisor lets its consumers' requests in flight be answered before
  // they are cut off (and their entries delivered again by the next start). Below the node's
  // shutdown drain of its coordinator (10 s), so that a stopping node still waits for them.
  std::chrono::nanoseconds RequestGrace = std::chrono::seconds(8);
};

class Supervisor {
 public:
  // See NewSupervisor. `consumer_calls` replaces the task handler's calls of every consumer
  // (tests only; empty: the task handler).
  Supervisor(CancelFunc cancel_fn, std::string stream, int parallelism,
             SharedHibernationTimeout hibernation_timeouts,
             std::shared_ptr<deliver::HostBlocker> host_blocker, const std::string& region,
             logging::Logger logger, const ProcessContext& process_context,
             QueueTaskCalls consumer_calls = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until the context ends or the read loop stops. `ctx` must be the context that the
  // supervisor's cancel function ends. Call once.
  void Start(const Context& ctx, bool single_node);
  // Drops the entries waiting in the channel (they stay pending and are re-fed by the next
  // start) and cancels the supervisor and its consumers. Any thread.
  void Stop();
  // The consumers whose loop has not ended.
  int LiveConsumersCount() const;

  // Before Start only.
  void SetTimings(SupervisorTimings timings) { timings_ = timings; }
  void SetTimingsForTesting(SupervisorTimings timings) { SetTimings(timings); }

  const std::string Stream;
  const int Parallelism;
  const SharedHibernationTimeout HibernationTimeouts;
  std::atomic<bool> Hibernated{false};
  // Set by the coordinator before Start; called after an unknown outcome of a read.
  std::function<void()> RestartSupervisorFn;

 private:
  void run(const Context& ctx, bool single_node);
  // False when the context ended while waiting for room.
  bool put(const Context& ctx, database::StreamEntry entry);
  void waitForHibernation(const Context& ctx);
  void hibernateIf(std::chrono::steady_clock::time_point last_put);
  void logOnExit(const base::Error& err);
  std::chrono::nanoseconds hibernationTimeout() const;
  void joinConsumers();
  // After the supervisor's context ended: waits (at most RequestGrace) for every consumer to
  // close, then ends the requests still in flight.
  void endRequests();

  CancelFunc cancelFn_;
  logging::Logger logger_;
  std::shared_ptr<database::Database> database_;
  std::vector<std::unique_ptr<Consumer>> consumers_;
  std::shared_ptr<QueueChannel> messagesChannel_;
  // The consumers' requests are sent under it (see handleTask); it ends
  // RequestGrace after the supervisor's context, or once every consumer has closed.
  Context requests_;
  CancelFunc cancelRequests_;
  SupervisorTimings timings_;
  base::Mutex threadsMu_;
  std::vector<std::thread> threads_ ZV_GUARDED_BY(threadsMu_);
};

// A supervisor of `parallelism` consumers (at least 1) for the queue stream `stream` of
// `process_context.Database`. Each consumer gets a copy of the process context with a Deliverer
// of its own (the context's URL validator, metrics and user store, the consumer's logger, the
// node's host blocker and region) and IsConsumer set. `cancel_fn` must end the context that
// Start will be given.
std::shared_ptr<Supervisor> NewSupervisor(CancelFunc cancel_fn, std::string stream, int parallelism,
                                          SharedHibernationTimeout hibernation_timeouts,
                                          std::shared_ptr<deliver::HostBlocker> host_blocker,
                                          const std::string& region, logging::Logger logger,
                                          const ProcessContext& process_context);

// The live consumers of `s`; 0 for an absent supervisor.
int LiveConsumersCount(const Supervisor* s);

}  // namespace zolvex::worker
