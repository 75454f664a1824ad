// Stream workers: for each followed user, one worker reads the message-event stream
// "zolvex:<user>:events" and one the workflow-event stream "zolvex:<user>:workflow-events",
// both in the user's pool database. A worker reads in batches (XRANGE from just after its
// cursor, at most 1000 entries, halved while the server refuses the reply size), hands each
// parsed event to the user's writer, and pauses between reads for a time that depends on how
// full the batch was (every pause jittered by +-50 %); Wakeup ends a pause early.
//
// Cleanup trims the stream of entries that the store already holds: only up to the store's
// newest stored id, never to what was merely handed on, so an entry still waiting in the
// writer's queue is never trimmed.
//
// Thread safety: one read task per worker; Wakeup, Update, Config, Metrics, Cleanup and Size
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "logserver/limiter/limiter.h"
#include "logserver/writer/writer.h"
#include "service/logging/logger.h"
#include "service/redisclient/client.h"
#include "service/types/event.h"
#include "service/util/async/channel.h"
#include "service/util/context/context.h"

namespace zolvex::logserver::worker {

using ::zolvex::util::context::Context;

inline constexpr int64_t kMaxBatchSize = 1000;
inline constexpr char kMaxRequestSizeExceeded[] = "ERR max request size exceeded.";

// The worker's tunables, read at each use. In Update, -1 leaves a setting unchanged.
struct Config {
  int64_t IdleSleepMs = 3000;
  int64_t MaxFullBatchSleepMs = 500;
  int64_t MaxSmallerBatchSleepMs = 1000;
  int64_t SleepAfterCleanupMs = 0;
  int32_t MaxTrimSize = 10000;
  int32_t MaxRepeatCount = 0;
};

struct Metrics {
  std::string Cursor;
  std::string CursorDate;
  bool Stopped = false;
  int64_t BatchSize = 0;
  int64_t TotalCount = 0;
  std::string IdleSleep;
  std::string MaxFullBatchSleep;
  std::string MaxSmallerBatchSleep;
  std::string SleepAfterCleanup;
  int32_t MaxTrimSize = 0;
  int32_t MaxRepeatCount = 0;
};

class Worker {
 public:
  virtual ~Worker() = default;
  virtual int64_t Cleanup(const Context& ctx) = 0;
  virtual worker::Config Config() const = 0;
  virtual worker::Metrics Metrics() const = 0;
  virtual base::Result<int64_t> Size(const Context& ctx) = 0;
  virtual void Start(const Context& ctx) = 0;
  virtual void Update(const worker::Config& c) = 0;
  virtual const std::string& UserId() const = 0;
  virtual void Wakeup() = 0;
};

// Waits while the process is above its memory fetch limit (returns at once below it, or when
// the context ends).
using MemoryGate = std::function<void(const Context&)>;

struct Deps {
  std::string user_id;
  std::string database_id;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<writer::Writer> writer;
  std::shared_ptr<limiter::Limiter> limiter;
  logging::Logger logger;
  worker::Config config;
  MemoryGate memory_gate;  // may be empty
  // Whether the first read waits the random start delay (spreads the readers of a full sync;
  // a reader started because someone asks for the user's logs reads at once).
  bool start_delay = true;
};

// The stream reader shared by both kinds.
class BaseWorker final : public Worker {
 public:
  using FetchCursor = std::function<base::Result<std::string>()>;
  using ProcessMessage = std::function<base::Status(const Context&, const std::string& id,
                                                    const zolvex::types::StreamFields& fields)>;

  BaseWorker(Deps deps, std::string stream_key, FetchCursor fetch_cursor, ProcessMessage process);
  ~BaseWorker() override;

  int64_t Cleanup(const Context& ctx) override;
  worker::Config Config() const override;
  worker::Metrics Metrics() const override;
  base::Result<int64_t> Size(const Context& ctx) override;
  void Start(const Context& ctx) override;
  void Update(const worker::Config& c) override;
  const std::string& UserId() const override { return user_id_; }
  void Wakeup() override;

  const std::string& StreamKey() const { return stream_key_; }

 private:
  void Run(Context ctx);
  void ReadStream(const Context& ctx);
  // Waits d, or until a wake-up or the end of the context.
  void Pause(const Context& ctx, std::chrono::milliseconds d);
  void LoadCursor();
  std::string Cursor() const;
  void SetCursor(std::string c);
  std::chrono::milliseconds SleepFor(int64_t n) const;

  std::string user_id_;
  std::string database_id_;
  std::string stream_key_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<limiter::Limiter> limiter_;
  logging::Logger logger_;
  FetchCursor fetch_cursor_;
  ProcessMessage process_;
  MemoryGate memory_gate_;
  bool start_delay_;

  ::zolvex::util::async::Channel<char> wakeup_ch_{1};
  int64_t batch_size_ = kMaxBatchSize;  // the read task's own
  std::atomic<int64_t> batch_size_seen_{kMaxBatchSize};
  std::atomic<bool> stopped_{false};
  mutable base::Mutex cursor_mu_;
  std::string cursor_ ZV_GUARDED_BY(cursor_mu_);
  std::atomic<int64_t> total_count_{0};
  std::atomic<int64_t> idle_sleep_ms_, max_full_batch_sleep_ms_, max_smaller_batch_sleep_ms_,
      sleep_after_cleanup_ms_;
  std::atomic<int32_t> max_trim_size_, max_repeat_count_;
  std::jthread task_;
};

std::unique_ptr<BaseWorker> NewZolvexWorker(Deps deps);
std::unique_ptr<BaseWorker> NewWorkflowWorker(Deps deps);

}  // namespace zolvex::logserver::worker
