// Asking a user's rights again about a command they allowed earlier: one queued in MULTI
// before the user changed, or one blocked on its keys while it changed. The command then
// answers what the dispatch, the key check or the channel check would answer now. Pure
// functions over an ACL; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "kv/clients/acl.h"
#include "kv/clients/txn_context.h"

namespace kv::engine {

// The NOPERM error the rights give now for the command (its index in the command table, or
// clients::QueuedRights::kNoCommand), its keys, its channel names and its subscription
// patterns, checked in that order; none when all are still allowed.
std::optional<base::Error> RefusalNow(const clients::ACL& acl, uint32_t command,
                                      std::span<const std::string> keys,
                                      std::span<const std::string> channels = {},
                                      std::span<const std::string> patterns = {});

// RefusalNow for each command queued in the transaction, in its order.
std::vector<std::optional<base::Error>> QueuedRefusals(const clients::ACL& acl,
                                                       const clients::TxnContext& txn);

}  // namespace kv::engine
