#include "kv/shared/sync/locks/exclusive_combiner.h"

#include <chrono>

#include "kv/shared/sync/locks/futex.h"

namespace kv::shared::sync::locks {

namespace {
// About a microsecond or two of pauses, which every waiter spends: a caller whose function is
// next, or that receives the role, often sees it before going to sleep.
constexpr int kSpins = 64;
// A waiter with fewer than kNearJobs jobs ahead of its own (the running one included) keeps
// spinning, for at most kNearSpinNanos: its function has likely run by then, and a sleep with
// its wake-up costs the waiter and the combiner about as much CPU (tens of microseconds on a
// busy virtual machine) besides the wake-up's delay. A waiter further back sleeps after its
// first pauses. The count is a guess (tickets and queue order may differ by a few), which only
// moves the choice between spinning and sleeping.
constexpr uint64_t kNearJobs = 4;
constexpr int64_t kNearSpinNanos = 40000;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ExclusiveCombiner::Job* ExclusiveCombiner::TakeQueue() {
  Job* j = queue_.exchange(nullptr, std::memory_order_acq_rel);
  Job* oldest = nullptr;
  while (j != nullptr) {
    Job* next = j->next;
    j->next = oldest;
    oldest = j;
    j = next;
  }
  return oldest;
}

uint32_t ExclusiveCombiner::AwaitChange(Job& job) {
  for (int i = 0; i < kSpins; ++i) {
    uint32_t s = job.state.load(std::memory_order_acquire);
    if (s != kQueued) return s;
    CpuPause();
  }
  auto near = [&] { return job.ticket - ran_.load(std::memory_order_relaxed) < kNearJobs; };
  if (near()) {
    const int64_t until = NowNanos() + kNearSpinNanos;
    for (int i = 1; near(); ++i) {
      uint32_t s = job.state.load(std::memory_order_acquire);
      if (s != kQueued) return s;
      CpuPause();
      if (i % 32 == 0 && NowNanos() > until) break;
    }
  }
  uint32_t s = kQueued;
  if (!job.state.compare_exchange_strong(s, kQueuedAsleep, std::memory_order_acq_rel)) return s;
  for (;;) {
    FutexWait(job.state, kQueuedAsleep);
    s = job.state.load(std::memory_order_acquire);
    if (s != kQueuedAsleep) return s;
  }
}

void ExclusiveCombiner::RunJob(Job& job) {
  job.ticket = queued_.fetch_add(1, std::memory_order_relaxed);
  Job* head = queue_.load(std::memory_order_relaxed);
  do {
    job.next = head;
  } while (!queue_.compare_exchange_weak(head, &job, std::memory_order_seq_cst,
                                         std::memory_order_relaxed));
  // Nobody combining: this caller does, and its job is in the queue it takes first.
  if (combining_.load(std::memory_order_seq_cst) == 0 &&
      combining_.exchange(1, std::memory_order_seq_cst) == 0) {
    Combine(nullptr);
  }
  for (;;) {
    uint32_t s = job.state.load(std::memory_order_acquire);
    if (s == kQueued) s = AwaitChange(job);
    if (s == kDone) break;
    // The role was handed over with this job first in line.
    job.state.store(kQueued, std::memory_order_relaxed);
    Combine(&job);
  }
  if (job.error) std::rethrow_exception(job.error);
}

void ExclusiveCombiner::Combine(Job* first) {
  std::atomic<uint32_t>* to_wake[kMaxBatch];
  int wakes = 0;
  Job* list = nullptr;
  if (first != nullptr) {
    first->next = first->handover;
    first->handover = nullptr;
    list = first;
  }
  lock_.Lock();
  batches_.fetch_add(1, std::memory_order_relaxed);
  for (int ran = 0; ran < kMaxBatch; ++ran) {
    if (list == nullptr) list = TakeQueue();
    if (list == nullptr) break;
    Job* j = list;
    list = j->next;
    running_ = this;
    try {
      j->fn(j->arg);
    } catch (...) {
      j->error = std::current_exception();
    }
    running_ = nullptr;
    ran_.store(ran_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // From here on the job belongs to its caller again (who may see it done and leave).
    if (j->state.exchange(kDone, std::memory_order_acq_rel) == kQueuedAsleep) {
      to_wake[wakes++] = &j->state;
    }
  }
  lock_.Unlock();
  // Pass the role on to the next queued caller, or give it up. A caller that queued after the
  // role was given up finds it free; one that queued before sees its job taken by the check
  // after the release.
  for (;;) {
    if (list == nullptr) list = TakeQueue();
    if (list != nullptr) {
      Job* next = list;
      next->handover = next->next;
      next->next = nullptr;
      if (next->state.exchange(kCombine, std::memory_order_acq_rel) == kQueuedAsleep) {
        FutexWakeOne(next->state);
      }
      break;
    }
    combining_.store(0, std::memory_order_seq_cst);
    if (queue_.load(std::memory_order_seq_cst) == nullptr) break;
    if (combining_.exchange(1, std::memory_order_seq_cst) != 0) break;
  }
  for (int i = 0; i < wakes; ++i) FutexWakeOne(*to_wake[i]);
}

}  // namespace kv::shared::sync::locks
