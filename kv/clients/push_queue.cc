#include "kv/clients/push_queue.h"

#include <utility>

#include "kv/clients/context.h"

namespace kv::clients {

namespace {
thread_local Client* serving = nullptr;
thread_local std::deque<PushFunc> overflow;
}  // namespace

ServingScope::ServingScope(Client& client) : previous_(serving) { serving = &client; }

ServingScope::~ServingScope() { serving = previous_; }

std::deque<PushFunc>& OwnOverflow() { return overflow; }

bool SendPush(PushQueue& q, PushFunc fn, Deadline deadline, std::stop_token stop) {
  if (serving != nullptr && GetContext(*serving).Async.RespCh.get() == &q) {
    if (q.Closed()) return false;
    // Once pushes overflow, the later ones follow them, so the connection keeps their order.
    if (overflow.empty() && q.TrySend(fn)) return true;
    overflow.push_back(std::move(fn));
    return true;
  }
  return q.SendUntil(std::move(fn), deadline, stop);
}

}  // namespace kv::clients
