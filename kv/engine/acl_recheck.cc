/*
 * Puts a command's stored rights to an ACL as it stands now and returns the first refusal.
 * RefusalNow does the work for one command, and QueuedRefusals calls it for each entry of a
 * transaction, so position i of its result belongs to queued command i.
 */
#include "kv/engine/acl_recheck.h"

#include "kv/commands/table.h"
#include "kv/errors/errors.h"

namespace kv::engine {

std::optional<base::Error> RefusalNow(const clients::ACL& acl, uint32_t command,
                                      std::span<const std::string> keys,
                                      std::span<const std::string> channels,
                                      std::span<const std::string> patterns) {
  // The sentinel is compared as a full 32-bit value, before the cast to 16 bits that could make it
  // look like a real index.
  if (command != clients::QueuedRights::kNoCommand &&
      !acl.AllowCommand(static_cast<uint16_t>(command))) {
    return errors::NoPermissionForCmd(commands::Name(static_cast<uint16_t>(command)));
  }
  if (!acl.AllowKeysAccess(keys)) return errors::kNoPermissionForKeys;
  for (const std::string& c : channels) {
    // True marks a literal channel name; the patterns below pass false.
    if (!acl.AllowChanAccess(c, true)) return errors::kNoPermissionForChannels;
  }
  for (const std::string& p : patterns) {
    if (!acl.AllowChanAccess(p, false)) return errors::kNoPermissionForChannels;
  }
  return std::nullopt;
}

std::vector<std::optional<base::Error>> QueuedRefusals(const clients::ACL& acl,
                                                       const clients::TxnContext& txn) {
  std::vector<std::optional<base::Error>> out;
  out.reserve(txn.Rights().size());
  for (const clients::QueuedRights& r : txn.Rights()) {
    out.push_back(RefusalNow(acl, r.command, txn.RightsKeys(r), txn.RightsChannels(r),
                             txn.RightsPatterns(r)));
  }
  return out;
}

}  // namespace kv::engine
