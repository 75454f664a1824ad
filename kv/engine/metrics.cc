#include "kv/engine/metrics.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "kv/engine/engine.h"

namespace kv::engine {

CommandMetrics RedisEngine::CommandCheckpointMetrics() const {
  const cmdMetrics& m = *metrics_;
  CommandMetrics r;
  uint64_t p = m.dailyProcessedCommands.load();
  uint64_t w = std::min(m.dailyWriteCommands.load(), p);
  r.DailyProcessedCommands = p;
  r.DailyWriteCommands = w;
  r.DailyWeightedCommands = m.dailyWeightedCommands.load();
  r.MonthlyProcessedCommands = p + m.monthlyProcessedCommands.load();
  r.TotalProcessedCommands = p + m.totalProcessedCommands.load();
  r.WriteCommands = w + m.writeCommands.load();
  r.TotalUnknownCommands = m.totalUnknownCommands.load();
  r.NonQuotaCommands = m.nonQuotaCommands.load();
  r.MonthlyConsoleCommands = m.monthlyConsoleCommands.load();
  r.ScriptCommands = m.scriptCommands.load();
  r.PublishCommands = m.publishCommands.load();
  r.MonitoredCommands = m.monitoredCommands.load();
  r.KeyspaceNotifications = m.keyspaceNotifications.load();
  r.SubscribeCommands = m.subscribeCommands.load();
  r.SearchQueryCommands = m.searchQueryCommands.load();
  r.ThrottledCommands = m.throttledCommands.load();
  r.TotalHits = m.totalHits.load();
  r.TotalMisses = m.totalMisses.load();
  r.AuthFailures = m.authFailures.load();
  r.LuaTimeouts = m.luaTimeouts.load();
  r.OverSizeEntryAccesses = m.overSizeEntryAccesses.load();
  size_t n = commands::NumCommands();
  for (size_t i = 0; i < n; ++i) {
    std::string_view name = commands::Name(static_cast<uint16_t>(i));
    uint64_t c = m.commandSamples[i].load();
    if (c != 0 && !name.empty() && name[0] != '_') r.CommandSamples[std::string(name)] = c;
    const slowCommand& s = m.slowCommands[i];
    if (s.count.load() != 0) {
      r.SlowCommands[std::string(name)] = {s.min.load(), s.max.load(), s.count.load()};
    }
  }
  return r;
}

CommandMetrics RedisEngine::CommandMetricsReading() const {
  CommandMetrics r = CommandCheckpointMetrics();
  r.DailyReadCommands = r.DailyProcessedCommands - r.DailyWriteCommands;
  r.ReadCommands = r.TotalProcessedCommands - r.WriteCommands;
  r.BlockedCommands = blocked_.clientCount();
  r.BlockedOnKeys = blocked_.keyCount();
  r.SubscriberCount = metrics_->subscriberCount.load();
  r.MonitorCount = metrics_->monitorCount.load();
  return r;
}

void RedisEngine::ResetDailyMetrics() {
  spdlog::debug("Resetting daily metrics");
  cmdMetrics& m = *metrics_;
  m.dailyWeightedCommands.store(0);
  uint64_t d = m.dailyProcessedCommands.exchange(0);
  uint64_t w = m.dailyWriteCommands.exchange(0);
  m.monthlyProcessedCommands.fetch_add(d);
  m.totalProcessedCommands.fetch_add(d);
  m.writeCommands.fetch_add(w);
  for (size_t i = 0; i < m.commandSamples.size(); ++i) {
    m.commandSamples[i].store(0);
    m.slowCommands[i].reset();
  }
  m.luaTimeouts.store(0);
  m.overSizeEntryAccesses.store(0);
  m.throttledCommands.store(0);
}

void RedisEngine::ResetMonthlyMetrics() {
  spdlog::debug("Resetting monthly metrics");
  metrics_->monthlyProcessedCommands.store(0);
  metrics_->monthlyConsoleCommands.store(0);
}

}  // namespace kv::engine
