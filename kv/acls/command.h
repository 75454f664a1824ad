// The subcommands of the ACL command over a Manager: parsing, SETUSER's rule words, and the
// replies. The engine's ACL handler checks the arity, writes the audit entry and runs
// RunAclSubcommand as a generic step (queued inside MULTI). Runs on the connection's thread;
// the manager provides all synchronisation.
#pragma once

#include <functional>
#include <string_view>

#include "kv/acls/manager.h"
#include "kv/clients/client.h"
#include "kv/clients/context.h"
#include "kv/clients/dispatch.h"

namespace kv::acls {

struct AclCommandHooks {
  // Removes every live pub/sub subscription made under the user name.
  std::function<void(std::string_view user)> DropSubscriptions;
  // After a SETUSER that left the user some channels: removes the subscriptions made under the
  // user name that its rights no longer allow.
  std::function<void(std::string_view user)> DropRefusedSubscriptions;
  // After a DELUSER that deleted users (whose connections were closed meanwhile).
  std::function<void()> UsersDeleted;
};

// args[0] is the subcommand as sent; REQUIRES: args is not empty. `name` is the command name
// ("ACL") for the unknown-subcommand error.
void RunAclSubcommand(Manager& m, clients::Client& c, clients::Context& ctx, std::string_view name,
                      clients::Args args, const AclCommandHooks& hooks);

// The 30 lines of ACL HELP.
const std::vector<std::string_view>& AclHelpLines();

}  // namespace kv::acls
