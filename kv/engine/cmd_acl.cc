// ACL: inspects and changes the server's users. The subcommands are parsed and answered by
// kv/acls (RunAclSubcommand); this handler checks the arity, writes the audit entry, runs the
// subcommand as a generic step (queued inside MULTI) and drops the pub/sub subscriptions of
// users that lose their channels.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kv/acls/command.h"
#include "kv/acls/manager.h"
#include "kv/engine/acl_recheck.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"

namespace kv::engine {

void RegisterAclCommands();

namespace {

const base::Error kAclUnavailable("ERR ACL is not available on this server");

// The engine's user manager as the ACL model's Manager; null while the engine is built with a
// manager of another kind, which offers no stored users to change.
template <typename M>
acls::Manager* aclsManager(M& m) {
  if constexpr (std::is_base_of_v<acls::Manager, M>) {
    return &m;
  } else {
    return nullptr;
  }
}

// Whether the rights allow every channel and pattern the subscription holds.
bool allowsSubscription(const clients::ACL& acl, const clients::Subscription& s) {
  return !RefusalNow(acl, clients::QueuedRights::kNoCommand, {}, s.Channels(), s.Patterns());
}

// Removes the live subscriptions made under the user name (those the rights no longer allow,
// when `rights` is given) and closes their connections: a subscriber learns that its
// subscriptions ended by losing its connection, and gets nothing published after this.
void dropSubscriptions(RedisEngine& e, std::string_view user, const clients::ACL* rights) {
  std::vector<std::shared_ptr<clients::Subscription>> subs;
  e.PubSub().Subscriptions().ForEach([&](const std::shared_ptr<clients::Subscription>& s) {
    if (s->User == user && (rights == nullptr || !allowsSubscription(*rights, *s))) {
      subs.push_back(s);
    }
    return true;
  });
  for (const auto& s : subs) {
    e.PubSub().Remove(s);
    // Run by the subscriber's own thread (the pushes queued before were discarded).
    (void)s->Queue()->TrySend([](Client& c) { c.Close(); });
  }
}

void cmdAcl(RedisEngine& e, Client& client, std::string_view name, Args args) {
  Context& ctx = clients::GetContext(client);
  if (args.empty()) {
    if (ctx.Txn.Started) ctx.Txn.Failed = true;
    client.WriteError(errors::WrongArgNumber("acl"));
    return;
  }
  e.AddAuditLog(client, name, args.subspan(0, 1));
  acls::Manager* m = aclsManager(e.AclManager());
  std::vector<std::string> words(args.begin(), args.end());
  std::string command(name);
  e.ExecuteGeneric(
      client, name,
      [&e, m, words = std::move(words), command](Client& c, store::Keys&, Context& cx) mutable {
        if (m == nullptr) {
          c.WriteError(kAclUnavailable);
          return;
        }
        acls::AclCommandHooks hooks;
        hooks.DropSubscriptions = [&e](std::string_view user) {
          dropSubscriptions(e, user, nullptr);
        };
        hooks.DropRefusedSubscriptions = [&e, m](std::string_view user) {
          dropSubscriptions(e, user, m->User(user).get());
        };
        // The deleted users' connections are closed by now: their blocked commands wake and
        // end instead of waiting for a key that might serve them.
        hooks.UsersDeleted = [&e] { e.Blocked().wakeDeadClients(); };
        acls::RunAclSubcommand(*m, c, cx, command, Args(words), hooks);
      },
      false);
}

}  // namespace

void RegisterAclCommands() { RegisterCmd("ACL", cmdAcl); }

}  // namespace kv::engine
