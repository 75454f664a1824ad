/*
 * Tracks which nodes of the cluster are alive through one shared hash that holds a heartbeat
 * record per node. PushState writes this node's record and PullState replaces pulledNodes_ with a
 * fresh snapshot of all records; CheckChanges then derives activeNodes_ from that snapshot by
 * heartbeat age and sends an event when the set of ids differs. New runs these three once in that
 * order, then starts a loop for each, plus one that deletes expired records. mutex_ guards both
 * maps.
 */
#include "service/cluster/cluster.h"

#include <algorithm>

#include "service/proto/cluster.pb.h"

namespace zolvex::cluster {
namespace {

constexpr auto kDefaultHeartbeat = std::chrono::seconds(5);
constexpr auto kDefaultValidity = std::chrono::seconds(60);
std::atomic<int64_t> g_expiry_period_ns{std::chrono::nanoseconds(std::chrono::hours(1)).count()};

}  // namespace

// New reads the period once, so a change reaches only clusters created afterwards.
void Cluster::SetExpiryPeriodForTesting(std::chrono::nanoseconds period) {
  g_expiry_period_ns.store(period.count());
}

int64_t Cluster::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::unique_ptr<Cluster>> Cluster::New(std::shared_ptr<Client> redis,
                                                    logging::Logger logger, std::string node_id,
                                                    std::shared_ptr<Events> cluster_events,
                                                    std::chrono::nanoseconds heartbeat_interval,
                                                    std::chrono::nanoseconds validity) {
  std::unique_ptr<Cluster> c(new Cluster());
  std::tie(c->ctx_, c->cancelFunc_) = util::context::WithCancel(util::context::Background());
  c->redis_ = std::move(redis);
  c->logger_ = std::move(logger);
  c->id_ = std::move(node_id);
  c->clusterEvents_ = std::move(cluster_events);
  c->startedAt_ = NowMs();
  // Zero selects the default, here and for the validity.
  c->heartbeatInterval_ = heartbeat_interval.count() == 0 ? kDefaultHeartbeat : heartbeat_interval;
  c->validDuration_ = validity.count() == 0 ? kDefaultValidity : validity;
  // Push comes before pull so that the first snapshot already holds this node's own record. An
  // error in either returns before a loop has started.
  ZV_RETURN_IF_ERROR(c->PushState(c->ctx_));
  ZV_RETURN_IF_ERROR(c->PullState(c->ctx_));
  c->CheckChanges();
  Cluster* self = c.get();
  c->scheduleWithFixedDelay(c->heartbeatInterval_, [self] {
    if (auto st = self->PushState(self->ctx_); !st.ok()) {
      logging::LogError(st.error(), "Failed to push cluster state", self->logger_);
    }
  });
  c->scheduleWithFixedDelay(c->heartbeatInterval_, [self] {
    if (auto st = self->PullState(self->ctx_); !st.ok()) {
      logging::LogError(st.error(), "Failed to pull cluster state", self->logger_);
    }
  });
  c->scheduleWithFixedDelay(c->heartbeatInterval_, [self] { self->CheckChanges(); });
  c->scheduleWithFixedDelay(std::chrono::nanoseconds(g_expiry_period_ns.load()),
                            [self] { self->RemoveExpiredNodesFromCluster(self->ctx_); });
  return c;
}

Cluster::Cluster() : pulledNodes_(std::make_shared<NodeMap>()) {}

Cluster::~Cluster() {
  // Cancelling must come first: the loops end only when SleepFor returns false, and the join waits
  // for them.
  Cancel();
  loops_.clear();  // joins
}

void Cluster::Cancel() { cancelFunc_(); }

// The delay also precedes the first run, and it counts from the end of the work: a 5 s delay with
// 2 s of work gives starts 7 s apart.
void Cluster::scheduleWithFixedDelay(std::chrono::nanoseconds delay, std::function<void()> work) {
  Context ctx = ctx_;
  loops_.emplace_back([ctx, delay, work = std::move(work)] {
    while (ctx.SleepFor(std::chrono::duration_cast<util::context::Clock::duration>(delay))) {
      work();
    }
  });
}

base::Status Cluster::PushState(const Context& ctx) {
  proto::Node n;
  n.set_id(id_);
  n.set_startedat(startedAt_);
  n.set_lastheartbeat(NowMs());
  auto bytes = proto::Marshal(n);
  if (!bytes.ok()) {
    return base::Error("failed to marshal node state", bytes.error());
  }
  redis::Cmd c = redis_->Do(ctx, {"HSET", kNodesKey, id_, *bytes});
  if (c.Err()) return base::Error("failed to set node state: " + c.Err()->Message(), *c.Err());
  return base::Ok();
}

base::Status Cluster::PullState(const Context& ctx) {
  redis::Cmd c = redis_->Do(ctx, {"HGETALL", kNodesKey});
  auto all = c.Texts();
  if (!all.ok()) {
    return base::Error("failed to get cluster state", all.error());
  }
  auto pulled = std::make_shared<NodeMap>();
  // HGETALL alternates field and value, so the records sit at odd indexes: two nodes give four
  // texts, read at 1 and 3. One record that fails to decode fails the whole pull and leaves the
  // previous snapshot in place.
  for (size_t i = 1; i < all->size(); i += 2) {
    proto::Node n;
    if (auto st = proto::Unmarshal((*all)[i], &n); !st.ok()) {
      return base::Error("failed to unmarshal node state", st.error());
    }
    (*pulled)[n.id()] = n;
  }
  // Only the swap needs the lock; the exchange and the decoding run before it.
  base::WriterLock lock(mutex_);
  pulledNodes_ = std::move(pulled);
  return base::Ok();
}

Cluster::NodeMap Cluster::filterExpiredNodes(const NodeMap& nodes) const {
  const int64_t now = NowMs();
  const int64_t valid_ms = validDuration_.count() / 1'000'000;
  NodeMap live;
  for (const auto& [id, n] : nodes) {
    // A running node never counts itself out: with a heartbeat longer than the validity (the
    // development server's 24 h) it would otherwise leave the live set and stop serving.
    if (now < n.lastheartbeat() + valid_ms || id == id_) live[id] = n;
  }
  return live;
}

// The caller holds mutex_. Equal sizes with every live id already active mean equal sets, so a
// newer heartbeat alone is no change.
std::pair<Cluster::NodeMap, bool> Cluster::filterAndCompare() const {
  NodeMap live = filterExpiredNodes(*pulledNodes_);
  bool changed = live.size() != activeNodes_.size();
  for (const auto& [id, n] : live) {
    if (changed) break;
    if (!activeNodes_.count(id)) changed = true;
  }
  return {std::move(live), changed};
}

void Cluster::CheckChanges() {
  {
    base::ReaderLock lock(mutex_);
    if (!filterAndCompare().second) return;
  }
  base::WriterLock lock(mutex_);
  // The reader lock was released before this one was taken, so the comparison is repeated on the
  // current maps.
  auto [live, changed] = filterAndCompare();
  if (!changed) return;
  clusterEvents_->Send(std::monostate{});
  activeNodes_ = std::move(live);
  // The count stays at least 1, even when a pull found no records.
  node_count_.store(std::max<int32_t>(1, static_cast<int32_t>(activeNodes_.size())),
                    std::memory_order_release);
  std::string ids;
  for (const auto& [id, n] : activeNodes_) ids += (ids.empty() ? "" : ",") + id;
  logger_.Info().Str("cluster", ids).Msg("Cluster state changed");
}

void Cluster::RemoveExpiredNodesFromCluster(const Context& ctx) {
  std::shared_ptr<const NodeMap> pulled;
  {
    base::ReaderLock lock(mutex_);
    // The snapshot is replaced, never modified, so holding the pointer lets the deletions run
    // without the lock.
    pulled = pulledNodes_;
  }
  const int64_t now = NowMs();
  const int64_t valid_ms = validDuration_.count() / 1'000'000;
  for (const auto& [id, n] : *pulled) {
    // With a validity of 60000 ms and a heartbeat at 1000000, a node leaves the live set at
    // 1060000 and becomes removable at 1060001.
    if (id == id_ || !(n.lastheartbeat() + valid_ms < now)) continue;  // never this node
    logger_.Info().Msg("Removing expired node(" + id + ") from cluster");
    redis::Cmd c = redis_->Do(ctx, {"HDEL", kNodesKey, id});
    if (c.Err()) {
      logger_.Warn().Err(*c.Err()).Msg("Failed to remove expired node(" + id + ") from cluster");
    }
  }
}

std::vector<proto::Node> Cluster::State() const {
  base::ReaderLock lock(mutex_);
  std::vector<proto::Node> out;
  for (const auto& [id, n] : activeNodes_) out.push_back(n);
  return out;  // the map keeps them sorted by id
}

}  // namespace zolvex::cluster
