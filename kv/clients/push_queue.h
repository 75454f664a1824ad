// The push queue of a connection: functions that publishers and MONITOR fan-out queue for the
// connection's own serving thread, which calls each with its client. No thread writes to
// another connection's client directly. Shared (std::shared_ptr) between the connection's
// context, its subscription and monitor, and the publishing threads; fully synchronised.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "kv/shared/chans/channel.h"

namespace kv::clients {

class Client;

using PushFunc = std::function<void(Client&)>;
using PushQueue = shared::chans::Channel<PushFunc>;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = shared::chans::kNoDeadline;

inline constexpr size_t kPushQueueCapacity = 1000;

inline std::shared_ptr<PushQueue> NewPushQueue() {
  return std::make_shared<PushQueue>(kPushQueueCapacity);
}

}  // namespace kv::clients
