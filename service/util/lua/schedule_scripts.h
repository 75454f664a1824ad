// The scripts that change a schedule and its state keys together: storing it under the user's
// schedule quota with its task and next fire time, deleting it (counting it down and leaving a
// deleted marker for its task), recording a run and a message's outcome, and pausing it. Each
// touches only the keys it is given, so the key-value server may lock just those.
//
// The Script objects are immutable and may be run from any number of threads.
#pragma once

#include "service/util/lua/script.h"

namespace zolvex::lua {

// KEYS schedule, count, schedule set, "next" state; ARGV maximum, schedule, next ms, task.
// 0 created, 1 replaced, -1 refused by the quota (nothing written).
const Script& PutScheduleScript();
// KEYS schedule, deleted marker, count, then the keys deleted with it. The count after the
// delete, or 0 when there was no schedule.
const Script& DeleteScheduleScript();
// KEYS schedule, "next", "ids", "error", "last", then one state key per message; ARGV next ms,
// ids JSON, error, last ms, then one state per message. 1, or 0 for a missing schedule.
const Script& SetLastScheduleStatesScript();
// KEYS schedule, paused marker; ARGV "true" or "false". 1, or 0 for a missing schedule.
const Script& SetSchedulePausedScript();
// KEYS schedule, state key of a message, "next"; ARGV state. 1, or 0 for a missing schedule.
const Script& UpdateScheduleStateScript();

}  // namespace zolvex::lua
