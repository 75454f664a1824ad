// MonitorFeed: the engine's MONITOR echo. Every command a client runs (but administrative
// ones and those marked to skip) becomes one line, its secret arguments redacted, sent to the
// MONITOR clients of this server and to the embedding server's monitor channel. Inside MULTI
// (and inside a script) the lines wait in the transaction and go out when EXEC runs.
//
// Thread safety: every method may be called from any connection thread; a client and its
// context are used only by the thread serving them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kv/clients/monitor.h"
#include "kv/commands/table.h"
#include "kv/engine/command_env.h"
#include "kv/engine/metrics.h"

namespace kv::engine {

// The embedding server's publish hook: a message published on a channel (and MONITOR lines on
// the monitor channel) reaches the subscribers of the other servers; answers the receivers and
// the time spent waiting.
using OnPublish = std::function<std::pair<int, Duration>(Client* client, std::string_view ch,
                                                         std::string_view msg)>;

class MonitorFeed {
 public:
  // `mode` is the engine's flag of MONITOR clients being present (the manager keeps it).
  MonitorFeed(clients::MonitorManager& monitors, CmdMetrics& metrics, const OnPublish& on_publish,
              const std::atomic<bool>& mode)
      : monitors_(monitors), metrics_(metrics), on_publish_(on_publish), mode_(mode) {}
  MonitorFeed(const MonitorFeed&) = delete;
  MonitorFeed& operator=(const MonitorFeed&) = delete;

  // The MONITOR clients of this server (MONITOR adds its client here).
  clients::MonitorManager& Manager() { return monitors_; }
  // Whether any client monitors: the only case in which lines are made.
  bool On() const { return mode_.load(std::memory_order_relaxed); }
  // Echoes a command: sent at once, or queued in an open transaction.
  void Notify(Client& client, Context& ctx, commands::Command word, std::string_view name,
              Args args);
  // Sends a line, adding the time spent waiting for room to the command's blocked time.
  void Send(Client& client, Context& ctx, const std::string& line);
  // The line of a command: time, "[0 <address>]" (or "[0 lua]" inside a script), then the
  // quoted name and arguments.
  static std::string Line(Client& client, const Context& ctx, std::string_view name, Args args,
                          int64_t unix_micros);

 private:
  clients::MonitorManager& monitors_;
  CmdMetrics& metrics_;
  const OnPublish& on_publish_;
  const std::atomic<bool>& mode_;
};

}  // namespace kv::engine
