// The push queue of a connection: functions that publishers and MONITOR fan-out queue for the
// connection's own serving thread, which calls each with its client. No thread writes to
// another connection's client directly. Shared (std::shared_ptr) between the connection's
// context, its subscription and monitor, and the publishing threads; fully synchronised.
//
// Only a connection's serving thread makes room in its queue, so a command that queues pushes
// for its own connection must never wait for room: SendPush puts what does not fit in the
// serving thread's overflow (thread-local), which the connection delivers after its queue,
// before it serves its next request.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>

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

// Marks the calling thread, for the scope's life, as the serving thread of this client.
class ServingScope {
 public:
  explicit ServingScope(Client& client);
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  Client* previous_;
};

// The pushes that the calling thread's commands queued for its own connection beyond the
// room in its queue, in order.
std::deque<PushFunc>& OwnOverflow();

// Queues fn on q, waiting while q is full until the deadline or a stop; false when q is closed
// or the wait ended first. The serving thread's own queue is never waited on: what does not
// fit goes to OwnOverflow().
bool SendPush(PushQueue& q, PushFunc fn, Deadline deadline, std::stop_token stop = {});

}  // namespace kv::clients
