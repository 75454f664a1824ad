// Writer copies one user's events into the event store: the user's two stream readers hand it
// every event they read (message events into one queue, workflow events into the other), and
// its task stores them in batches of at most 750 every 250 ms, or sooner once 750 wait.
//
// The queues (1000 events each) are the log server's back-pressure: a full queue holds its
// reader. A failed insert is tried again with growing pauses until it succeeds or the user's
// context ends, so that no event is dropped; meanwhile the queues fill and the readers wait.
// Events still queued when the context ends are not stored; the next reader of the user starts
// after the newest stored event and reads them again.
//
// Thread safety: EnqueueEvent from one reader per queue, Metrics and Lag from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "logserver/db/db.h"
#include "logserver/types/types.h"
#include "service/logging/logger.h"
#include "service/metrics/histogram/windowed_histogram.h"
#include "service/util/async/channel.h"
#include "service/util/context/context.h"

namespace zolvex::logserver::writer {

using ::zolvex::util::context::Context;

inline constexpr size_t kQueueCapacity = 1000;
inline constexpr size_t kFlushThreshold = 750;
inline constexpr std::chrono::milliseconds kFlushPeriod{250};
inline constexpr std::chrono::seconds kSlowInsert{10};

// Insert latencies of every writer that writes to a remote store, in windows of 10 minutes
// over one hour. Thread-safe.
class LatencyTracker {
 public:
  LatencyTracker();
  ~LatencyTracker();
  // Rotates the windows until `ctx` ends.
  void Start(const Context& ctx);
  void Record(std::chrono::nanoseconds d);
  metrics::histogram::Histograms Metrics();

 private:
  std::unique_ptr<metrics::histogram::WindowedHistogram> histogram_;
  std::jthread rotation_;
};

struct TrackerMetrics {
  int64_t Total = 0;
  std::map<std::string, int64_t> LogStates;
  std::map<std::string, int64_t> WorkflowLogStates;
};

struct Metrics {
  int64_t ZolvexLag = 0;
  int64_t WorkflowLag = 0;
  TrackerMetrics StateTracker;
  std::optional<metrics::histogram::Histograms> LatencyHistogram;
};

// Counters of stored events by state.
class LogTracker {
 public:
  void Count(proto::EventState s);
  TrackerMetrics Snapshot() const;

 private:
  std::atomic<int64_t> total_{0}, created_{0}, active_{0}, delivered_{0}, failed_{0}, error_{0},
      retry_{0}, canceled_{0}, run_started_{0}, run_failed_{0}, run_success_{0}, run_canceled_{0};
};

// Pauses between insert attempts after a failure: 100 ms doubling up to 5 s.
struct RetryPolicy {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds max{5000};
};

class Writer {
 public:
  // `latency` may be null (an in-memory store needs no latency record).
  Writer(std::string user_id, std::shared_ptr<db::DB> store,
         std::shared_ptr<LatencyTracker> latency, logging::Logger log, RetryPolicy retry = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts the writer's task (once: a second call does nothing).
  void Start(const Context& ctx);
  // Waits for room in the queue; fails only with the context's error (the event is then not
  // queued, or queued but the flush request could not be made).
  base::Status EnqueueEvent(const Context& ctx, proto::Event event, std::string stream_id);
  base::Status EnqueueWorkflowEvent(const Context& ctx, proto::WorkflowEvent event,
                                    std::string stream_id);
  std::pair<int64_t, int64_t> Lag() const;
  base::Result<std::string> ZolvexCursor(const std::string& user_id);
  base::Result<std::string> WorkflowCursor(const std::string& user_id);
  writer::Metrics Metrics() const;
  bool Stopped() const { return stopped_.load(); }

 private:
  void Run(Context ctx);
  void Wait(const Context& ctx, ::zolvex::util::context::Clock::time_point until);
  void RequestFlush(bool workflow);
  void FlushZolvex(const Context& ctx);
  void FlushWorkflow(const Context& ctx);
  template <typename T, typename Insert>
  void Flush(const Context& ctx, ::zolvex::util::async::Channel<T>& ch, Insert insert,
             const char* failed, const char* flushed);
  void RecordInsert(std::chrono::nanoseconds d);

  std::string user_id_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<LatencyTracker> latency_;
  logging::Logger logger_;
  RetryPolicy retry_;
  ::zolvex::util::async::Channel<types::StreamEvent> zolvex_ch_{kQueueCapacity};
  ::zolvex::util::async::Channel<types::StreamWorkflowEvent> workflow_ch_{kQueueCapacity};
  LogTracker tracker_;
  std::atomic<bool> stopped_{true};

  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool flush_zolvex_ ZV_GUARDED_BY(mu_) = false;
  bool flush_workflow_ ZV_GUARDED_BY(mu_) = false;
  std::jthread task_;
};

}  // namespace zolvex::logserver::writer
