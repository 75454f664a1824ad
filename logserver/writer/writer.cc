/*
 * Queues the events the stream readers hand over and inserts them into the store in batches from a
 * single task. The Enqueue methods put events into one of two channels and, once a channel is long
 * enough, set a flag that wakes Run; otherwise a periodic tick flushes both. A failed insert is
 * retried with growing pauses while the channels fill, which blocks the readers. The cursors come
 * from the store and not from the channels, so they cover only what was inserted.
 */
#include "logserver/writer/writer.h"

#include <algorithm>

#include "service/metrics/handler_metrics.h"
#include "service/proto/event.pb.h"

namespace zolvex::logserver::writer {

namespace {
using Clock = ::zolvex::util::context::Clock;
}  // namespace

LatencyTracker::LatencyTracker()
    : histogram_(std::make_unique<metrics::histogram::SafeWindowedHistogram>(
          metrics::histogram::WindowOpts{})) {}

LatencyTracker::~LatencyTracker() = default;

// Drops old samples by rotating once per window until the context ends. The thread uses this
// object and is joined on destruction, so the context has to end first.
void LatencyTracker::Start(const Context& ctx) {
  rotation_ = std::jthread([this, ctx] {
    while (ctx.SleepFor(histogram_->Window())) histogram_->Rotate();
  });
}

void LatencyTracker::Record(std::chrono::nanoseconds d) { histogram_->TryRecordDuration(d); }

metrics::histogram::Histograms LatencyTracker::Metrics() { return metrics::Report(*histogram_); }

void LogTracker::Count(proto::EventState s) {
  // Each event counts here, but a state without a counter of its own adds only to the total, which
  // can therefore exceed the sum of the states. Relaxed order is enough, as no other data depends
  // on these counters.
  total_.fetch_add(1, std::memory_order_relaxed);
  std::atomic<int64_t>* c = nullptr;
  switch (s) {
    case proto::CREATED:
      c = &created_;
      break;
    case proto::RETRY:
      c = &retry_;
      break;
    case proto::ACTIVE:
      c = &active_;
      break;
    case proto::ERROR:
      c = &error_;
      break;
    case proto::DELIVERED:
      c = &delivered_;
      break;
    case proto::FAILED:
      c = &failed_;
      break;
    case proto::CANCELED:
      c = &canceled_;
      break;
    case proto::RUN_STARTED:
      c = &run_started_;
      break;
    case proto::RUN_SUCCESS:
      c = &run_success_;
      break;
    case proto::RUN_FAILED:
      c = &run_failed_;
      break;
    case proto::RUN_CANCELED:
      c = &run_canceled_;
      break;
    default:
      break;
  }
  if (c != nullptr) c->fetch_add(1, std::memory_order_relaxed);
}

// The counters are read one after another while the writer may be counting, so a snapshot need not
// add up exactly.
TrackerMetrics LogTracker::Snapshot() const {
  TrackerMetrics m;
  m.Total = total_.load();
  m.LogStates = {{"CREATED", created_.load()},     {"ACTIVE", active_.load()},
                 {"DELIVERED", delivered_.load()}, {"ERROR", error_.load()},
                 {"FAILED", failed_.load()},       {"CANCELED", canceled_.load()},
                 {"RETRY", retry_.load()}};
  m.WorkflowLogStates = {{"RUN_STARTED", run_started_.load()},
                         {"RUN_SUCCESS", run_success_.load()},
                         {"RUN_FAILED", run_failed_.load()},
                         {"RUN_CANCELED", run_canceled_.load()}};
  return m;
}

Writer::Writer(std::string user_id, std::shared_ptr<db::DB> store,
               std::shared_ptr<LatencyTracker> latency, logging::Logger log, RetryPolicy retry)
    : user_id_(std::move(user_id)),
      db_(std::move(store)),
      latency_(std::move(latency)),
      logger_(log.With({logging::Str("agent", "Writer"), logging::Str("userId", user_id_)})),
      retry_(retry) {}

Writer::~Writer() {
  if (task_.joinable()) task_.join();
}

void Writer::Start(const Context& ctx) {
  bool expected = true;
  // Only the change from stopped to running starts a task, so a second call while one runs does
  // nothing. Run sets the flag back at its end, after which Start works again.
  if (!stopped_.compare_exchange_strong(expected, false)) return;
  logger_.Info().Msg("starting writer");
  task_ = std::jthread([this, ctx] { Run(ctx); });
}

void Writer::Wait(const Context& ctx, Clock::time_point until) {
  base::MutexLock lock(mu_);
  // The predicate is checked under mu_, so a flag set before the wait begins is seen at once and
  // its notification cannot be missed.
  cv_.wait_until(mu_, ctx.StopToken(), ctx.Bound(until),
                 [&]() ZV_REQUIRES(mu_) { return flush_zolvex_ || flush_workflow_; });
}

void Writer::Run(Context ctx) {
  auto next_tick = Clock::now() + kFlushPeriod;
  while (!ctx.Done()) {
    Wait(ctx, next_tick);
    if (ctx.Done()) break;
    bool fz = false, fw = false;
    {
      base::MutexLock lock(mu_);
      // Flags are cleared before the flush, not after it: a request that arrives during the insert
      // stays set and brings another round.
      fz = std::exchange(flush_zolvex_, false);
      fw = std::exchange(flush_workflow_, false);
    }
    if (Clock::now() >= next_tick) {
      FlushZolvex(ctx);
      FlushWorkflow(ctx);
      // Counted from the end of the flush, so a slow insert does not cause a run of overdue ticks.
      next_tick = Clock::now() + kFlushPeriod;
      continue;
    }
    if (fz) FlushZolvex(ctx);
    if (fw) FlushWorkflow(ctx);
  }
  logger_.Info().Msg("stopping writer");
  // The context has ended by now, so each queue gets one last batch and an insert that fails is
  // not retried. Events left over are still in the stream, which the workers trim only up to the
  // store's newest id.
  FlushZolvex(ctx);
  FlushWorkflow(ctx);
  stopped_.store(true);
}

void Writer::RequestFlush(bool workflow) {
  {
    base::MutexLock lock(mu_);
    (workflow ? flush_workflow_ : flush_zolvex_) = true;
  }
  cv_.notify_all();
}

base::Status Writer::EnqueueEvent(const Context& ctx, proto::Event event, std::string stream_id) {
  // Send waits while the channel is full; this is what slows the readers when the store falls
  // behind. It gives up only when the context ends.
  if (!zolvex_ch_.Send(types::StreamEvent{std::move(stream_id), std::move(event)}, ctx)) {
    return ctx.Err().value_or(::zolvex::util::context::Canceled());
  }
  if (zolvex_ch_.Size() >= kFlushThreshold) {
    if (auto err = ctx.Err()) return *err;
    RequestFlush(false);
  }
  return base::Ok();
}

base::Status Writer::EnqueueWorkflowEvent(const Context& ctx, proto::WorkflowEvent event,
                                          std::string stream_id) {
  if (!workflow_ch_.Send(types::StreamWorkflowEvent{std::move(stream_id), std::move(event)}, ctx)) {
    return ctx.Err().value_or(::zolvex::util::context::Canceled());
  }
  if (workflow_ch_.Size() >= kFlushThreshold) {
    if (auto err = ctx.Err()) return *err;
    RequestFlush(true);
  }
  return base::Ok();
}

// Takes at most kFlushThreshold events off the channel and keeps inserting that same batch until
// it succeeds or the context ends. Anything beyond it waits for a later flush. Since one task
// serves both channels, retries for one kind also delay the other.
template <typename T, typename Insert>
void Writer::Flush(const Context& ctx, ::zolvex::util::async::Channel<T>& ch, Insert insert,
                   const char* failed, const char* flushed) {
  size_t n = std::min(ch.Size(), kFlushThreshold);
  if (n == 0) return;
  std::vector<T> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto e = ch.TryReceive();
    if (!e) break;
    // Counted when taken from the channel, so retries of the batch do not count its events again.
    tracker_.Count(e->Event.state());
    batch.push_back(std::move(*e));
  }
  auto pause = retry_.first;
  while (true) {
    auto start = Clock::now();
    base::Status st = insert(batch);
    RecordInsert(Clock::now() - start);
    if (st.ok()) {
      if (auto e = logger_.Debug(); e.Enabled()) {
        // The format text arrives as a parameter and cannot be checked at compile time, hence
        // fmt::runtime; it must fit the one size argument.
        e.Msg(fmt::format(fmt::runtime(flushed), batch.size()));
      }
      return;
    }
    logger_.Error()
        .Err(st.error())
        .Int("batchSize", static_cast<int64_t>(batch.size()))
        .Msg(failed);
    // The batch stays with the writer: dropping it would lose its events for good, as the
    // readers move on past them. The queues fill meanwhile and hold the readers back.
    if (!ctx.SleepFor(pause)) return;
    // With a first pause of 100 ms and a maximum of 1 s, the waits would be 100, 200, 400, 800 and
    // then 1000 ms each time.
    pause = std::min(pause * 2, retry_.max);
  }
}

void Writer::FlushZolvex(const Context& ctx) {
  Flush(
      ctx, zolvex_ch_,
      [&](const std::vector<types::StreamEvent>& b) { return db_->InsertEventBatch(user_id_, b); },
      "failed to insert events", "flushed {} events");
}

void Writer::FlushWorkflow(const Context& ctx) {
  Flush(
      ctx, workflow_ch_,
      [&](const std::vector<types::StreamWorkflowEvent>& b) {
        return db_->InsertWorkflowEventBatch(user_id_, b);
      },
      "failed to insert workflow events", "flushed {} workflow events");
}

// Called for each attempt, so failed inserts enter the histogram too.
void Writer::RecordInsert(std::chrono::nanoseconds d) {
  if (d > kSlowInsert) logger_.Warn().Dur("duration", d).Msg("slow insert query");
  if (latency_) latency_->Record(d);
}

// Counts only what still waits in the channels; a batch already taken out for an insert is not
// included.
std::pair<int64_t, int64_t> Writer::Lag() const {
  return {static_cast<int64_t>(zolvex_ch_.Size()), static_cast<int64_t>(workflow_ch_.Size())};
}

// Workers both start reading and trim by this id. An id that was merely queued would let Cleanup
// remove entries that are not yet stored.
base::Result<std::string> Writer::ZolvexCursor(const std::string& user_id) {
  return db_->LatestEventId(user_id);
}

base::Result<std::string> Writer::WorkflowCursor(const std::string& user_id) {
  return db_->LatestWorkflowEventId(user_id);
}

writer::Metrics Writer::Metrics() const {
  writer::Metrics m;
  auto [z, w] = Lag();
  m.ZolvexLag = z;
  m.WorkflowLag = w;
  m.StateTracker = tracker_.Snapshot();
  if (latency_) m.LatencyHistogram = latency_->Metrics();
  return m;
}

}  // namespace zolvex::logserver::writer
