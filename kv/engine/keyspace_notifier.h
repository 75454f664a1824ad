// KeyspaceNotifier: the engine's keyspace notifications. It keeps the notification classes
// that are on (util::notify flags, zero when notifications are off), records a command's
// notices in its context (sent by the engine after the reply), and collects the notices of
// background purges (expiry, eviction), which the next command sends or which go out in
// batches of 200 from a background thread.
//
// Thread safety: Flags, Save and SavePurge may be called from any thread; Update is serialised
// by its callers (CONFIG SET and the embedding server).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kv/clients/context.h"
#include "kv/shared/collections/sync_list.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

// Hooks of the embedding server: storing the flags (refusing a change by its error), and
// telling the other servers of a change.
using PersistNotifyFlagsFn = std::function<base::Status(uint32_t)>;
using BroadcastNotifyFlagsFn = std::function<void(uint32_t)>;
// Sends a batch of purge notices; runs on a thread of its own.
using SendNoticesFn = std::function<void(std::vector<util::notify::Notification>&)>;

class KeyspaceNotifier {
 public:
  KeyspaceNotifier(uint32_t flags, PersistNotifyFlagsFn persist, BroadcastNotifyFlagsFn broadcast,
                   SendNoticesFn send)
      : persist_(std::move(persist)),
        broadcast_(std::move(broadcast)),
        send_(std::move(send)),
        flags_(flags) {}
  KeyspaceNotifier(const KeyspaceNotifier&) = delete;
  KeyspaceNotifier& operator=(const KeyspaceNotifier&) = delete;

  uint32_t Flags() const { return flags_.load(std::memory_order_relaxed); }
  // Switches to `flags` once the persist hook accepted them, then broadcasts them. Returns
  // whether they changed, and the hook's refusal.
  std::pair<bool, std::optional<base::Error>> Update(uint32_t flags);
  // Records a command's notice (keyspace and keyevent forms, as on) in ctx, after any waiting
  // purge notices, when every class of `classes` is on.
  void Save(clients::Context& ctx, uint32_t classes, std::string_view key, std::string_view event);
  // Records the notice of a background purge.
  void SavePurge(std::string_view key, std::string_view event);

 private:
  PersistNotifyFlagsFn persist_;
  BroadcastNotifyFlagsFn broadcast_;
  SendNoticesFn send_;
  std::atomic<uint32_t> flags_;
  shared::collections::SyncList<util::notify::Notification> purge_notifications_;
};

}  // namespace kv::engine
