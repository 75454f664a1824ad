// Test fixture: service nodes in one process, sharing real embedded key-value servers (one
// for consensus and users, one pool database), each with its own pool, user store, cluster
// membership and coordinator, and recorders that catch a partition or queue served by two nodes
// at once. Test code only; one test thread drives it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "service/coordinator/coordinator.h"
#include "service/coordinator/pipeline_parts.h"
#include "service/dlq/redis/redis_dlq.h"
#include "service/logging/capture_sink.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::coordinator::nodetest {

// Who serves what now, and every moment two served the same key.
class ServingRegistry {
 public:
  void Begin(const std::string& key, const std::string& node) {
    std::lock_guard lock(mu_);
    auto& s = serving_[key];
    if (!s.empty()) ++overlaps_;
    s.insert(node);
    ++starts_[key];
  }
  void End(const std::string& key, const std::string& node) {
    std::lock_guard lock(mu_);
    serving_[key].erase(node);
  }
  int Overlaps() const {
    std::lock_guard lock(mu_);
    return overlaps_;
  }
  // key -> the one node serving it (keys served by none are left out).
  std::map<std::string, std::string> Owners() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [k, s] : serving_) {
      if (!s.empty()) out[k] = *s.begin();
    }
    return out;
  }
  int Starts(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = starts_.find(key);
    return it == starts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> serving_;
  std::map<std::string, int> starts_;
  int overlaps_ = 0;
};

// Serves between Start and the end of its context; Stop takes `stop_time`, as a worker waiting
// for schedule tasks in progress does.
class RecordingWorker final : public PartitionWorker {
 public:
  RecordingWorker(ServingRegistry& r, std::string node, WorkerParams params,
                  std::chrono::milliseconds stop_time, std::vector<std::string>* events,
                  std::mutex* events_mu)
      : r_(r),
        node_(std::move(node)),
        spec_(std::move(params)),
        stop_time_(stop_time),
        events_(events),
        events_mu_(events_mu) {}
  void Start(const Context& ctx) override {
    r_.Begin(spec_.partition_id, node_);
    ctx.Wait();
    r_.End(spec_.partition_id, node_);
  }
  void Stop() override {
    std::this_thread::sleep_for(stop_time_);
    Note("worker stopped " + spec_.partition_id);
    spec_.cancel();
  }
  void Note(const std::string& e) {
    if (events_ == nullptr) return;
    std::lock_guard lock(*events_mu_);
    events_->push_back(e);
  }

 private:
  ServingRegistry& r_;
  std::string node_;
  WorkerParams spec_;
  std::chrono::milliseconds stop_time_;
  std::vector<std::string>* events_;
  std::mutex* events_mu_;
};

// What a test keeps of each supervisor made: its parameters and its restart function, which stay
// usable after the coordinator dropped the supervisor.
struct SupervisorHandle {
  SupervisorParams params;
  std::mutex mu;
  std::function<void()> restart;
  void RequestRestart() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = restart;
    }
    if (fn) fn();
  }
};

class RecordingSupervisor final : public QueueSupervisor {
 public:
  RecordingSupervisor(ServingRegistry& r, std::string node, std::shared_ptr<SupervisorHandle> h)
      : r_(r), node_(std::move(node)), h_(std::move(h)), live_(h_->params.parallelism) {}
  // Live from construction until its loop ends, as the worker library's supervisor is: its
  // consumers exist before Start, so a sync between the start and the loop sees them.
  void Start(const Context& ctx, bool) override {
    const std::string key = h_->params.user_id + "/" + h_->params.queue_name;
    r_.Begin(key, node_);
    ctx.Wait();
    r_.End(key, node_);
    live_.store(0);
  }
  void Stop() override { h_->params.cancel(); }
  int LiveConsumersCount() const override { return live_.load(); }
  bool Hibernated() const override { return false; }
  void SetRestartSupervisorFn(std::function<void()> fn) override {
    std::lock_guard lock(h_->mu);
    h_->restart = std::move(fn);
  }

 private:
  ServingRegistry& r_;
  std::string node_;
  std::shared_ptr<SupervisorHandle> h_;
  std::atomic<int> live_;
};

// A real worker of the worker library, recorded like the others.
class RecordedRealWorker final : public PartitionWorker {
 public:
  RecordedRealWorker(ServingRegistry& r, std::string node, std::string key,
                     std::unique_ptr<PartitionWorker> inner)
      : r_(r), node_(std::move(node)), key_(std::move(key)), inner_(std::move(inner)) {}
  void Start(const Context& ctx) override {
    r_.Begin(key_, node_);
    inner_->Start(ctx);
    r_.End(key_, node_);
  }
  void Stop() override { inner_->Stop(); }

 private:
  ServingRegistry& r_;
  std::string node_, key_;
  std::unique_ptr<PartitionWorker> inner_;
};

// The shared servers and the node factory.
class Servers {
 public:
  Servers() { consensus_ = *redisutil::NewRedisClient(consensus_kv_.URL(), 0); }
  zolvex::testing::EmbeddedKv consensus_kv_, pool_kv_, second_pool_kv_;
  std::shared_ptr<redis::Client> consensus_;
};

struct NodeOptions {
  bool recording_workers = true;
  bool real_workers = false;      // the worker library's, recorded
  bool real_supervisors = false;  // the worker library's
  bool recording_supervisors = true;
  std::chrono::milliseconds heartbeat{100};
  std::chrono::milliseconds validity{600};
  bool single_node_mode = false;
  Timings delays{std::chrono::milliseconds(400), std::chrono::milliseconds(300),
                 std::chrono::milliseconds(300), std::chrono::milliseconds(100)};
  Clock* clock = nullptr;
  std::chrono::milliseconds worker_stop_time{0};
  bool no_background_worker = false;
  bool streams_dlq = false;  // the DLQ of DLQ mode "redis"
  // How long building one worker takes (a slow sync).
  std::chrono::milliseconds worker_build_time{0};
};

class Node {
 public:
  Node(Servers& s, std::string id, ServingRegistry& registry, int64_t partitions,
       NodeOptions o = {})
      : id_(std::move(id)), registry_(registry) {
    sink_ = std::make_shared<logging::CaptureSink>();
    log_ = logging::CaptureLogger(sink_, logging::Level::kInfo).With({logging::Str("node", id_)});
    pool_events_ = std::make_shared<pool::PoolEvents>(100);
    pool::Pool::Options po;
    po.consensus = s.consensus_;
    po.events = pool_events_;
    po.partitions_per_db = partitions;
    po.logger = log_;
    po.credentials = {{"pool", s.pool_kv_.Password()}, {"pool2", s.second_pool_kv_.Password()}};
    po.first_sync = std::chrono::milliseconds(100);
    po.sync_period = std::chrono::milliseconds(200);
    po.sync_jitter = std::chrono::milliseconds(50);
    pool_ = std::move(*pool::Pool::New(po));
    store_ = std::move(*users::Store::New(s.consensus_, nullptr, id_, log_));
    cluster_events_ = std::make_shared<cluster::Events>(100);
    cluster_ = std::move(
        *cluster::Cluster::New(s.consensus_, log_, id_, cluster_events_, o.heartbeat, o.validity));
    queue_events_ = std::make_shared<notifier::QueueEvents>(1);
    Config c;
    c.NodeId = id_;
    c.Logger = log_;
    c.Pool = pool_.get();
    c.UserStore = store_.get();
    c.Cluster = cluster_.get();
    c.URLValidator = *validation::URLValidator::New(true, {}, {});
    c.ClusterEvents = cluster_events_;
    c.PoolEvents = pool_events_;
    c.QueueSyncEvents = queue_events_;
    c.SingleNodeMode = o.single_node_mode;
    c.ConsensusDb = s.consensus_;
    std::tie(ctx_, cancel_) = util::context::WithCancel(util::context::Background());
    c.CancelFn = cancel_;
    c.Delays = o.delays;
    c.LoopClock = o.clock;
    c.NoBackgroundWorker = o.no_background_worker;
    if (o.streams_dlq) c.Dlq = dlq::redis::NewRedis(*pool_, log_);
    if (o.real_workers) {
      c.NewWorker = [this](Coordinator& co,
                           const WorkerParams& params) -> std::unique_ptr<PartitionWorker> {
        auto inner = parts::NewWorker(co, params);
        if (inner == nullptr) return nullptr;
        return std::make_unique<RecordedRealWorker>(registry_, id_, params.partition_id,
                                                    std::move(inner));
      };
    } else if (o.recording_workers) {
      auto stop_time = o.worker_stop_time;
      auto build_time = o.worker_build_time;
      c.NewWorker = [this, stop_time, build_time](Coordinator&, const WorkerParams& params) {
        std::this_thread::sleep_for(build_time);
        return std::make_unique<RecordingWorker>(registry_, id_, params, stop_time, &events_,
                                                 &events_mu_);
      };
    }
    if (o.real_supervisors) {
      c.NewSupervisor = [](Coordinator& co, const SupervisorParams& params) {
        return parts::NewSupervisor(co, params);
      };
    } else if (o.recording_supervisors) {
      c.NewSupervisor = [this](Coordinator&, const SupervisorParams& params) {
        auto h = std::make_shared<SupervisorHandle>();
        h->params = params;
        std::lock_guard lock(events_mu_);
        supervisors_made_.push_back(h);
        return std::make_unique<RecordingSupervisor>(registry_, id_, h);
      };
    }
    auto made = Coordinator::New(std::move(c));
    EXPECT_TRUE(made.ok()) << made.error().ToString();
    coordinator_ = std::move(*made);
  }
  ~Node() {
    coordinator_.reset();
    cluster_.reset();
    (void)pool_->Shutdown();
  }
  void Start() {
    coordinator_->Start(ctx_);
    queue_events_->TrySend("start");
  }
  // Asks for a queue sync, as the notifier does for a queue event.
  void NotifyQueues() { queue_events_->TrySend("notify"); }

  Coordinator& C() { return *coordinator_; }
  cluster::Cluster& Membership() { return *cluster_; }
  pool::Pool& Pool() { return *pool_; }
  users::Store& Store() { return *store_; }
  logging::CaptureSink& Log() { return *sink_; }
  const Context& StartContext() const { return ctx_; }
  pool::PoolEvents& PoolEvents() { return *pool_events_; }
  std::vector<std::string> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  void NoteEvent(const std::string& e) {
    std::lock_guard lock(events_mu_);
    events_.push_back(e);
  }
  std::vector<std::shared_ptr<SupervisorHandle>> SupervisorsMade() {
    std::lock_guard lock(events_mu_);
    return supervisors_made_;
  }
  const std::string& Id() const { return id_; }

 private:
  std::string id_;
  ServingRegistry& registry_;
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::Logger log_;
  std::shared_ptr<pool::PoolEvents> pool_events_;
  std::unique_ptr<pool::Pool> pool_;
  std::unique_ptr<users::Store> store_;
  std::shared_ptr<cluster::Events> cluster_events_;
  std::unique_ptr<cluster::Cluster> cluster_;
  std::shared_ptr<notifier::QueueEvents> queue_events_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Coordinator> coordinator_;
  std::mutex events_mu_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<SupervisorHandle>> supervisors_made_;
};

using base::testing::Eventually;

}  // namespace zolvex::coordinator::nodetest
