// The coordinator's maintenance loops. Each runs on a thread of its own under the coordinator's
// context and looks at every database of the pool, whatever this node owns. They report
// nothing: what they call logs its own failures.
#include <random>

#include "service/coordinator/coordinator.h"
#include "service/coordinator/pipeline_parts.h"
#include "service/flowcontrol/monitors.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/redistracker/tracker.h"
#include "service/util/async/panic.h"

namespace zolvex::coordinator {
namespace {

constexpr auto kAssertionPeriod = std::chrono::seconds(30);
constexpr auto kWakerFirstSleep = std::chrono::seconds(120);
constexpr auto kWakerPeriod = std::chrono::seconds(1800);
constexpr auto kOldPelPeriod = std::chrono::seconds(3600);
constexpr auto kTelemetryPeriod = std::chrono::seconds(600);
constexpr auto kTelemetryPeriodSingleNode = std::chrono::seconds(1);
// The first DLQ trim comes soon after start, so that a server restarted often still trims.
constexpr auto kDlqCleanupFirst = std::chrono::seconds(60);

std::chrono::nanoseconds Below(std::chrono::nanoseconds d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, d.count() - 1)(rng));
}

std::string Compact(std::chrono::nanoseconds d) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.6gs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

void Coordinator::checkAssertionsPeriodically(const Context& ctx) {
  Ticker t(*clock_, kAssertionPeriod, kAssertionPeriod);
  while (t.Wait(ctx)) {
    for (const auto& [id, db] : Pool_->ListDatabases()) {
      flowcontrol::CheckAssertions(util::context::Background(),
                                   flowcontrol::MonitoredDatabase::Of(*db), logger_);
    }
  }
}

void Coordinator::monitorWakerTasksPeriodically(const Context& ctx) {
  util::async::RecoverPanic(
      [this](std::string_view value, std::string_view stack) {
        logger_.Error().Msg("panic while monitorWakerTasksPeriodically: " + std::string(value) +
                            "\n" + std::string(stack));
      },
      [&] {
        // Spread over half an hour, so that the nodes of a cluster do not all sweep at once.
        // The sleep ends with the context: a stopping node must not linger for an hour.
        if (!clock_->SleepFor(ctx, kWakerFirstSleep + Below(kWakerPeriod))) return;
        Ticker t(*clock_, kWakerPeriod, kWakerPeriod);
        while (t.Wait(ctx)) {
          auto started = std::chrono::steady_clock::now();
          flowcontrol::MonitorWakerTasks(util::context::Background(),
                                         flowcontrol::FromPool(Pool_->ListDatabases()), logger_);
          logger_.Info().Msg("MonitorWakerTasks took " +
                             Compact(std::chrono::steady_clock::now() - started));
        }
      });
}

void Coordinator::monitorOldPelEntriesPeriodically(const Context& ctx) {
  util::async::RecoverPanic(
      [this](std::string_view value, std::string_view stack) {
        logger_.Error().Msg("panic while monitorOldPelEntriesPeriodically: " + std::string(value) +
                            "\n" + std::string(stack));
      },
      [&] {
        Ticker t(*clock_, kOldPelPeriod, kOldPelPeriod);
        while (t.Wait(ctx)) {
          flowcontrol::MonitorOldPelEntries(ctx, flowcontrol::FromPool(Pool_->ListDatabases()),
                                            logger_);
        }
      });
}

void Coordinator::rotateHistogramPeriodically(const Context& ctx) {
  const auto window = workerMetrics_.HistogramWindow();
  Ticker t(*clock_, window, window);
  while (t.Wait(ctx)) workerMetrics_.RotateHistogram();
}

void Coordinator::persistTelemetryPeriodically(const Context& ctx) {
  const std::chrono::nanoseconds period = config_.SingleNodeMode
                                              ? std::chrono::nanoseconds(kTelemetryPeriodSingleNode)
                                              : std::chrono::nanoseconds(kTelemetryPeriod);
  Ticker t(*clock_, period, period);
  while (t.Wait(ctx)) {
    auto snapshot = Telemetry.ToMap();
    std::map<std::string, std::map<std::string, uint64_t>> counts;
    for (const auto& [user, c] : snapshot) {
      if (c.empty()) continue;
      counts[user] = std::map<std::string, uint64_t>(c.begin(), c.end());
    }
    if (counts.empty()) continue;
    userStore_->PersistTelemetry(counts);
    // Only what was stored is taken away: counts added meanwhile wait for the next run.
    Telemetry.Subtract(snapshot);
  }
}

void Coordinator::clearGlobalTrackerPeriodically(const Context& ctx) {
  while (clock_->SleepUntil(ctx, NextLocalMidnight(clock_->Now()))) {
    redistracker::GlobalTracker().Clear();
  }
}

void Coordinator::cleanupDlqPeriodically(const Context& ctx) {
  if (Dlq_ == nullptr) return;
  Ticker t(*clock_, std::min<std::chrono::nanoseconds>(kDlqCleanupFirst, config_.DlqCleanupPeriod),
           config_.DlqCleanupPeriod);
  while (t.Wait(ctx)) {
    auto users = userStore_->ListUsers(ctx);
    if (!users.ok()) {
      logging::LogError(users.error(), "failed to list users for the dlq cleanup", logger_);
      continue;
    }
    for (const auto& [id, user] : *users) {
      if (ctx.Done()) return;
      // A quota without both bounds would trim the whole DLQ (a size of 0, or everything older
      // than now): such a user's DLQ is left alone.
      if (user.quota().maxdlqsize() <= 0 || user.quota().maxdlqretentiontimemillis() <= 0) {
        continue;
      }
      parts::CleanupDlq(*Dlq_, ctx, user, logger_);
    }
  }
}

}  // namespace zolvex::coordinator
