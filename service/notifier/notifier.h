// ClusterNotifier tells every node of a cluster that the set of ordered queues changed. A node
// that creates, changes or deletes a queue appends an event to the stream "cluster:events" of
// the consensus database; every node's notifier follows that stream and puts a wake-up on its
// queue-events channel, which the coordinator reads to re-synchronise its queue consumers at
// once. The same channel carries "start" (once), a periodic "ticker" and the coordinator's own
// wake-ups; every value asks for one re-synchronisation, its text is only the logged reason.
//
// Sends on the channel never wait: it holds one value, and a wake-up that finds one pending is
// dropped, so a burst of changes costs one re-synchronisation.
//
// An event that does not decode is logged and skipped: the reader moves past it, so a bad entry
// can neither stop notifications nor make the reader spin on it.
//
// Notify and Cleanup may be called from any thread at any time, also after Shutdown (they use
// the client only). The reader runs on a thread of its own until Shutdown or destruction.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/redisclient/client.h"
#include "service/users/store.h"
#include "service/util/async/channel.h"
#include "service/util/context/context.h"

namespace zolvex::notifier {

using util::context::Context;

// The wake-up values this notifier puts on its channel.
inline constexpr char kReasonStart[] = "start";
inline constexpr char kReasonTicker[] = "ticker";
inline constexpr char kReasonNotify[] = "notify";

inline constexpr char kEventField[] = "event";
inline constexpr int kReadCount = 100;
inline constexpr std::chrono::milliseconds kReadBlock{10000};
// Events older than this are of no use to any node and are trimmed by Cleanup.
inline constexpr std::chrono::hours kEventRetention{24};

using QueueEvents = util::async::Channel<std::string>;

class ClusterNotifier final : public users::Notifier {
 public:
  // Starts after the newest entry of the stream ("0-0" when there is none), sends "start" and
  // starts the reader. A failure of the first read is returned and no notifier is made.
  // `read_block`: how long one read waits for news (ticks are looked at between reads).
  static base::Result<std::unique_ptr<ClusterNotifier>> New(
      std::shared_ptr<redis::Client> client, std::chrono::milliseconds tick, logging::Logger logger,
      std::chrono::milliseconds read_block = kReadBlock);
  ~ClusterNotifier() override;
  ClusterNotifier(const ClusterNotifier&) = delete;
  ClusterNotifier& operator=(const ClusterNotifier&) = delete;

  // Appends one event; failures are logged, not returned.
  void Notify(const Context& ctx, proto::ClusterEventType type);
  // The user store's form: `kind` is the name of a ClusterEventType ("RESYNC_QUEUES"). Only an
  // unknown name is an error; an append that fails is logged, as with the other form.
  base::Status Notify(const Context& ctx, std::string_view kind) override;

  // The wake-up channel; the coordinator also puts its own values on it (without waiting).
  QueueEvents& QueueEventsCh() { return *queue_chan_; }
  std::shared_ptr<QueueEvents> SharedQueueEventsCh() { return queue_chan_; }

  // Removes the events older than 24 hours; the outcome is logged on `log`.
  void Cleanup(const Context& ctx, const logging::Logger& log);

  // Stops the reader (a blocked read ends at once) and waits for it. Always succeeds.
  base::Status Shutdown();

  // The stream id after which this notifier began reading.
  const std::string& Start() const { return start_; }

  // One blocking read from `position` (exposed for tests): the position to read from next,
  // moved past every entry read, undecodable ones included. Sends "notify" when the batch holds
  // a queue event.
  base::Result<std::string> PullSync(const Context& ctx, const std::string& position);

 private:
  ClusterNotifier() = default;
  void Run(std::stop_token stop);

  logging::Logger logger_;
  std::shared_ptr<QueueEvents> queue_chan_;
  util::context::CancelFunc cancel_;
  Context ctx_;
  std::shared_ptr<redis::Client> client_;
  std::string start_;
  std::chrono::milliseconds tick_{};
  std::chrono::milliseconds read_block_{kReadBlock};
  std::jthread reader_;
};

}  // namespace zolvex::notifier
