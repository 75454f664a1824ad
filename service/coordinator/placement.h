// Placement: which node of the cluster runs each partition worker and each ordered-queue
// supervisor. Every node computes the same answer from the same list of live nodes (ascending by
// id), so that, once the nodes agree on that list, each partition and each queue has exactly one
// owner: a partition belongs to the node at KeyHash(partition id) modulo the node count, a
// queue to the node at KeyHash(user id ":" queue name) modulo the node count (the queue name the
// user gave, not the stored one). When the list changes, every key is placed again by the same
// rule; each node stops what it no longer owns and starts what it newly owns at its next sync.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/proto/records.h"

namespace zolvex::coordinator {

// The owner's id among `nodes` (ascending by id); empty when there is no node.
std::string PartitionOwner(std::string_view partition_id, const std::vector<proto::Node>& nodes);
std::string QueueOwner(std::string_view user_id, std::string_view queue_name,
                       const std::vector<proto::Node>& nodes);

// What the queue sync does with one queue, given whether this node owns it, how many consumers
// of its supervisor are still live here, whether it is paused and its parallelism (> 0).
enum class QueueAction {
  kNothing,
  kStopAndRemove,
  kStart,    // no live consumer here: start a supervisor
  kRestart,  // live consumers, but not as many as the parallelism: stop, then start again
};
QueueAction DecideQueueAction(bool owned, int live_consumers, bool paused, int32_t parallelism);

// The consumer counts a node publishes: queues with a supervisor, those of parallelism 1, the
// consumers of all of them, and the supervisors hibernating now.
struct ConsumerCountMetric {
  int QueueCount = 0;
  int OrderedQueueCount = 0;
  int ConsumerCount = 0;
  int HibernatedQueueCount = 0;

  void Add(int32_t parallelism, bool hibernated) {
    ++QueueCount;
    if (parallelism == 1) ++OrderedQueueCount;
    ConsumerCount += parallelism;
    if (hibernated) ++HibernatedQueueCount;
  }
  // "{QueueCount:1 OrderedQueueCount:1 ConsumerCount:1 HibernatedQueueCount:0}"
  std::string String() const;
  friend bool operator==(const ConsumerCountMetric&, const ConsumerCountMetric&) = default;
};

}  // namespace zolvex::coordinator
