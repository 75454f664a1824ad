/*
 * Turns the live command counters into readings, rolls them over at the end of a day or month, and
 * puts a stored reading back after a restart. Today's counts are kept apart from the month, total
 * and write counts, which hold only what earlier days added; a reading sums the two. Rollover
 * moves the day into those bases and restore splits a stored sum again, so all three must agree on
 * what a base contains.
 */
#include "kv/engine/metrics.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>

#include "kv/engine/engine.h"
#include "kv/scripting/registry.h"

namespace kv::engine {

CommandMetrics CmdMetrics::Checkpoint() const {
  const CmdMetrics& m = *this;
  CommandMetrics r;
  // The day's count is loaded once and used in all three sums, so they agree: with 30 today and
  // bases of 200 and 1000, the month reads 230 and the total 1030.
  uint64_t p = m.dailyProcessedCommands.Load();
  // Commands keep running between the two loads, so the write count may already be ahead of p;
  // capping it keeps the unsigned daily read count from wrapping below zero.
  uint64_t w = std::min(m.dailyWriteCommands.Load(), p);
  r.DailyProcessedCommands = p;
  r.DailyWriteCommands = w;
  r.DailyWeightedCommands = m.dailyWeightedCommands.Load();
  r.MonthlyProcessedCommands = p + m.monthlyProcessedCommands.load();
  r.TotalProcessedCommands = p + m.totalProcessedCommands.load();
  r.WriteCommands = w + m.writeCommands.load();
  r.TotalUnknownCommands = m.totalUnknownCommands.load();
  r.NonQuotaCommands = m.nonQuotaCommands.Load();
  r.MonthlyConsoleCommands = m.monthlyConsoleCommands.load();
  r.ScriptCommands = m.scriptCommands.load();
  r.PublishCommands = m.publishCommands.load();
  r.MonitoredCommands = m.monitoredCommands.load();
  r.KeyspaceNotifications = m.keyspaceNotifications.load();
  r.SubscribeCommands = m.subscribeCommands.load();
  r.SearchQueryCommands = m.searchQueryCommands.load();
  r.ThrottledCommands = m.throttledCommands.load();
  r.TotalHits = m.totalHits.Load();
  r.TotalMisses = m.totalMisses.Load();
  r.AuthFailures = m.authFailures.load();
  r.LuaTimeouts = m.luaTimeouts.load();
  r.OverSizeEntryAccesses = m.overSizeEntryAccesses.load();
  size_t n = commands::NumCommands();
  for (size_t i = 0; i < n; ++i) {
    std::string_view name = commands::Name(static_cast<uint16_t>(i));
    uint64_t c = m.commandSamples.Load(i);
    if (c != 0 && !name.empty() && name[0] != '_') r.CommandSamples[std::string(name)] = c;
    const SlowCommandCounters& s = m.slowCommands[i];
    if (s.count.load() != 0) {
      r.SlowCommands[std::string(name)] = {s.min.load(), s.max.load(), s.count.load()};
    }
  }
  return r;
}

// Adds the derived read counts and the live gauges to a checkpoint. A plain checkpoint leaves
// these fields at zero, since they describe the running process or follow from other fields.
CommandMetrics RedisEngine::CommandMetricsReading() const {
  CommandMetrics r = metrics_->Checkpoint();
  r.DailyReadCommands = r.DailyProcessedCommands - r.DailyWriteCommands;
  r.ReadCommands = r.TotalProcessedCommands - r.WriteCommands;
  r.BlockedCommands = blocked_.clientCount();
  r.BlockedOnKeys = blocked_.keyCount();
  r.SubscriberCount = metrics_->subscriberCount.load();
  r.MonitorCount = metrics_->monitorCount.load();
  r.ScanStateSize = scan_state_.memorySize();
  return r;
}

void RedisEngine::ResetDailyMetrics() {
  spdlog::debug("Resetting daily metrics");
  CmdMetrics& m = *metrics_;
  lua_reg_->Sha1Metrics().Reset();
  m.dailyWeightedCommands.Store(0);
  // Exchange returns the count it clears, and that same amount goes into the bases: 30 today over
  // a month base of 200 becomes 0 over 230, leaving the month's reading unchanged.
  uint64_t d = m.dailyProcessedCommands.Exchange(0);
  uint64_t w = m.dailyWriteCommands.Exchange(0);
  m.monthlyProcessedCommands.fetch_add(d);
  m.totalProcessedCommands.fetch_add(d);
  m.writeCommands.fetch_add(w);
  // Samples and slow-command records have no longer-lived base, so the day's values are dropped
  // here. Both arrays were sized from the same constructor argument, so one bound serves both.
  for (size_t i = 0; i < m.commandSamples.size(); ++i) {
    m.commandSamples.Store(i, 0);
    m.slowCommands[i].reset();
  }
  m.luaTimeouts.store(0);
  m.overSizeEntryAccesses.store(0);
  m.throttledCommands.store(0);
}

namespace {
using TimePoint = std::chrono::system_clock::time_point;

// Midnight of today and of the first of this month, in the process's local time zone.
std::pair<TimePoint, TimePoint> PeriodStarts() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm;
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t day = std::mktime(&tm);
  tm.tm_mday = 1;
  // The first mktime call filled in today's daylight-saving flag. The first of the month may lie
  // on the other side of a clock change, so the flag is cleared again, or that midnight could be
  // an hour off.
  tm.tm_isdst = -1;
  std::time_t month = std::mktime(&tm);
  return {std::chrono::system_clock::from_time_t(day),
          std::chrono::system_clock::from_time_t(month)};
}
}  // namespace

void CmdMetrics::Restore(std::chrono::system_clock::time_point taken, const CommandMetrics& c) {
  CmdMetrics& m = *this;
  auto [day, month] = PeriodStarts();
  uint64_t month_base;
  if (taken > day) {
    m.dailyProcessedCommands.Store(c.DailyProcessedCommands);
    m.dailyWeightedCommands.Store(c.DailyWeightedCommands);
    // The stored total includes the day's count, which has just been restored separately.
    // Subtracting it, 1030 - 30 = 1000, prevents the next reading from counting those 30 twice.
    m.totalProcessedCommands.store(c.TotalProcessedCommands - c.DailyProcessedCommands);
    m.dailyWriteCommands.Store(c.DailyWriteCommands);
    m.writeCommands.store(c.WriteCommands - c.DailyWriteCommands);
    m.luaTimeouts.store(c.LuaTimeouts);
    m.overSizeEntryAccesses.store(c.OverSizeEntryAccesses);
    m.throttledCommands.store(c.ThrottledCommands);
    for (const auto& [name, count] : c.CommandSamples) {
      commands::Command w = commands::Lookup(name);
      // Records are stored by name and the ID is looked up anew; a name the table doesn't know has
      // no slot to restore into, so it is skipped.
      if (w.IsZero()) {
        spdlog::warn("Unknown command sample found in restored metrics: \"{}\"", name);
        continue;
      }
      m.commandSamples.Store(w.ID(), count);
    }
    for (const auto& [name, rec] : c.SlowCommands) {
      commands::Command w = commands::Lookup(name);
      if (w.IsZero()) {
        spdlog::warn("Unknown command found in restored metrics: \"{}\"", name);
        continue;
      }
      SlowCommandCounters& s = m.slowCommands[w.ID()];
      s.min.store(rec.MinLatency);
      s.max.store(rec.MaxLatency);
      s.count.store(rec.Count);
    }
    month_base = c.MonthlyProcessedCommands - c.DailyProcessedCommands;
  } else {
    // The reading's day is over, so its sums go into the bases whole and its daily figures are
    // discarded.
    m.totalProcessedCommands.store(c.TotalProcessedCommands);
    m.writeCommands.store(c.WriteCommands);
    month_base = c.MonthlyProcessedCommands;
  }
  if (taken > month) {
    m.monthlyProcessedCommands.store(month_base);
    m.monthlyConsoleCommands.store(c.MonthlyConsoleCommands);
  }
  m.totalUnknownCommands.store(c.TotalUnknownCommands);
  m.nonQuotaCommands.Store(c.NonQuotaCommands);
  m.scriptCommands.store(c.ScriptCommands);
  m.subscribeCommands.store(c.SubscribeCommands);
  m.searchQueryCommands.store(c.SearchQueryCommands);
  m.publishCommands.store(c.PublishCommands);
  m.monitoredCommands.store(c.MonitoredCommands);
  m.keyspaceNotifications.store(c.KeyspaceNotifications);
  m.totalHits.Store(c.TotalHits);
  m.totalMisses.Store(c.TotalMisses);
  m.authFailures.store(c.AuthFailures);
}

// The current day's count stays in the monthly reading, as it lives in the daily counter. At a
// month's end the daily reset has to come first, or the closing day is later added to the new
// month.
void CmdMetrics::ResetMonthly() {
  spdlog::debug("Resetting monthly metrics");
  monthlyProcessedCommands.store(0);
  monthlyConsoleCommands.store(0);
}

}  // namespace kv::engine
