/*
 * Tracks what each connection subscribes to and turns publications into pushes on its queue. A
 * Subscription holds its channels and patterns as immutable snapshots: writers copy, change and
 * replace them under mu_, while publishers read whichever snapshot is current. Each real change is
 * reported to the Subscriptions registry, which counts subscribers per name and tells its
 * listeners when a name gains its first or loses its last one. The registry replaces its own
 * subscription set and listener list in the same way, so walks and listener calls run without
 * holding lock_.
 */
#include "kv/clients/subscription.h"

#include <algorithm>

#include "kv/clients/client.h"
#include "kv/util/glob.h"

namespace kv::clients {
namespace {

inline Duration Since(Clock::time_point start) {
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The text of one publication, shared by every push made for it.
struct Publication {
  std::string channel;
  std::string message;
};

}  // namespace

std::shared_ptr<Subscription> Subscription::NewSubscription(Subscriptions* registry,
                                                            std::string user,
                                                            std::shared_ptr<PushQueue> queue) {
  return std::make_shared<Subscription>(registry, std::move(user), std::move(queue));
}

// Both snapshots start as empty collections rather than null, so readers can dereference them at
// once.
Subscription::Subscription(Subscriptions* registry, std::string user,
                           std::shared_ptr<PushQueue> queue)
    : User(std::move(user)),
      registry_(registry),
      publish_ch_(std::move(queue)),
      channels_ref_(std::make_shared<const ChannelSet>(ChannelSet::New())),
      patterns_ref_(std::make_shared<const PatternsMap>()) {}

// The two snapshots are loaded one after the other, so a change made between the loads can show in
// one part of the sum and not in the other.
size_t Subscription::Count() const { return LoadChannels()->Len() + LoadPatterns()->size(); }

bool Subscription::HoldsChannel(std::string_view channel) const {
  return LoadChannels()->Contains(channel);
}

std::pair<size_t, Duration> Subscription::Subscribe(std::string_view channel) {
  Duration took{0};
  {
    base::MutexLock lock(mu_);
    auto cur = LoadChannels();
    // A repeated subscribe must not reach the registry: it counts one per subscription and name,
    // and a second count would keep the name alive after the single unsubscribe that follows.
    if (!cur->Contains(channel)) {
      auto next = std::make_shared<ChannelSet>(cur->Clone());
      next->Add(std::string(channel));
      StoreChannels(std::move(next));
      // Runs under mu_, so the registry sees this subscription's changes in the order they were
      // made. Listener calls happen inside it, which means mu_ stays held until they return; the
      // registry's lock_ is taken after mu_.
      took = registry_->onSubscribe(channel);
    }
  }
  return {Count(), took};
}

std::pair<size_t, Duration> Subscription::Unsubscribe(std::string_view channel) {
  Duration took{0};
  {
    base::MutexLock lock(mu_);
    auto cur = LoadChannels();
    if (cur->Contains(channel)) {
      auto next = std::make_shared<ChannelSet>(cur->Clone());
      next->Remove(channel);
      StoreChannels(std::move(next));
      took = registry_->onUnsubscribe(channel);
    }
  }
  return {Count(), took};
}

std::pair<size_t, Duration> Subscription::PSubscribe(std::string_view pattern) {
  // The glob is compiled before mu_ is taken, which keeps that work out of the lock. A pattern
  // that does not compile changes nothing and returns the current count.
  auto re = util::GlobToRegexp(pattern);
  if (!re) return {Count(), Duration{0}};
  Duration took{0};
  {
    base::MutexLock lock(mu_);
    auto cur = LoadPatterns();
    if (!cur->contains(absl::string_view(pattern.data(), pattern.size()))) {
      auto next = std::make_shared<PatternsMap>(*cur);
      next->emplace(std::string(pattern), *re);
      StorePatterns(std::move(next));
      took = registry_->onPSubscribe(pattern);
    }
  }
  return {Count(), took};
}

std::pair<size_t, Duration> Subscription::PUnsubscribe(std::string_view pattern) {
  Duration took{0};
  {
    base::MutexLock lock(mu_);
    auto cur = LoadPatterns();
    const absl::string_view key(pattern.data(), pattern.size());
    if (cur->contains(key)) {
      auto next = std::make_shared<PatternsMap>(*cur);
      next->erase(key);
      StorePatterns(std::move(next));
      took = registry_->onPUnsubscribe(pattern);
    }
  }
  return {Count(), took};
}

std::vector<std::string> Subscription::Channels() const {
  return Sorted(LoadChannels()->ToArray());
}

std::vector<std::string> Subscription::Patterns() const {
  auto cur = LoadPatterns();
  std::vector<std::string> out;
  out.reserve(cur->size());
  for (const auto& [p, re] : *cur) out.push_back(p);
  return Sorted(std::move(out));
}

// Queues one push for an exact channel match, then one for each matching pattern. A subscriber to
// "news", "n*" and "*s" gets three pushes for one message on "news"; if the third cannot be
// queued, the result is 2. The count is of pushes queued, not of replies written.
std::pair<int64_t, Duration> Subscription::PublishWithCtx(Deadline deadline, std::stop_token stop,
                                                          std::string_view channel,
                                                          std::string_view message) {
  const auto start = Clock::now();
  int64_t delivered = 0;
  std::shared_ptr<const Publication> pub;
  auto publication = [&] {
    // The text is copied at the first match, so a publication that matches nothing costs no copy.
    // The pushes run later on the serving thread, when the caller's views may be gone, so they
    // share this copy.
    if (!pub) {
      pub = std::make_shared<const Publication>(
          Publication{std::string(channel), std::string(message)});
    }
    return pub;
  };
  if (LoadChannels()->Contains(channel)) {
    auto p = publication();
    PushFunc fn = [p](Client& c) {
      c.BeginPush(3);
      c.WriteBlob("message");
      c.WriteBlob(p->channel);
      c.WriteBlob(p->message);
    };
    if (!SendPush(*publish_ch_, std::move(fn), deadline, stop)) return {0, Since(start)};
    ++delivered;
  }
  auto patterns = LoadPatterns();
  for (const auto& [pattern, re] : *patterns) {
    if (!re || !util::FullMatch(*re, channel)) continue;
    auto p = publication();
    // The push needs its own copy of the pattern, since it does not hold the snapshot and the
    // pattern may be unsubscribed before the push runs.
    auto pat = std::make_shared<const std::string>(pattern);
    PushFunc fn = [p, pat](Client& c) {
      c.BeginPush(4);
      c.WriteBlob("pmessage");
      c.WriteBlob(*pat);
      c.WriteBlob(p->channel);
      c.WriteBlob(p->message);
    };
    if (!SendPush(*publish_ch_, std::move(fn), deadline, stop)) return {delivered, Since(start)};
    ++delivered;
  }
  return {delivered, Since(start)};
}

// Empties both snapshots and takes each name off the registry's counts, then drops the pushes
// still queued and returns how many there were. A second call finds empty snapshots, so no name is
// counted down twice.
std::pair<int64_t, Duration> Subscription::Close() {
  Duration took{0};
  {
    base::MutexLock lock(mu_);
    auto channels = LoadChannels();
    StoreChannels(std::make_shared<const ChannelSet>(ChannelSet::New()));
    channels->ForEach([&](const std::string& ch) { took += registry_->onUnsubscribe(ch); });
    auto patterns = LoadPatterns();
    StorePatterns(std::make_shared<const PatternsMap>());
    for (const auto& [p, re] : *patterns) took += registry_->onPUnsubscribe(p);
  }
  const int64_t discarded = static_cast<int64_t>(publish_ch_->DiscardAll());
  return {discarded, took};
}

Subscriptions::Subscriptions()
    : subs_(std::make_shared<const SubscriptionSet>(SubscriptionSet::New())),
      listeners_(std::make_shared<const Listeners>()) {}

// Registers the subscription for walks and totals only; the per-name counts change through its own
// subscribe and unsubscribe calls. False means it was already there.
bool Subscriptions::Add(const std::shared_ptr<Subscription>& sub) {
  std::unique_lock lock(lock_);
  if (subs_->Contains(sub)) return false;
  auto next = std::make_shared<SubscriptionSet>(subs_->Clone());
  next->Add(sub);
  subs_ = std::move(next);
  return true;
}

bool Subscriptions::Remove(const std::shared_ptr<Subscription>& sub) {
  std::unique_lock lock(lock_);
  if (!subs_->Contains(sub)) return false;
  auto next = std::make_shared<SubscriptionSet>(subs_->Clone());
  next->Remove(sub);
  subs_ = std::move(next);
  return true;
}

// The pointer is kept without ownership, so the listener must outlive its use here. An event whose
// listener list was already taken does not reach the new listener.
void Subscriptions::AddListener(SubscriptionsListener* listener) {
  std::unique_lock lock(lock_);
  auto next = std::make_shared<Listeners>(*listeners_);
  next->push_back(listener);
  listeners_ = std::move(next);
}

std::shared_ptr<const Subscriptions::SubscriptionSet> Subscriptions::Snapshot() const {
  std::shared_lock lock(lock_);
  return subs_;
}

void Subscriptions::ForEach(
    const std::function<bool(const std::shared_ptr<Subscription>&)>& fn) const {
  auto snapshot = Snapshot();
  bool go_on = true;
  snapshot->ForEach([&](const std::shared_ptr<Subscription>& s) {
    // A false from fn makes the remaining visits do nothing. As lock_ is not held here, fn may
    // call Add or Remove; the walk goes on over the old set.
    if (go_on) go_on = fn(s);
  });
}

int64_t Subscriptions::TotalPSubscriberCount() const {
  int64_t total = 0;
  Snapshot()->ForEach([&](const std::shared_ptr<Subscription>& s) { total += s->PatternCount(); });
  return total;
}

int64_t Subscriptions::SubscriberCount(std::string_view channel) const {
  int64_t total = 0;
  Snapshot()->ForEach(
      [&](const std::shared_ptr<Subscription>& s) { total += s->HoldsChannel(channel); });
  return total;
}

// Gathers names from the registered subscriptions, not from the counts, and lists a channel once
// however many hold it. An empty glob leaves re null and matches every channel; one that does not
// compile gives an empty list.
std::vector<std::string> Subscriptions::ActiveChannels(std::string_view glob) const {
  util::Regexp re;
  if (!glob.empty()) {
    auto compiled = util::GlobToRegexp(glob);
    if (!compiled || !*compiled) return {};
    re = *compiled;
  }
  shared::collections::Set<std::string> seen = shared::collections::Set<std::string>::New();
  Snapshot()->ForEach([&](const std::shared_ptr<Subscription>& s) {
    for (auto& ch : s->Channels()) {
      if (!re || util::FullMatch(*re, ch)) seen.Add(std::move(ch));
    }
  });
  return Sorted(seen.ToArray());
}

SubscriptionsView Subscriptions::GetSubscriptions() const {
  std::shared_lock lock(lock_);
  SubscriptionsView view;
  // The sequence number and both name lists are read under one lock, so the view includes the
  // changes numbered up to Seq and none after it.
  view.Seq = seq_;
  for (const auto& [name, n] : channels_) {
    if (n > 0) view.Channels.push_back(name);
  }
  for (const auto& [name, n] : patterns_) {
    if (n > 0) view.Patterns.push_back(name);
  }
  return view;
}

// Acts on the steps between 0 and 1 only. With two subscribers to a name, the counts go 0, 1, 2,
// 1, 0, and listeners hear of the first and last steps. An unsubscribe of an uncounted name does
// nothing.
Duration Subscriptions::Count(Counts& counts, std::string_view name, bool first, Event event) {
  uint64_t seq = 0;
  std::shared_ptr<const Listeners> listeners;
  {
    std::unique_lock lock(lock_);
    const absl::string_view key(name.data(), name.size());
    auto it = counts.find(key);
    const uint64_t c = it == counts.end() ? 0 : it->second;
    if (first) {
      if (c == 0) {
        // Channels and patterns draw from the same sequence. It is raised under lock_ but
        // listeners are called after the lock is released, so calls from different threads may
        // arrive out of order, and seq tells which change came later.
        seq = ++seq_;
        listeners = listeners_;
      }
      counts[key] = c + 1;
    } else {
      if (c == 1) {
        seq = ++seq_;
        listeners = listeners_;
        counts.erase(it);
      } else if (c > 1) {
        it->second = c - 1;
      }
    }
  }
  // A null list means that no first or last step took place. The time returned covers the listener
  // calls, not the wait for lock_.
  if (!listeners) return Duration{0};
  const auto start = Clock::now();
  for (SubscriptionsListener* l : *listeners) {
    switch (event) {
      case Event::kFirstSubscribe:
        l->OnFirstSubscribe(name, seq);
        break;
      case Event::kFirstPSubscribe:
        l->OnFirstPSubscribe(name, seq);
        break;
      case Event::kLastUnsubscribe:
        l->OnLastUnsubscribe(name, seq);
        break;
      case Event::kLastPUnsubscribe:
        l->OnLastPUnsubscribe(name, seq);
        break;
    }
  }
  return Since(start);
}

// Channels and patterns are counted in separate maps, so a channel and a pattern with the same
// text do not affect each other.
Duration Subscriptions::onSubscribe(std::string_view channel) {
  return Count(channels_, channel, true, Event::kFirstSubscribe);
}
Duration Subscriptions::onPSubscribe(std::string_view pattern) {
  return Count(patterns_, pattern, true, Event::kFirstPSubscribe);
}
Duration Subscriptions::onUnsubscribe(std::string_view channel) {
  return Count(channels_, channel, false, Event::kLastUnsubscribe);
}
Duration Subscriptions::onPUnsubscribe(std::string_view pattern) {
  return Count(patterns_, pattern, false, Event::kLastPUnsubscribe);
}

}  // namespace kv::clients
