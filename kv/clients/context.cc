#include "kv/clients/context.h"

#include "kv/clients/client.h"

namespace kv::clients {

void AuthContext::set(std::shared_ptr<const clients::ACL> acl, bool authenticated) {
  std::shared_ptr<const clients::ACL> old;  // let go of outside the lock
  {
    base::MutexLock l(mu_);
    old = std::move(ACL);
    ACL = std::move(acl);
    Authenticated = authenticated;
  }
  changes_ = ACL->Changes();
  NoteRights();
}

void AuthContext::Login(std::shared_ptr<const clients::ACL> acl) { set(std::move(acl), true); }

void AuthContext::Reset() { set(PlaceholderACL(), false); }

bool AuthContext::LoggedInAsDeletedUser() const {
  base::MutexLock l(mu_);
  return ACL != nullptr && ACL->Deleted();
}

std::shared_ptr<Subscription> AsyncContext::StartPubSub(Subscriptions* registry,
                                                        std::string_view user) {
  if (!Subscription) {
    if (!RespCh) RespCh = NewPushQueue();
    Subscription = clients::Subscription::NewSubscription(registry, std::string(user), RespCh);
    PubSubEnabled = true;
  }
  return Subscription;
}

void AsyncContext::EndPubSub() {
  Subscription.reset();
  PubSubEnabled = false;
  if (!MonitorEnabled) RespCh.reset();
}

std::shared_ptr<Monitor> AsyncContext::StartMonitor() {
  if (!Monitor) {
    if (!RespCh) RespCh = NewPushQueue();
    Monitor = std::make_shared<clients::Monitor>(RespCh);
    MonitorEnabled = true;
  }
  return Monitor;
}

void AsyncContext::EndMonitor() {
  Monitor.reset();
  MonitorEnabled = false;
  if (!PubSubEnabled) RespCh.reset();
}

void AsyncContext::Reset() {
  Subscription.reset();
  PubSubEnabled = false;
  Monitor.reset();
  RespCh.reset();
  MonitorEnabled = false;
  Notifications.clear();
}

void Context::Reset() {
  Script.Reset();
  Blocking.Reset();
  Txn.Stop();
  Async.Reset();
  Exec.Reset();
  Auth.Reset();
  Scans.Clear();
  Uid = shared::uuid::UUID();
}

Context& GetContext(Client& client) {
  if (Context* ctx = client.Context()) return *ctx;
  auto ctx = std::make_shared<Context>();
  Context& ref = *ctx;
  client.SetContext(std::move(ctx));
  return ref;
}

}  // namespace kv::clients
