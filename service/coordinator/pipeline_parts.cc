// STAND-IN until the worker, background-worker and DLQ libraries land.
#include "service/coordinator/pipeline_parts.h"

namespace zolvex::coordinator::parts {

std::unique_ptr<PartitionWorker> NewWorker(Coordinator&, const WorkerSpec&) { return nullptr; }
std::unique_ptr<QueueSupervisor> NewSupervisor(Coordinator&, const SupervisorSpec&) {
  return nullptr;
}
std::shared_ptr<backgroundworker::BackgroundWorker> NewBackgroundWorker(Coordinator&) {
  return nullptr;
}
void RunBackgroundWorker(backgroundworker::BackgroundWorker&, const Context&) {}
base::Status EnqueueCancelQueue(backgroundworker::BackgroundWorker&, const Context&,
                                const std::string&, const std::string&) {
  return base::Ok();
}
BackgroundFigures Figures(backgroundworker::BackgroundWorker&) { return {}; }
std::optional<Histograms> DlqLatency(dlq::Dlq&) { return std::nullopt; }
void CleanupDlq(dlq::Dlq&, const Context&, const proto::User&, const logging::Logger&) {}

}  // namespace zolvex::coordinator::parts
