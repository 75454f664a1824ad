/*
 * Numbers threads from 1 in the order of their first call, keeping the number thread-local.
 */
#include "kv/shared/sync/task_id.h"

#include <atomic>

namespace kv::shared::sync {

namespace {
std::atomic<int64_t> g_next_task_id{1};
}  // namespace

int64_t CurrentTaskId() {
  thread_local const int64_t id = g_next_task_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace kv::shared::sync
