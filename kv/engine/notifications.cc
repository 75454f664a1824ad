// Keyspace and keyevent notices, purge notices and publishing.
#include <spdlog/spdlog.h>

#include "kv/clients/in_memory_client.h"
#include "kv/engine/engine.h"
#include "kv/engine/keyspace_notifier.h"
#include "kv/engine/pubsub_hub.h"

namespace kv::engine {

using util::notify::Notification;
namespace notify = util::notify;

namespace {
// Keyspace notices are delivered after the command's locks are released, but the publisher
// still waits for room in each subscriber's queue. One slow subscriber must not hold a writer
// for long: a command's notices get this much time in total; a push that does not fit by
// then is dropped for that subscriber.
constexpr std::chrono::milliseconds kNoticeDeadline{1000};
}  // namespace

std::pair<bool, std::optional<base::Error>> KeyspaceNotifier::Update(uint32_t flags) {
  if (flags == Flags()) return {false, std::nullopt};
  if (auto st = persist_(flags); !st.ok()) return {false, st.error()};
  flags_.store(flags);
  broadcast_(flags);
  return {true, std::nullopt};
}

void KeyspaceNotifier::Save(Context& ctx, uint32_t classes, std::string_view key,
                            std::string_view event) {
  if (purge_notifications_.Size() > 0) {
    purge_notifications_.RemoveAllInto(ctx.Async.Notifications, 0);
  }
  uint32_t flags = Flags();
  if ((flags & classes) != classes) return;
  if (flags & notify::kKeyspace) {
    ctx.Async.Notifications.push_back(
        {std::string(notify::kKeyspacePrefix), std::string(key), std::string(event)});
  }
  if (flags & notify::kKeyevent) {
    ctx.Async.Notifications.push_back(
        {std::string(notify::kKeyeventPrefix), std::string(event), std::string(key)});
  }
}

void KeyspaceNotifier::SavePurge(std::string_view key, std::string_view event) {
  uint32_t flags = Flags();
  if (flags & notify::kKeyspace) {
    purge_notifications_.Add(
        {std::string(notify::kKeyspacePrefix), std::string(key), std::string(event)});
  }
  if (flags & notify::kKeyevent) {
    purge_notifications_.Add(
        {std::string(notify::kKeyeventPrefix), std::string(event), std::string(key)});
  }
  if (purge_notifications_.Size() <= 200) return;
  auto batch = std::make_shared<std::vector<Notification>>();
  purge_notifications_.RemoveAllInto(*batch, 200);
  if (batch->empty()) return;
  std::thread([send = send_, batch] { send(*batch); }).detach();
}

Duration RedisEngine::sendKeyspaceNotifications(Client* client,
                                                std::vector<Notification>& notices) {
  metrics_->keyspaceNotifications.fetch_add(notices.size(), std::memory_order_relaxed);
  Duration total(0);
  auto deadline = clients::Clock::now() + kNoticeDeadline;
  for (const Notification& n : notices) {
    std::string ch = n.GetCh();
    // A keyspace notice answers no client, so the receiver counts (PUBLISH's reply) are unused.
    auto [r, t] = pubsub_->Publish(deadline, ch, n.Msg);
    (void)r;
    auto [r2, t2] = on_publish_(client, ch, n.Msg);
    (void)r2;
    total += t + t2;
  }
  return total;
}

void RedisEngine::sendPurgeNotifications(std::vector<Notification>& notices) {
  auto client = clients::InMemoryClient::NewInMemoryClient();
  sendKeyspaceNotifications(client.get(), notices);
}

void RedisEngine::onKeyExpired(store::KeyLockSession*, const std::string& key, bool,
                               const store::KeyIndexes& indexes) {
  if (NotifyFlags() & notify::kExpired) savePurgeNotification(key, "expired");
  dropFromIndexes(key, indexes, "expired");
}

void RedisEngine::onKeyEvicted(store::KeyLockSession*, const std::string& key,
                               const store::KeyIndexes& indexes) {
  if (NotifyFlags() & notify::kEvicted) savePurgeNotification(key, "evicted");
  dropFromIndexes(key, indexes, "evicted");
}

void RedisEngine::dropFromIndexes(const std::string& key, const store::KeyIndexes& indexes,
                                  std::string_view why) {
  for (const std::string& index : indexes.names) {
    // The key is gone either way; a document left behind would answer searches for it.
    if (auto st = store_->searchStore().DeleteDocument(index, key); !st.ok()) {
      persistence_->Logger().warn("Failed to delete the document of an {} key from index {}: {}",
                                  why, index, st.error().ToString());
    }
  }
  if (!indexes.stream.empty()) store_->searchStore().ClearIndex(indexes.stream);
}

void RedisEngine::onFieldExpired(store::KeyLockSession*, const std::string& key,
                                 const store::EntryPtr& hash,
                                 const std::vector<std::string>& indexes, bool) {
  if (NotifyFlags() & notify::kKeyevent) savePurgeNotification(key, "hexpired");
  if (indexes.empty()) return;
  // The documents are rebuilt from the hash in memory: searches must stop matching the values
  // of fields every read already treats as gone. A hash that is only on disk keeps its
  // documents until it is next read or written.
  auto [resident, ev] = store_->GetEntry(key);
  (void)ev;
  if (!resident || resident != hash) return;
  store::KeyIndexes idx;
  idx.names = indexes;
  idx.hashEnd = static_cast<int32_t>(indexes.size());
  idx.strEnd = idx.hashEnd;
  if (auto st = store_->searchStore().UpdateDocuments(key, idx); !st.ok()) {
    persistence_->Logger().warn("Failed to update the documents of a hash whose fields expired: {}",
                                st.error().ToString());
  }
}

std::pair<int, Duration> PubSubHub::Publish(clients::Deadline deadline, std::string_view channel,
                                            std::string_view message) {
  int receivers = 0;
  Duration spent(0);
  subs_.ForEach([&](const std::shared_ptr<clients::Subscription>& sub) {
    auto [n, t] = sub->PublishWithCtx(deadline, {}, channel, message);
    receivers += static_cast<int>(n);
    spent += t;
    return true;
  });
  return {receivers, spent};
}

Duration PubSubHub::Remove(const std::shared_ptr<clients::Subscription>& sub) {
  if (subs_.Remove(sub)) metrics_.subscriberCount.fetch_sub(1);
  return sub->Close().second;
}

}  // namespace kv::engine
