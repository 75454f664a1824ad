#include "kv/engine/blocked_commands.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kv/clients/client.h"

namespace kv::engine {

namespace {

// The waiter the current thread is setting up or waiting in (see register_).
thread_local Waiter* t_own_waiter = nullptr;

}  // namespace

Waiter::~Waiter() {
  if (registry_ != nullptr) registry_->deregister(this, keys_);
}

void BlockedCommands::register_(Waiter* w, std::span<const std::string> keys, bool first) {
  t_own_waiter = w;
  if (w->registry_ == nullptr) {
    w->registry_ = this;
    registered_.fetch_add(1, std::memory_order_relaxed);
    w->keys_.assign(keys.begin(), keys.end());
    if (w->client != nullptr) w->client->SetBlocked(true);
  }
  clients_.Store(w, w);
  for (const std::string& key : keys) {
    auto [q, ok] = keys_.Load(key);
    if (!ok) {
      q = std::make_shared<Queue>();
      keys_.Store(key, q);
    }
    if (std::find(q->begin(), q->end(), w) != q->end()) continue;
    if (first) {
      q->push_back(w);
    } else if (auto [woken, hops] = w->Woken(); key == woken) {
      size_t at = std::min(hops, q->size());
      q->insert(std::next(q->begin(), static_cast<std::ptrdiff_t>(at)), w);
    } else {
      q->push_front(w);
    }
  }
  updateMetrics();
}

void BlockedCommands::deregister(Waiter* w, std::span<const std::string> keys) {
  bool ok;
  {
    // Waits out a scan that may still hold the waiter.
    base::MutexLock g(scan_mu_);
    ok = clients_.LoadAndDelete(w).second;
  }
  if (t_own_waiter == w) t_own_waiter = nullptr;
  if (w->registry_ != nullptr) {
    if (w->client != nullptr) w->client->SetBlocked(false);
    registered_.fetch_sub(1, std::memory_order_relaxed);
  }
  w->registry_ = nullptr;
  if (ok) {
    for (const std::string& key : keys) {
      auto [q, present] = keys_.Load(key);
      if (!present) continue;
      q->remove(w);
      if (q->empty()) keys_.Delete(key);
    }
  }
  updateMetrics();
}

void BlockedCommands::notify(std::span<const std::string> keys) {
  // Most writes find no client blocked anywhere (the caller holds the keys' locks: see
  // registered_).
  if (registered_.load(std::memory_order_relaxed) == 0) return;
  // A transaction or script that writes a key several times, or a waiter that names a key
  // twice, lists it more than once; a key still wakes only its first waiter, which passes the
  // wake-up on once served, so waiters are served in the order they came.
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& key : keys) {
    if (keys.size() > 1 && !seen.insert(key).second) continue;
    auto [q, ok] = keys_.Load(key);
    if (!ok) continue;
    if (!q->empty()) {
      Waiter* w = q->front();
      q->pop_front();
      w->SetWoken(key, 0);
      w->cv.notify_all();
    }
    if (q->empty()) keys_.Delete(key);
  }
  updateMetrics();
}

void BlockedCommands::passOn(Waiter* w, const std::string& key) {
  auto [q, ok] = keys_.Load(key);
  if (!ok) return;
  auto self = std::find(q->begin(), q->end(), w);
  if (self == q->end()) return;
  size_t pos = static_cast<size_t>(std::distance(q->begin(), self));
  auto next = std::next(self);
  if (next == q->end()) return;
  Waiter* x = *next;
  q->erase(next);
  x->SetWoken(key, pos + 1);
  x->cv.notify_all();
  updateMetrics();
}

void BlockedCommands::notifyAll() {
  std::vector<Waiter*> all;
  clients_.Range([&](Waiter* const& w, Waiter* const&) {
    all.push_back(w);
    return true;
  });
  for (Waiter* w : all) w->cv.notify_all();
  clients_.Clear();
  keys_.Clear();
  updateMetrics();
}

int BlockedCommands::wakeDeadVisited(const Waiter* skip, int limit) {
  int visited = 0;
  int woken = 0;
  clients_.Range([&](Waiter* const& w, Waiter* const&) {
    if (w != skip && w->client != nullptr && !w->client->CheckAlive()) {
      w->cv.notify_all();
      ++woken;
    }
    return ++visited < limit;
  });
  return woken;
}

int BlockedCommands::tryWakeupAnyDeadClient() {
  if (client_count_.load(std::memory_order_relaxed) == 0) return 0;
  std::unique_lock<base::Mutex> g(scan_mu_, std::try_to_lock);
  if (!g.owns_lock()) return 0;
  return wakeDeadVisited(t_own_waiter, 10);
}

int BlockedCommands::wakeDeadClients() {
  if (registered_.load(std::memory_order_relaxed) == 0) return 0;
  base::MutexLock g(scan_mu_);
  return wakeDeadVisited(nullptr, std::numeric_limits<int>::max());
}

void BlockedCommands::updateMetrics() {
  key_count_.store(static_cast<int32_t>(keys_.Size()), std::memory_order_relaxed);
  client_count_.store(static_cast<int32_t>(clients_.Size()), std::memory_order_relaxed);
}

std::vector<Waiter*> BlockedCommands::WaitersOf(const std::string& key) const {
  auto [q, ok] = keys_.Load(key);
  if (!ok) return {};
  return std::vector<Waiter*>(q->begin(), q->end());
}

}  // namespace kv::engine
