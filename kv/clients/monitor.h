// MONITOR fan-out. A Monitor is one monitoring connection's push queue; the server's
// MonitorManager keeps the set of monitors and the server-wide monitor-mode flag that the
// engine reads before every command, and sends a line to every monitor with one deadline per
// round. MonitorTxnMsgs holds back the lines of a transaction's queued commands (and of the
// commands its scripts run) until EXEC releases them in order.
//
// MonitorManager is safe for concurrent use: its set is replaced whole under its lock and
// NotifyAll walks a snapshot outside it. A Monitor's queue is shared with the publishing
// threads. MonitorTxnMsgs belongs to one connection and has no locking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/clients/push_queue.h"
#include "kv/shared/collections/set.h"

namespace kv::clients {

using Duration = std::chrono::nanoseconds;
class Subscriptions;

// The registry's internal channel on which monitors are counted: the bytes 0 and 1,
// "nelvora_internal_monitor", the bytes 2 and 3 (28 bytes).
inline constexpr std::string_view kMonitorChannel{"\x00\x01nelvora_internal_monitor\x02\x03", 28};
// How long one NotifyAll round may wait for room in the monitors' queues.
inline constexpr std::chrono::seconds kMonitorRoundTimeout{30};

class Monitor {
 public:
  explicit Monitor(std::shared_ptr<PushQueue> ch) : ch_(std::move(ch)) {}
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Queues fn, waiting while the queue is full; false when the deadline or a stop came first.
  bool Notify(Deadline deadline, std::stop_token stop, PushFunc fn);
  // Discards every queued function without waiting.
  void Close();
  const std::shared_ptr<PushQueue>& Queue() const { return ch_; }

 private:
  std::shared_ptr<PushQueue> ch_;
};

class MonitorManager {
 public:
  using MonitorSet = shared::collections::Set<std::shared_ptr<Monitor>>;

  // `subs` and `monitorMode` (the engine's flag) outlive the manager.
  MonitorManager(Subscriptions& subs, std::atomic<bool>& monitorMode);
  MonitorManager(const MonitorManager&) = delete;
  MonitorManager& operator=(const MonitorManager&) = delete;

  bool GetMonitorMode() const { return monitor_mode_.load(std::memory_order_relaxed); }
  bool Add(const std::shared_ptr<Monitor>& monitor);
  bool Remove(const std::shared_ptr<Monitor>& monitor);
  void SetHasRemoteMonitor();
  void SetHasNoRemoteMonitor();
  size_t Count() const;
  // Queues the line (a simple string) for every monitor, stopping after the first monitor
  // that could not take it within the round's 30 s. Returns (monitors tried, time spent).
  std::pair<int64_t, Duration> NotifyAll(std::string_view line);

 private:
  Subscriptions& subs_;
  mutable std::shared_mutex lock_;
  std::shared_ptr<const MonitorSet> monitors_;
  bool has_remote_monitor_ = false;
  std::atomic<bool>& monitor_mode_;
};

class MonitorTxnMsgs {
 public:
  // Holds a line (sequence 0).
  void EnqueueMsg(std::string line);
  // Holds a placeholder for a script's lines and returns its number.
  uint64_t MarkNestedMsgSeq();
  // Starts the nested lines of the script whose placeholder has this number.
  void MarkNestedMsgStart(uint64_t seq);
  void EnqueueNestedMsg(std::string line);
  // Sends every held line in the transaction's order, each placeholder replaced by its
  // script's lines. Nested lines that precede a placeholder's marker belong to a script queued
  // without a placeholder (no monitor existed then) and are dropped.
  void ConsumeAll(const std::function<void(const std::string&)>& send);
  // Empties both lists and the sequence counter.
  void reset();

  bool Empty() const { return msgs_.empty() && nested_msgs_.empty(); }

 private:
  struct monitorTxnMsg {
    std::string msg;
    uint64_t seq = 0;
  };
  std::vector<monitorTxnMsg> msgs_;
  std::vector<monitorTxnMsg> nested_msgs_;
  uint64_t seq_ = 0;
};

}  // namespace kv::clients
