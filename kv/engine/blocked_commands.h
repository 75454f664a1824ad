// BlockedCommands is the registry of clients blocked in a blocking command (BLPOP and the like):
// for each key its waiters in wake-up order, and for each blocked client its waiter.
//
// A writer of a key wakes the first waiter of that key (notify). A woken waiter that is served
// passes the wake-up on to the next waiter of each of its keys. A woken waiter that cannot be
// served (for example a move whose source is still empty, woken through its destination) keeps
// its place and hands the wake-up to the waiter right behind it on the key that woke it, so no
// waiter stays blocked while the key holds items; the hand-over only moves toward the back of
// the queue, so it always ends.
//
// Thread safety: the queue of a key is changed only by threads that hold that key's slot write
// lock (register, deregister and notify run under it); the two maps are concurrent maps, so
// different keys are handled in parallel. notifyAll runs under the exclusive global lock or
// during stop. tryWakeupAnyDeadClient only reads and signals, from any thread.
//
// Waiters live on their owners' stacks. A dead-client scan holds scan_mu_ while it touches a
// waiter, and deregister takes scan_mu_ before it returns, so once deregister has returned no
// scan can reach the waiter and its owner may leave the frame. A scan only tries the mutex:
// it runs from the wait path of blocked commands (inside a condition variable's own critical
// section), where waiting for another scan could deadlock, and skipping a scan is harmless
// because the next one (or the periodic one) finds the dead client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "concmap/map.h"

namespace kv::clients {
class Client;
}

namespace kv::engine {

class BlockedCommands;

// One blocked command's wake-up state, owned by the blocked command's frame. Destroying a
// waiter that is still registered unlinks it first, so even a frame left by an exception never
// leaves a dangling waiter behind.
struct Waiter {
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  std::condition_variable_any cv;
  clients::Client* client = nullptr;
  // Set by the waking thread: the key that woke this waiter and how many waiters before it on
  // that key already passed the wake-up on. A waiter of keys in several slots can be woken by
  // two threads holding different slot locks at once, so these go through wake_mu.
  base::Mutex wake_mu;
  std::string woken_key ZV_GUARDED_BY(wake_mu);
  size_t hops ZV_GUARDED_BY(wake_mu) = 0;
  void SetWoken(const std::string& key, size_t h) {
    base::MutexLock l(wake_mu);
    woken_key = key;
    hops = h;
  }
  std::pair<std::string, size_t> Woken() {
    base::MutexLock l(wake_mu);
    return {woken_key, hops};
  }
  void ClearWoken() { SetWoken(std::string(), 0); }

 private:
  friend class BlockedCommands;
  BlockedCommands* registry_ = nullptr;  // set while registered
  std::vector<std::string> keys_;
};

class BlockedCommands {
 public:
  BlockedCommands() = default;
  BlockedCommands(const BlockedCommands&) = delete;
  BlockedCommands& operator=(const BlockedCommands&) = delete;

  // Registers the waiter on every key: new waiters at the back; a waiter that waits again
  // goes back where it was woken (the front, or its place in a hand-over chain) and keeps its
  // place on its other keys.
  // The calling thread becomes the waiter's owner: a scan from that thread skips it (it cannot
  // be notified while its own wait is being set up, and it checks its client itself on wake).
  void register_(Waiter* w, std::span<const std::string> keys, bool first);
  // Unlinks the waiter from every key and from the scans. REQUIRES: called (by its owner)
  // before the waiter's storage ends, whenever register_ was called.
  void deregister(Waiter* w, std::span<const std::string> keys);
  // Wakes the first waiter of each distinct key, once however often the key is listed.
  void notify(std::span<const std::string> keys);
  // Hands a wake-up that `w` could not use to the waiter behind it on `key`.
  void passOn(Waiter* w, const std::string& key);
  void notifyAll();
  // Wakes up to ten waiters whose clients are gone; returns how many it woke.
  int tryWakeupAnyDeadClient();
  // Wakes every waiter whose client is gone (closed from outside, as when its user was
  // deleted); returns how many it woke. REQUIRES: the caller waits in no blocked command.
  int wakeDeadClients();
  void updateMetrics();

  int32_t keyCount() const { return key_count_.load(std::memory_order_relaxed); }
  int32_t clientCount() const { return client_count_.load(std::memory_order_relaxed); }
  // Waiters of a key, front first. REQUIRES: the key's slot lock (or no concurrent waiters).
  std::vector<Waiter*> WaitersOf(const std::string& key) const;

 private:
  using Queue = std::list<Waiter*>;
  // Wakes the waiters, up to `limit` visited and `skip` passed over, whose clients are gone;
  // returns how many it woke. REQUIRES: scan_mu_ held.
  int wakeDeadVisited(const Waiter* skip, int limit);
  concmap::Map<std::string, std::shared_ptr<Queue>> keys_;
  concmap::Map<Waiter*, Waiter*> clients_;
  // Guards no data: holding it keeps a waiter reachable by a scan (see above).
  base::Mutex scan_mu_;
  std::atomic<int32_t> key_count_{0};
  std::atomic<int32_t> client_count_{0};
  // Waiters between their first register_ and their deregister, counted exactly (the counts
  // above are readings of the maps' sizes, which another key's change may overwrite with an
  // older one). A waiter of a key is counted before it lets go of the key's lock, so a notifier
  // of that key, which holds the lock, sees it: with none, notify need look up no key.
  std::atomic<int64_t> registered_{0};
};

}  // namespace kv::engine
