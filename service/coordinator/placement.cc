/*
 * Places keys by hash modulo the node count and picks one action per queue from its ownership,
 * live consumers, pause state and parallelism. No state is kept between calls.
 */
#include "service/coordinator/placement.h"

#include "service/proto/cluster.pb.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::coordinator {

std::string PartitionOwner(std::string_view partition_id, const std::vector<proto::Node>& nodes) {
  // Must come before the modulo below, which would divide by zero.
  if (nodes.empty()) return "";
  uint64_t index = util::KeyHash(partition_id) % static_cast<uint64_t>(nodes.size());
  return nodes[static_cast<size_t>(index)].id();
}

std::string QueueOwner(std::string_view user_id, std::string_view queue_name,
                       const std::vector<proto::Node>& nodes) {
  return util::AssignedNodeId(user_id, queue_name, nodes);
}

QueueAction DecideQueueAction(bool owned, int live_consumers, bool paused, int32_t parallelism) {
  // Ownership is tested first, so a supervisor still registered with no live consumer is also
  // removed once its queue belongs elsewhere.
  if (!owned) return QueueAction::kStopAndRemove;
  if (live_consumers == 0) return paused ? QueueAction::kNothing : QueueAction::kStart;
  if (paused) return QueueAction::kStopAndRemove;
  // Both directions count as a mismatch: 3 live against parallelism 1 restarts too.
  if (live_consumers == parallelism) return QueueAction::kNothing;
  return QueueAction::kRestart;
}

std::string ConsumerCountMetric::String() const {
  return "{QueueCount:" + std::to_string(QueueCount) +
         " OrderedQueueCount:" + std::to_string(OrderedQueueCount) +
         " ConsumerCount:" + std::to_string(ConsumerCount) +
         " HibernatedQueueCount:" + std::to_string(HibernatedQueueCount) + "}";
}

}  // namespace zolvex::coordinator
