// Pub/sub delivery between connections. Each subscribed connection has one Subscription (its
// channels, its glob patterns and its push queue); one Subscriptions registry per server
// counts, per channel and pattern, how many connections hold it, keeps the set of all
// subscriptions for publishing and tells its listeners when a name gets its first subscriber
// or loses its last one. Publishing never writes to another connection: it queues a function
// on the subscriber's push queue, which the subscriber's own serving thread runs.
//
// A subscription's channel set and pattern map are replaced whole on change and read by
// publishers as snapshots (a pointer copy under a tiny lock); its changes are serialised by a mutex
// (the owning connection and an ACL change on another thread may both change it). The
// registry guards its counts with a reader-writer lock; listeners are called outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/thread_annotations.h"
#include "kv/clients/push_queue.h"
#include "kv/shared/collections/set.h"

namespace kv::util {
class Glob;
}

namespace kv::clients {

using Duration = std::chrono::nanoseconds;

class Subscriptions;

class Subscription {
 public:
  // Pattern text to its compiled expression (nullptr for a glob that cannot be translated,
  // which counts as held and never matches).
  using PatternsMap = absl::flat_hash_map<std::string, std::shared_ptr<const util::Glob>>;
  using ChannelSet = shared::collections::Set<std::string>;

  // NewSubscription: empty channels and patterns, counted by `registry` (which outlives it).
  static std::shared_ptr<Subscription> NewSubscription(Subscriptions* registry, std::string user,
                                                       std::shared_ptr<PushQueue> queue);
  Subscription(Subscriptions* registry, std::string user, std::shared_ptr<PushQueue> queue);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The ACL user name of the connection when it first subscribed.
  const std::string User;

  // Channels plus patterns held.
  size_t Count() const;
  // Each returns the Count() afterwards and the time spent in the registry (0 when nothing
  // changed).
  std::pair<size_t, Duration> Subscribe(std::string_view channel);
  std::pair<size_t, Duration> Unsubscribe(std::string_view channel);
  // A pattern whose translation does not compile is ignored.
  std::pair<size_t, Duration> PSubscribe(std::string_view pattern);
  std::pair<size_t, Duration> PUnsubscribe(std::string_view pattern);
  // The held names, sorted ascending by bytes.
  std::vector<std::string> Channels() const;
  std::vector<std::string> Patterns() const;
  bool HoldsChannel(std::string_view channel) const;
  size_t PatternCount() const { return LoadPatterns()->size(); }

  // Queues ["message", channel, message] when the channel is held, then ["pmessage", pattern,
  // channel, message] for each matching pattern, each waiting for room until the deadline or a
  // stop; the first push that cannot be queued ends the call. Returns the pushes queued and
  // the time spent queueing.
  std::pair<int64_t, Duration> PublishWithCtx(Deadline deadline, std::stop_token stop,
                                              std::string_view channel, std::string_view message);
  std::pair<int64_t, Duration> Publish(std::string_view channel, std::string_view message) {
    return PublishWithCtx(kNoDeadline, {}, channel, message);
  }

  // Drops every channel and pattern (through the registry's counts) and discards every queued
  // push without waiting. Returns (pushes discarded, time spent in the registry).
  std::pair<int64_t, Duration> Close();

  const std::shared_ptr<PushQueue>& Queue() const { return publish_ch_; }

 private:
  // Snapshots: the lock is held only to copy a pointer, never while a set is built or read.
  std::shared_ptr<const ChannelSet> LoadChannels() const {
    base::MutexLock lock(refs_mu_);
    return channels_ref_;
  }
  std::shared_ptr<const PatternsMap> LoadPatterns() const {
    base::MutexLock lock(refs_mu_);
    return patterns_ref_;
  }
  // The old set is released outside the tiny lock.
  void StoreChannels(std::shared_ptr<const ChannelSet> next) ZV_REQUIRES(mu_) {
    base::MutexLock lock(refs_mu_);
    channels_ref_.swap(next);
  }
  void StorePatterns(std::shared_ptr<const PatternsMap> next) ZV_REQUIRES(mu_) {
    base::MutexLock lock(refs_mu_);
    patterns_ref_.swap(next);
  }

  Subscriptions* registry_;
  std::shared_ptr<PushQueue> publish_ch_;
  base::Mutex mu_;  // serialises changes; readers take snapshots
  mutable base::Mutex refs_mu_;
  std::shared_ptr<const ChannelSet> channels_ref_ ZV_GUARDED_BY(refs_mu_);
  std::shared_ptr<const PatternsMap> patterns_ref_ ZV_GUARDED_BY(refs_mu_);
};

class SubscriptionsListener {
 public:
  virtual ~SubscriptionsListener() = default;
  virtual void OnFirstPSubscribe(std::string_view pattern, uint64_t seq) = 0;
  virtual void OnFirstSubscribe(std::string_view channel, uint64_t seq) = 0;
  virtual void OnLastPUnsubscribe(std::string_view pattern, uint64_t seq) = 0;
  virtual void OnLastUnsubscribe(std::string_view channel, uint64_t seq) = 0;
};

struct SubscriptionsView {
  uint64_t Seq = 0;
  std::vector<std::string> Channels;
  std::vector<std::string> Patterns;
};

class Subscriptions {
 public:
  using SubscriptionSet = shared::collections::Set<std::shared_ptr<Subscription>>;

  Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  bool Add(const std::shared_ptr<Subscription>& sub);
  bool Remove(const std::shared_ptr<Subscription>& sub);
  // The listener must outlive the registry.
  void AddListener(SubscriptionsListener* listener);
  // Visits a snapshot of the registered subscriptions until fn returns false.
  void ForEach(const std::function<bool(const std::shared_ptr<Subscription>&)>& fn) const;
  // PUBSUB NUMPAT: the pattern counts of all registered subscriptions, summed.
  int64_t TotalPSubscriberCount() const;
  // PUBSUB NUMSUB: registered subscriptions holding the channel.
  int64_t SubscriberCount(std::string_view channel) const;
  // PUBSUB CHANNELS: distinct held channels matching the glob ("" keeps all), sorted; a glob
  // that does not compile gives nothing.
  std::vector<std::string> ActiveChannels(std::string_view glob) const;
  SubscriptionsView GetSubscriptions() const;

  // Counting of names held; each returns the time its listener calls took.
  Duration onSubscribe(std::string_view channel);
  Duration onPSubscribe(std::string_view pattern);
  Duration onUnsubscribe(std::string_view channel);
  Duration onPUnsubscribe(std::string_view pattern);

 private:
  using Counts = absl::flat_hash_map<std::string, uint64_t>;
  using Listeners = std::vector<SubscriptionsListener*>;
  enum class Event { kFirstSubscribe, kFirstPSubscribe, kLastUnsubscribe, kLastPUnsubscribe };

  Duration Count(Counts& counts, std::string_view name, bool first, Event event);
  std::shared_ptr<const SubscriptionSet> Snapshot() const;

  mutable std::shared_mutex lock_;
  uint64_t seq_ = 0;
  Counts channels_;
  Counts patterns_;
  std::shared_ptr<const SubscriptionSet> subs_;
  std::shared_ptr<const Listeners> listeners_;
};

}  // namespace kv::clients
