// PubSubHub: the engine's pub/sub registry and publishing. It holds this server's
// subscriptions, delivers a message to every subscription of this server, and carries the
// embedding server's publish hook, through which a message reaches the other servers.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "kv/clients/subscription.h"
#include "kv/engine/metrics.h"
#include "kv/engine/monitor_feed.h"

namespace kv::engine {

class PubSubHub {
 public:
  PubSubHub(clients::Subscriptions& subs, CmdMetrics& metrics, const engine::OnPublish& on_publish)
      : subs_(subs), metrics_(metrics), on_publish_(on_publish) {}
  PubSubHub(const PubSubHub&) = delete;
  PubSubHub& operator=(const PubSubHub&) = delete;

  clients::Subscriptions& Subscriptions() { return subs_; }
  // Delivers a message to this server's subscriptions, waiting for room in their queues until
  // the deadline; answers the receivers and the time spent waiting.
  std::pair<int, Duration> Publish(clients::Deadline deadline, std::string_view channel,
                                   std::string_view message);
  // Removes a subscription and closes it; answers the time its close waited.
  Duration Remove(const std::shared_ptr<clients::Subscription>& sub);
  // The embedding server's publish hook.
  const engine::OnPublish& OnPublish() const { return on_publish_; }

 private:
  clients::Subscriptions& subs_;
  CmdMetrics& metrics_;
  const engine::OnPublish& on_publish_;
};

}  // namespace kv::engine
