// The engine's command counters (CmdMetrics) and their readings. Every counter is an atomic
// updated by any client thread; readings, resets and restores touch each counter on its own
// and take no lock, so a reading is not one consistent snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kv/engine/striped_counter.h"

namespace kv::engine {

// A latency histogram with rotating windows. The default records nothing.
class WindowedHistogram {
 public:
  virtual ~WindowedHistogram() = default;
  virtual void Enable(bool) {}
  virtual void Rotate() {}
  virtual bool TryRecordDuration(std::chrono::nanoseconds) { return false; }
  virtual std::chrono::nanoseconds Window() const { return std::chrono::seconds(600); }
  // Whether recordings are kept. While no command histogram keeps them, command timing needs
  // only the slow-command and liveness thresholds (hundreds of milliseconds), and reads the
  // coarse clock.
  virtual bool Records() const { return false; }
};

struct SlowCommandCounters {
  std::atomic<int64_t> min{0}, max{0}, count{0};
  void reset() {
    count.store(0);
    min.store(0);
    max.store(0);
  }
};

struct SlowCommand {
  int64_t MinLatency = 0, MaxLatency = 0, Count = 0;
};

struct CommandMetrics {
  uint64_t DailyProcessedCommands = 0, DailyWriteCommands = 0, DailyReadCommands = 0,
           DailyWeightedCommands = 0, MonthlyProcessedCommands = 0, TotalProcessedCommands = 0,
           TotalUnknownCommands = 0, ReadCommands = 0, WriteCommands = 0, ScriptCommands = 0,
           PublishCommands = 0, MonitoredCommands = 0, KeyspaceNotifications = 0,
           SubscribeCommands = 0, SearchQueryCommands = 0, ThrottledCommands = 0, TotalHits = 0,
           TotalMisses = 0, NonQuotaCommands = 0, MonthlyConsoleCommands = 0, AuthFailures = 0,
           LuaTimeouts = 0;
  int32_t BlockedCommands = 0, BlockedOnKeys = 0, SubscriberCount = 0, MonitorCount = 0;
  uint32_t ScanStateSize = 0;  // bytes held by the SCAN cursors
  uint32_t OverSizeEntryAccesses = 0;
  std::map<std::string, uint64_t> CommandSamples;
  std::map<std::string, SlowCommand> SlowCommands;
};

struct CmdMetrics {
  explicit CmdMetrics(size_t commands)
      : commandSamples(commands), slowCommands(std::make_unique<SlowCommandCounters[]>(commands)) {}

  // Bumped by every command: striped so that cores do not contend.
  StripedCounter dailyProcessedCommands, dailyWeightedCommands, dailyWriteCommands,
      nonQuotaCommands;
  // Bumped by every key lookup, under the key's lock: striped so that the lock is not held
  // while the line travels.
  StripedCounter totalHits, totalMisses;
  std::atomic<uint64_t> monthlyProcessedCommands{0}, totalProcessedCommands{0},
      totalUnknownCommands{0}, monthlyConsoleCommands{0}, writeCommands{0}, scriptCommands{0},
      publishCommands{0}, monitoredCommands{0}, keyspaceNotifications{0}, subscribeCommands{0},
      searchQueryCommands{0}, throttledCommands{0}, authFailures{0}, luaTimeouts{0};
  std::atomic<int32_t> subscriberCount{0}, monitorCount{0};
  std::atomic<uint32_t> overSizeEntryAccesses{0};
  StripedCounters commandSamples;
  std::unique_ptr<SlowCommandCounters[]> slowCommands;
  std::unique_ptr<WindowedHistogram> waitHistogram = std::make_unique<WindowedHistogram>();
  std::unique_ptr<WindowedHistogram> cmdHistogram = std::make_unique<WindowedHistogram>();
  std::unique_ptr<WindowedHistogram> luaHistogram = std::make_unique<WindowedHistogram>();

  // Whether command latencies must be measured precisely (a histogram records them).
  bool preciseTiming() const { return waitHistogram->Records() || cmdHistogram->Records(); }

  // The counters as they are stored across restarts (the engine's reading adds its live
  // figures); Restore puts a stored reading back, keeping only the periods (day, month) that
  // are still current; ResetMonthly starts a new month.
  CommandMetrics Checkpoint() const;
  void Restore(std::chrono::system_clock::time_point taken, const CommandMetrics& c);
  void ResetMonthly();
};

}  // namespace kv::engine
