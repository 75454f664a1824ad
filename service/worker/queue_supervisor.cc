/*
 * Moves entries from one queue's stream into a bounded channel that a fixed set of consumer
 * threads drains. Start guards run, which launches the threads, re-feeds pending entries and then
 * loops over hibernation, memory wait, read and put. However run ends, Start cancels the
 * supervisor's context, gives requests in flight their grace and joins the threads, in that order.
 * Two contexts make this possible: one stops the taking of work, the other cuts off requests
 * already sent.
 */
#include "service/worker/queue_supervisor.h"

#include <fmt/format.h>

#include <thread>
#include <tuple>
#include <utility>

#include "service/logging/duration.h"
#include "service/memlimit/memlimit.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/async/panic.h"
#include "service/util/nogrouperr/no_group.h"
#include "service/util/random/random.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/thread_pool.h"

namespace zolvex::worker {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Affects only the log level: 1000 pending entries are still reported as info, 1001 as an error.
constexpr size_t kPelWarnSize = 1000;
// Compared with > after a whole batch: with full batches of 10 the count of 1000 does not trim
// yet, 1010 does. Re-fed pending entries are not counted.
constexpr int64_t kTrimEvery = 1000;

}  // namespace

// A parallelism of 0 or below becomes 1, so there is at least one consumer and room for one entry.
// The channel's size is taken from the member Parallelism, which therefore has to stay declared
// before messagesChannel_.
Supervisor::Supervisor(CancelFunc cancel_fn, std::string stream, int parallelism,
                       SharedHibernationTimeout hibernation_timeouts,
                       std::shared_ptr<deliver::HostBlocker> host_blocker,
                       const std::string& region, logging::Logger logger,
                       const ProcessContext& process_context, QueueTaskCalls consumer_calls)
    : Stream(std::move(stream)),
      Parallelism(parallelism < 1 ? 1 : parallelism),
      HibernationTimeouts(std::move(hibernation_timeouts)),
      cancelFn_(std::move(cancel_fn)),
      logger_(std::move(logger)),
      database_(process_context.Database),
      messagesChannel_(std::make_shared<QueueChannel>(static_cast<size_t>(Parallelism))) {
  // Rooted in the background context and not in the supervisor's, so that cancelFn_ alone does not
  // cut off a request in flight. It must exist before the loop below hands it to the consumers.
  std::tie(requests_, cancelRequests_) = util::context::WithCancel(util::context::Background());
  consumers_.reserve(static_cast<size_t>(Parallelism));
  for (int i = 0; i < Parallelism; ++i) {
    logging::Logger consumer_logger = logger_.With({logging::Int("consumerId", i)});
    ProcessContext pc = process_context;
    pc.Deliverer = std::make_shared<deliver::Deliverer>(pc.UrlValidator, pc.Metrics, pc.UserStore,
                                                        consumer_logger, host_blocker, region);
    pc.IsConsumer = true;
    consumers_.push_back(std::make_unique<Consumer>(std::move(pc), std::move(consumer_logger),
                                                    cancelFn_, Stream, messagesChannel_,
                                                    consumer_calls, requests_));
  }
}

std::shared_ptr<Supervisor> NewSupervisor(CancelFunc cancel_fn, std::string stream, int parallelism,
                                          SharedHibernationTimeout hibernation_timeouts,
                                          std::shared_ptr<deliver::HostBlocker> host_blocker,
                                          const std::string& region, logging::Logger logger,
                                          const ProcessContext& process_context) {
  return std::make_shared<Supervisor>(std::move(cancel_fn), std::move(stream), parallelism,
                                      std::move(hibernation_timeouts), std::move(host_blocker),
                                      region, std::move(logger), process_context);
}

// Gives no grace: requests are cut off at once. The threads hold raw pointers into consumers_, so
// they must be joined before the members go. After a completed Start, or without one, there is
// nothing left to join.
Supervisor::~Supervisor() {
  cancelFn_();
  cancelRequests_();
  joinConsumers();
}

void Supervisor::endRequests() {
  auto deadline = SteadyClock::now() + timings_.RequestGrace;
  {
    base::MutexLock lock(threadsMu_);
    // Consumers that never ran never close, so without this the loop below would count them as
    // live for the whole grace.
    if (threads_.empty()) deadline = SteadyClock::now();
  }
  // Ends as soon as the last consumer closes: a request answered 300 ms after the stop costs about
  // 300 ms, not the full RequestGrace.
  while (LiveConsumersCount() > 0 && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancelRequests_();
}

// Takes the threads out under the lock and joins them outside it, so the mutex is not held while a
// consumer finishes. A second call finds an empty list.
void Supervisor::joinConsumers() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void Supervisor::Start(const Context& ctx, bool single_node) {
  util::async::RecoverPanic(
      [this](std::string_view value, std::string_view stack) {
        logger_.Error().Msgf(kLogPanicOnSupervisor, value, stack);
      },
      [&] { run(ctx, single_node); });
  logger_.Info().Msgf(kLogStoppingSupervisor, fmt::ptr(this));
  // Last on every way out: ends the consumers, each after the entry in its hands.
  cancelFn_();
  // Needs the cancel before it, or idle consumers would stay open until the grace ran out. The
  // join comes last, because a consumer stuck in a request may return only once requests_ has
  // ended.
  endRequests();
  joinConsumers();
}

void Supervisor::run(const Context& ctx, bool single_node) {
  logger_.Info().Msgf(kLogStartingSupervisor, fmt::ptr(this));
  {
    base::MutexLock lock(threadsMu_);
    for (auto& c : consumers_) {
      // The raw pointer stays valid because every path joins the threads before consumers_ is
      // destroyed. The consumers start before anything is read and simply wait on the channel.
      Consumer* consumer = c.get();
      threads_.emplace_back([consumer, ctx] {
        util::sync::NameThisThread("zv-queue");
        util::async::RecoverPanic(nullptr, [&] { consumer->Consume(ctx); });
      });
    }
  }

  if (base::Status st = database_->CreateQueueGroup(ctx, Stream); !st.ok()) {
    logging::LogError(st.error(), kLogCreateGroupFailed, logger_);
    return;
  }

  memlimit::WaitForMemoryBelowFetchLimit(ctx);

  std::vector<database::StreamEntry> pending;
  base::Result<std::vector<database::StreamEntry>> pel = database_->PendingEntries(ctx, Stream);
  // Checked before the result, so that a read broken off by a stop is logged as the end of the
  // context. Any other failure here is not fatal: the supervisor goes on without pending entries.
  if (auto err = ctx.Err()) {
    logOnExit(*err);
    return;
  }
  if (pel.ok()) {
    pending = std::move(*pel);
  } else if (!util::nogrouperr::OkToIgnore(pel.error())) {
    logging::LogError(pel.error(), kLogGetPelFailed, logger_);
  }
  if (pending.size() <= kPelWarnSize) {
    logger_.Info().Msgf(kLogStartingWithPel, pending.size());
  } else {
    logger_.Error().Msgf(kLogPelTooLong, pending.size());
  }
  bool had_pending = !pending.empty();
  // Pending entries are older than anything ReadNew returns, so they have to go first to keep the
  // stream order.
  for (auto& entry : pending) {
    if (!put(ctx, std::move(entry))) {
      logOnExit(ctx.Err().value_or(util::context::Canceled()));
      return;
    }
  }

  SteadyClock::time_point last_put = SteadyClock::now();
  // Starting hibernated costs a waiting entry little: the first lag check runs without a pause and
  // wakes the supervisor.
  if (!had_pending && !single_node) Hibernated.store(true);

  int64_t put_since_trim = 0;
  while (true) {
    waitForHibernation(ctx);
    memlimit::WaitForMemoryBelowFetchLimit(ctx);
    // If the reply is lost, entries may already have been handed out and be pending. Reading again
    // would pass over them, so the supervisor ends and asks for a restart, which re-feeds them
    // first.
    base::Result<std::vector<database::StreamEntry>> read =
        database_->ReadNew(redisutil::WithNoRetryWhenOutcomeUnknown(ctx), Stream, Parallelism);
    if (auto err = ctx.Err()) {
      logOnExit(*err);
      return;
    }
    if (!read.ok()) {
      if (redisutil::IsUnknownOutcomeError(read.error())) {
        logger_.Warn().Err(read.error()).Msg(kLogRestartUnknownOutcome);
        if (!single_node) ctx.SleepFor(timings_.UnknownOutcomePause);
        if (RestartSupervisorFn) RestartSupervisorFn();
        return;
      }
      logOnExit(base::Error(read.error().ToString() + "\n" + kErrReadQueue));
      return;
    }
    if (read->empty()) {
      hibernateIf(last_put);
      continue;
    }
    // The time of the read, not of the last send, later becomes last_put. Time spent blocked on a
    // full channel thus counts as idle, but hibernateIf also refuses while entries are waiting or
    // in delivery.
    SteadyClock::time_point now = SteadyClock::now();
    int64_t n = static_cast<int64_t>(read->size());
    for (auto& entry : *read) {
      if (!put(ctx, std::move(entry))) {
        logOnExit(ctx.Err().value_or(util::context::Canceled()));
        return;
      }
    }
    put_since_trim += n;
    if (put_since_trim > kTrimEvery) {
      if (base::Status st = database_->TrimDelivered(ctx, Stream); !st.ok()) {
        logging::LogError(st.error(), kLogTrimFailed, logger_);
      }
      // Reset after a failed trim too, so the next attempt comes only after more than kTrimEvery
      // further entries.
      put_since_trim = 0;
    }
    if (auto err = ctx.Err()) {
      logOnExit(*err);
      return;
    }
    last_put = now;
  }
}

// Blocks while the channel is full, which holds back further reads until a consumer takes an
// entry.
bool Supervisor::put(const Context& ctx, database::StreamEntry entry) {
  return messagesChannel_->Send(std::move(entry), ctx);
}

// Without a shared time-out the result is 0, so any idle time is long enough.
std::chrono::nanoseconds Supervisor::hibernationTimeout() const {
  if (!HibernationTimeouts) return std::chrono::nanoseconds(0);
  return HibernationTimeouts->load();
}

void Supervisor::hibernateIf(SteadyClock::time_point last_put) {
  std::chrono::nanoseconds timeout = hibernationTimeout();
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - last_put);
  if (since < timeout) return;
  if (messagesChannel_->Size() > 0) return;
  for (const auto& c : consumers_) {
    if (c->Delivering()) return;
  }
  logger_.Info().Msgf(kLogHibernating, fmt::ptr(this), logging::FormatDuration(since),
                      logging::FormatDuration(timeout));
  Hibernated.store(true);
}

void Supervisor::waitForHibernation(const Context& ctx) {
  bool pel_reported = false;
  while (Hibernated.load()) {
    // The zeros stand when the check fails, so an error means another pause and another poll, not
    // a wake-up.
    int64_t lag = 0;
    int64_t pending = 0;
    base::Result<std::pair<int64_t, int64_t>> got = database_->GetQueueLag(ctx, Stream);
    if (got.ok()) {
      lag = got->first;
      pending = got->second;
    } else {
      logging::LogError(got.error(), kLogLagCheckFailed, logger_);
    }
    if (ctx.Done()) return;
    // Reported once per hibernation, not on every poll.
    if (pending > 0 && !pel_reported) {
      pel_reported = true;
      logger_.Error().Msgf(kLogPelWhileHibernated, fmt::ptr(this), pending);
    }
    // A lag of -1 wakes the supervisor as well, leaving it to the read that follows to settle what
    // the stream holds.
    if (lag > 0 || lag == -1) {
      Hibernated.store(false);
      logger_.Info().Msgf(kLogWakingUp, fmt::ptr(this), lag);
      return;
    }
    // With the defaults a random part of 4 s gives a pause of 14 s. A spread of 0 skips the random
    // call and gives exactly LagPollMin.
    auto spread = static_cast<uint64_t>(timings_.LagPollSpread.count());
    auto pause = timings_.LagPollMin +
                 std::chrono::nanoseconds(spread == 0 ? 0 : util::random::Uint64n(spread));
    if (!ctx.SleepFor(pause)) return;
  }
}

void Supervisor::logOnExit(const base::Error& err) {
  if (util::nogrouperr::OkToIgnore(err)) {
    logger_.Warn().Err(err).Msgf(kLogSupervisorStreamDeleted, fmt::ptr(this));
    return;
  }
  logging::LogError(err, fmt::format(kLogClosingSupervisor, fmt::ptr(this)), logger_);
}

// Does not wait for anything to end; a caller that needs the consumers gone joins the thread that
// runs Start.
void Supervisor::Stop() {
  logger_.Warn().Msg(kLogCancellingSupervisor);
  while (messagesChannel_->TryReceive()) {
  }
  cancelFn_();
}

// Counts consumers not marked closed, not running threads, so before Start it equals Parallelism.
int Supervisor::LiveConsumersCount() const {
  int n = 0;
  for (const auto& c : consumers_) n += c->Live() ? 1 : 0;
  return n;
}

int LiveConsumersCount(const Supervisor* s) { return s == nullptr ? 0 : s->LiveConsumersCount(); }

}  // namespace zolvex::worker
