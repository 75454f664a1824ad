// Cluster membership: every service node announces itself in the hash "cluster:nodes" of the
// consensus database and reads the announcements of all nodes, so that each node knows the set
// of live nodes. A change of the live set is signalled with one value on the cluster-events
// channel before State() and NodeCount() show it.
//
// State() and NodeCount() may be called from any thread; the push, pull, check and expiry loops
// run on threads of their own until Cancel() (the coordinator's shutdown) or destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/util/async/channel.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::cluster {

using redisutil::Client;
using redisutil::Context;
using Events = util::async::Channel<std::monostate>;

inline constexpr char kNodesKey[] = "cluster:nodes";

class Cluster {
 public:
  // Pushes this node's record and pulls the hash once (either failure is returned and nothing
  // is started), checks for changes, then starts the loops. Zero durations take the defaults:
  // heartbeat 5 s, validity 60 s.
  static base::Result<std::unique_ptr<Cluster>> New(std::shared_ptr<Client> redis,
                                                    logging::Logger logger, std::string node_id,
                                                    std::shared_ptr<Events> cluster_events,
                                                    std::chrono::nanoseconds heartbeat_interval,
                                                    std::chrono::nanoseconds validity);
  ~Cluster();

  // The live set sorted by id.
  std::vector<proto::Node> State() const;
  int32_t NodeCount() const { return node_count_.load(std::memory_order_acquire); }
  // Ends the loops (the node's record stays in the hash).
  void Cancel();

  // ---- exposed for tests: one run of a loop's work ----
  base::Status PushState(const Context& ctx);
  base::Status PullState(const Context& ctx);
  void CheckChanges();
  void RemoveExpiredNodesFromCluster(const Context& ctx);
  // Expiry period of the removal loop (1 h); tests shorten it before New's loops start.
  static void SetExpiryPeriodForTesting(std::chrono::nanoseconds period);

 private:
  Cluster();
  using NodeMap = std::map<std::string, proto::Node>;
  static int64_t NowMs();
  NodeMap filterExpiredNodes(const NodeMap& nodes) const;
  std::pair<NodeMap, bool> filterAndCompare() const ZV_REQUIRES_SHARED(mutex_);
  void scheduleWithFixedDelay(std::chrono::nanoseconds delay, std::function<void()> work);

  std::atomic<int32_t> node_count_{1};
  std::shared_ptr<Client> redis_;
  logging::Logger logger_;
  std::string id_;
  int64_t startedAt_ = 0;
  std::chrono::nanoseconds heartbeatInterval_{0};
  std::chrono::nanoseconds validDuration_{0};
  std::shared_ptr<Events> clusterEvents_;
  mutable base::SharedMutex mutex_;
  std::shared_ptr<const NodeMap> pulledNodes_ ZV_GUARDED_BY(mutex_);
  NodeMap activeNodes_ ZV_GUARDED_BY(mutex_);
  Context ctx_;
  util::context::CancelFunc cancelFunc_;
  std::vector<std::jthread> loops_;
};

}  // namespace zolvex::cluster
