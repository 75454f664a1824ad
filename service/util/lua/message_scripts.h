// The scripts of the stored-message operations of the message database: retry-now, which
// swaps a waiting task for a copy that is due at once, without ever duplicating it.
//
// The Script objects are immutable and may be run from any number of threads.
#pragma once

#include "service/util/lua/script.h"

namespace zolvex::lua {

// KEYS the set that holds the member[, the ready set the copy goes to]; ARGV the member's exact
// bytes, the new bytes. Replies 1 when the member was
// still there and was replaced (scored 0, so the next poll takes it), else nil.
const Script& RetryNowScript();

}  // namespace zolvex::lua
