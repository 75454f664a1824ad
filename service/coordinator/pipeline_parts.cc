/*
 * Builds the workers, supervisors and background worker of a coordinator from its config and
 * shared parts, and puts adapters or plain functions in front of their concrete types. What is
 * built here keeps pointers into the coordinator, which therefore has to outlive it. The factories
 * read the bulk action map at the moment they are called, so NewActiveBulkActionMaps has to run
 * before them for its map to reach them.
 */
#include "service/coordinator/pipeline_parts.h"

#include "service/backgroundworker/active_bulk_action.h"
#include "service/backgroundworker/background_worker.h"
#include "service/cache/replicated.h"
#include "service/dlq/dlq.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/publisher.h"
#include "service/worker/queue_supervisor.h"
#include "service/worker/worker.h"

namespace zolvex::coordinator::parts {
namespace {

// Sole owner of its worker, which is destroyed with the adapter. Destruction does not call Stop
// here; that is left to the caller.
class WorkerAdapter final : public PartitionWorker {
 public:
  explicit WorkerAdapter(std::unique_ptr<worker::Worker> w) : w_(std::move(w)) {}
  void Start(const Context& ctx) override { w_->Start(ctx); }
  void Stop() override { w_->Stop(); }

 private:
  std::unique_ptr<worker::Worker> w_;
};

// Holds the supervisor by shared_ptr, so the supervisor lives on after the adapter if something
// else still refers to it.
class SupervisorAdapter final : public QueueSupervisor {
 public:
  explicit SupervisorAdapter(std::shared_ptr<worker::Supervisor> s) : s_(std::move(s)) {}
  void Start(const Context& ctx, bool single_node_mode) override {
    s_->Start(ctx, single_node_mode);
  }
  void Stop() override { s_->Stop(); }
  int LiveConsumersCount() const override { return s_->LiveConsumersCount(); }
  bool Hibernated() const override { return s_->Hibernated.load(); }
  // Set before Start, on the queue loop.
  void SetRestartSupervisorFn(std::function<void()> fn) override {
    s_->RestartSupervisorFn = std::move(fn);
  }

 private:
  std::shared_ptr<worker::Supervisor> s_;
};

}  // namespace

std::unique_ptr<PartitionWorker> NewWorker(Coordinator& c, const WorkerParams& params) {
  const Config& cfg = c.GetConfig();
  // The clock callback captures this pointer and asks the coordinator for the time on each call,
  // rather than keeping the time of construction.
  Coordinator* self = &c;
  auto w = worker::Worker::New(
      params.partition, params.database, &c.UserStore(), cfg.Cluster, cfg.Pool, &c.Executor(),
      params.cancel, &c.WorkerMetrics(), cfg.SingleNodeMode, c.Logger(), *cfg.URLValidator,
      c.GetPublisher(), c.GetHostBlocker(), cfg.Region, c.GetDlq(), [self] { return self->Now(); },
      c.ActiveBulkActions().get());
  // Null is passed on instead of being wrapped, so the caller has to test the result; an adapter
  // around null would only fail later, in Start.
  if (w == nullptr) return nullptr;
  return std::make_unique<WorkerAdapter>(std::move(w));
}

std::unique_ptr<QueueSupervisor> NewSupervisor(Coordinator& c, const SupervisorParams& params) {
  const Config& cfg = c.GetConfig();
  Coordinator* self = &c;
  // The supervisor gives each consumer a deliverer of its own.
  worker::ProcessContext pc{&c.UserStore(),
                            params.database,
                            cfg.Pool,
                            nullptr,
                            *cfg.URLValidator,
                            c.GetPublisher(),
                            &c.ConsumerOperationMetrics(),
                            true,
                            c.GetDlq(),
                            [self] { return self->Now(); },
                            c.ActiveBulkActions().get()};
  auto s = worker::NewSupervisor(params.cancel, params.stream, params.parallelism,
                                 c.HibernationTimeout(), c.GetHostBlocker(), cfg.Region,
                                 params.logger, pc);
  if (s == nullptr) return nullptr;
  // Applied before the supervisor is handed out, and so before anyone can start it. Only the two
  // lag poll fields come from the config; the others keep their defaults.
  worker::SupervisorTimings timings;
  timings.LagPollMin = cfg.Delays.QueueLagPollMin;
  timings.LagPollSpread = cfg.Delays.QueueLagPollSpread;
  s->SetTimings(timings);
  return std::make_unique<SupervisorAdapter>(std::move(s));
}

// The background context keeps the creation of the map free of any caller's cancellation. On
// failure the error is returned and the coordinator's current map is left in place.
base::Status NewActiveBulkActionMaps(Coordinator& c) {
  const Config& cfg = c.GetConfig();
  auto m = backgroundworker::NewActiveBulkActionMap(util::context::Background(), cfg.ConsensusDb,
                                                    cfg.NodeId);
  if (!m.ok()) return m.error();
  c.SetActiveBulkActionMap(std::shared_ptr<backgroundworker::ActiveBulkActionMap>(std::move(*m)));
  return base::Ok();
}

std::shared_ptr<backgroundworker::BackgroundWorker> NewBackgroundWorker(Coordinator& c) {
  const Config& cfg = c.GetConfig();
  return backgroundworker::NewBackgroundWorker(
      cfg.ConsensusDb, c.UserStore(), *cfg.Pool, c.GetPublisher(), c.SharedEventServerClient(),
      c.ActiveBulkActions(), cfg.BackgroundWorkerGoroutineLimit, c.Logger());
}

void RunBackgroundWorker(backgroundworker::BackgroundWorker& bg, const Context& ctx) {
  bg.Start(ctx);
}

base::Status EnqueueCancelQueue(backgroundworker::BackgroundWorker& bg, const Context& ctx,
                                const std::string& user_id, const std::string& queue_name) {
  return bg.EnqueueCancelQueue(ctx, user_id, queue_name);
}

// Running and Restarting come from one status call and so belong together. The in-flight count and
// the limit are read separately and may be from a slightly different moment.
BackgroundFigures Figures(backgroundworker::BackgroundWorker& bg) {
  backgroundworker::Status s = bg.CurrentStatus();
  return BackgroundFigures{bg.InFlight(), bg.HandlerLimit(), s.Running, s.Restarting};
}

std::optional<Histograms> DlqLatency(dlq::Dlq& dlq) { return dlq.Metrics().LatencyHistogram; }

// The quota is not checked here. The coordinator's cleanup loop skips users without both a
// positive size and a positive retention time before it calls this, and any new caller needs the
// same check.
void CleanupDlq(dlq::Dlq& dlq, const Context& ctx, const proto::User& user,
                const logging::Logger& log) {
  dlq.Cleanup(ctx, user, log);
}

}  // namespace zolvex::coordinator::parts
