// The scripts of the partitions and of flow control: taking due tasks under the pause, rate,
// parallelism and global-parallelism rules, acknowledging them, moving pending entries back,
// pinning, pausing and resetting limits, handing freed global slots on, and the repairs the
// monitors run. Each is built once at start from the shared pieces (pieces.h), a main body
// of its own and, where it hands global slots on, the global room library kGlobalWaiters.
//
// The Script objects are immutable and may be run from any number of threads.
#pragma once

#include <string_view>

#include "service/util/lua/script.h"

namespace zolvex::lua {

// The global room library: globalLimit, hasGlobalRoom, addWakerToBeginning,
// wakeNextGlobalWaiter, addGlobalWaiter, removeGlobalWaiter. Needs the key hash, the writer
// and the task schema before it.
extern const std::string_view kGlobalWaiters;

const Script& ForEachReadyTaskScript();  // KEYS ready, PEL, waker, overflow index; ARGV n, p, c
const Script& ForEachReadyScheduleTaskScript();  // KEYS schedule set, schedule PEL; ARGV n
// KEYS ready, overflow set, overflow index[, message]; ARGV score, task, capacity[, message]
const Script& InsertTaskScript();
const Script& ReindexOverflowScript();  // KEYS overflow index, every overflow set
const Script& AckScript();              // KEYS PEL, waker, msg, cancel, waiters
const Script&
AckManyScript();  // KEYS PEL, waker; ARGV p, c, then per task b u k msg cancel waiters
const Script& MovePendingEntryListScript();          // KEYS PEL, waker, ready; ARGV p
const Script& MovePendingScheduleEntryListScript();  // KEYS schedule set, schedule PEL
const Script& ResetParallelismCountersScript();      // ARGV c
const Script& PinFlowControlScript();                // KEYS waker; ARGV u, k, par, rate, period
const Script& UnpinFlowControlScript();              // KEYS waker; ARGV u, k, 1/0, 1/0
const Script& ResetFlowControlRateScript();          // KEYS ready, waker; ARGV u, k
const Script& PauseFlowControlScript();              // KEYS paused, waiters; ARGV k
const Script& ResumeFlowControlScript();             // KEYS paused, waker; ARGV waker bytes
const Script& RepairFlowControlWakerScript();        // twelve KEYS; ARGV u, k
const Script& RepairGlobalRoomScript();              // KEYS waiters; ARGV u, c
const Script& PinGlobalParallelismScript();          // KEYS waiters, max; ARGV u, c, value
const Script& UnpinGlobalParallelismScript();        // KEYS waiters, max; ARGV u, quota, c
const Script& OldPendingEntriesScript();             // ARGV c

}  // namespace zolvex::lua
