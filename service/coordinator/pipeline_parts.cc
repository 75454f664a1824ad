#include "service/coordinator/pipeline_parts.h"

#include "service/backgroundworker/active_bulk_action.h"
#include "service/backgroundworker/background_worker.h"
#include "service/cache/replicated.h"
#include "service/dlq/dlq.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/publish/publisher.h"
#include "service/worker/worker.h"

namespace zolvex::coordinator::parts {
namespace {

class WorkerAdapter final : public PartitionWorker {
 public:
  explicit WorkerAdapter(std::unique_ptr<worker::Worker> w) : w_(std::move(w)) {}
  void Start(const Context& ctx) override { w_->Start(ctx); }
  void Stop() override { w_->Stop(); }

 private:
  std::unique_ptr<worker::Worker> w_;
};


}  // namespace

std::unique_ptr<PartitionWorker> NewWorker(Coordinator& c, const WorkerSpec& spec) {
  const Config& cfg = c.GetConfig();
  Coordinator* self = &c;
  auto w = worker::Worker::New(
      spec.partition, spec.database, &c.UserStore(), cfg.Cluster, cfg.Pool, &c.Executor(),
      spec.cancel, &c.WorkerMetrics(), cfg.SingleNodeMode, c.Logger(), *cfg.URLValidator,
      c.GetPublisher(), c.GetHostBlocker(), cfg.Region, c.GetDlq(), [self] { return self->Now(); },
      c.TaskHandlerBulkActions());
  if (w == nullptr) return nullptr;
  return std::make_unique<WorkerAdapter>(std::move(w));
}

std::unique_ptr<QueueSupervisor> NewSupervisor(Coordinator&, const SupervisorSpec&) {
  return nullptr;  // STAND-IN until the queue supervisor lands
}

base::Status NewActiveBulkActionMaps(Coordinator& c) {
  const Config& cfg = c.GetConfig();
  auto bg = backgroundworker::NewActiveBulkActionMap(util::context::Background(), cfg.ConsensusDb,
                                                     cfg.NodeId);
  if (!bg.ok()) return bg.error();
  auto th = backgroundworker::NewActiveBulkActionMap(util::context::Background(),
                                                     cfg.ConsensusDb, cfg.NodeId + ":taskHandler");
  if (!th.ok()) return th.error();
  c.SetActiveBulkActionMaps(std::shared_ptr<backgroundworker::ActiveBulkActionMap>(std::move(*bg)),
                            std::shared_ptr<TaskHandlerBulkActionMap>(std::move(*th)));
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

BackgroundFigures Figures(backgroundworker::BackgroundWorker& bg) {
  backgroundworker::Status s = bg.CurrentStatus();
  return BackgroundFigures{bg.InFlight(), bg.HandlerLimit(), s.Running, s.Restarting};
}

std::optional<Histograms> DlqLatency(dlq::Dlq& dlq) { return dlq.Metrics().LatencyHistogram; }

void CleanupDlq(dlq::Dlq& dlq, const Context& ctx, const proto::User& user,
                const logging::Logger& log) {
  dlq.Cleanup(ctx, user, log);
}

}  // namespace zolvex::coordinator::parts
