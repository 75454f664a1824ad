// The coordinator's links to the pipeline parts it builds and runs: the worker library's
// partition worker and queue supervisor, the background worker and the DLQ. Kept in one place so
// that the coordinator's own logic reads against the small interfaces of coordinator.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/coordinator/coordinator.h"

namespace zolvex::coordinator::parts {

std::unique_ptr<PartitionWorker> NewWorker(Coordinator& c, const WorkerParams& params);
std::unique_ptr<QueueSupervisor> NewSupervisor(Coordinator& c, const SupervisorParams& params);

// The replicated map of active bulk actions, shared by the background worker, the partition
// workers and the queue consumers.
base::Status NewActiveBulkActionMaps(Coordinator& c);
std::shared_ptr<backgroundworker::BackgroundWorker> NewBackgroundWorker(Coordinator& c);
void RunBackgroundWorker(backgroundworker::BackgroundWorker& bg, const Context& ctx);
base::Status EnqueueCancelQueue(backgroundworker::BackgroundWorker& bg, const Context& ctx,
                                const std::string& user_id, const std::string& queue_name);
struct BackgroundFigures {
  int in_flight = 0;
  int limit = 0;
  bool running = false;
  bool restarting = false;
};
BackgroundFigures Figures(backgroundworker::BackgroundWorker& bg);

std::optional<Histograms> DlqLatency(dlq::Dlq& dlq);
void CleanupDlq(dlq::Dlq& dlq, const Context& ctx, const proto::User& user,
                const logging::Logger& log);

}  // namespace zolvex::coordinator::parts
