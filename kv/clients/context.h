// Context is the state of one connection that outlives a single command and that the network
// layer, the engine and the script engine share: authentication, the running command's lock
// and write sequence, the MULTI transaction, pub/sub and MONITOR state with the push queue,
// the keyspace notifications a command produced, blocking bookkeeping and the running script.
//
// A context belongs to the thread serving its connection (a script's nested commands run on
// that thread too) and is used without locks. Shared with other threads are only the push
// queue, which publishers fill, Exec.Locker, which a blocking command's timer may take, and
// AuthContext::LoggedInAsDeletedUser, which the network layers ask when users were deleted.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "kv/clients/acl.h"
#include "kv/clients/monitor.h"
#include "kv/clients/push_queue.h"
#include "kv/clients/scan_resume.h"
#include "kv/clients/script_context.h"
#include "kv/clients/subscription.h"
#include "kv/clients/txn_context.h"
#include "kv/shared/idler/idler.h"
#include "kv/shared/sync/locks/locker.h"
#include "kv/shared/uuid/uuid.h"
#include "kv/util/notify/notify.h"

namespace kv::clients {

class Client;

inline constexpr std::chrono::microseconds kIdlerUnit{1};
inline constexpr std::chrono::milliseconds kIdlerMax{10};

struct AuthContext {
  // The connection's ACL; the placeholder until authentication; never null. The connection's
  // thread changes it through Login and Reset only, which other threads' reads synchronise with.
  std::shared_ptr<const clients::ACL> ACL = PlaceholderACL();
  bool Authenticated = false;

  // The ACL's user name, empty when there is none.
  std::string_view Username() const { return ACL ? ACL->Username() : std::string_view(); }
  // Logs the connection in with the user's rights, taking note of their change count.
  void Login(std::shared_ptr<const clients::ACL> acl);
  void Reset();

  // The change count of the user's rights (0 for rights that never change). What was allowed
  // under one count must be asked again under another.
  uint64_t RightsVersion() const {
    return changes_ != nullptr ? changes_->load(std::memory_order_acquire) : 0;
  }
  // Whether the rights changed since Login or the last NoteRights: one comparison, made for
  // every command.
  bool RightsChanged() const { return changes_ != nullptr && RightsVersion() != seen_; }
  void NoteRights() { seen_ = RightsVersion(); }
  // From any thread: whether the connection is logged in as a user that was deleted since.
  bool LoggedInAsDeletedUser() const;

 private:
  void set(std::shared_ptr<const clients::ACL> acl, bool authenticated);

  mutable base::Mutex mu_;  // guards the writes of ACL against other threads' reads
  const std::atomic<uint64_t>* changes_ = nullptr;
  uint64_t seen_ = 0;
};

struct ExecutionContext {
  shared::idler::Idler Idler{kIdlerUnit, kIdlerMax};
  // The lock the running command holds (set by the engine for transactions and blocking
  // commands); not owned.
  shared::sync::locks::Locker* Locker = nullptr;
  // Persistence sequence of the connection's latest write.
  uint64_t Sequence = 0;

  // Keeps the larger of the stored and the given sequence.
  void SetSequence(uint64_t seq) {
    if (seq > Sequence) Sequence = seq;
  }
  void Reset() {
    Sequence = 0;
    Idler.Reset();
  }
};

struct AsyncContext {
  // The push queue, present in pub/sub and monitor mode. A connection that is both subscribed
  // and monitoring (RESP3) has one queue for both, so the network server drains every push.
  std::shared_ptr<PushQueue> RespCh;
  std::shared_ptr<clients::Subscription> Subscription;
  std::shared_ptr<clients::Monitor> Monitor;
  // Keyspace notifications the running command produced.
  std::vector<util::notify::Notification> Notifications;
  bool PubSubEnabled = false;
  bool MonitorEnabled = false;

  // Makes the subscription over the connection's push queue on first use (it does not register
  // it with the registry); returns the context's subscription.
  std::shared_ptr<clients::Subscription> StartPubSub(Subscriptions* registry,
                                                     std::string_view user);
  void EndPubSub();
  // Makes the monitor over the connection's push queue on first use.
  std::shared_ptr<clients::Monitor> StartMonitor();
  void EndMonitor();
  bool InAsyncMode() const { return PubSubEnabled || MonitorEnabled; }
  bool HasNotifications() const { return !Notifications.empty(); }
  void ResetNotifications() { Notifications.clear(); }
  void Reset();
};

struct BlockingContext {
  // Keys the running command changed whose change may wake blocked clients.
  std::vector<std::string> NotifyKeys;
  // Time the command spent waiting for or delivering to others, left out of its latency.
  std::chrono::nanoseconds BlockedFor{0};

  void NotifyKey(std::string key) { NotifyKeys.push_back(std::move(key)); }
  std::chrono::nanoseconds ResetDuration() {
    const auto d = BlockedFor;
    BlockedFor = std::chrono::nanoseconds{0};
    return d;
  }
  void ResetNotifyKeys() { NotifyKeys.clear(); }
  void Reset() {
    ResetNotifyKeys();
    BlockedFor = std::chrono::nanoseconds{0};
  }
};

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  shared::uuid::UUID Uid;
  AuthContext Auth;
  ExecutionContext Exec;
  TxnContext Txn;
  AsyncContext Async;
  BlockingContext Blocking;
  ScriptContext Script;
  ScanResumes Scans;

  // Back to the first state (RESET, a reused REST client). It only forgets the subscription
  // and the monitor: the close hooks, which callers run first, leave the registries.
  void Reset();
};

// The client's context, made and attached on first use.
Context& GetContext(Client& client);

}  // namespace kv::clients
