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

// The header of the scripts run under their keys' locks alone: each such script touches only keys
// its caller names in KEYS (the key-value server refuses any other), so the callers name every
// key the logic may reach, also the ones the script spells itself (counters, wait lists, the
// waker sets a freed global slot may go to). The recoveries reach keys known only from the tasks
// they read, and run under the server's global lock. The ready-task poll is two runs: a survey of
// what is due, then a claim under the keys the survey's tasks and wakers name.
extern const std::string_view kKeyLocking;

// The waker writer (kTaskWaker) and the key names and small readers (num, nowTime, limitOf,
// isDelivery, ...) the flow scripts' bodies share; needs the command wrapper before it.
extern const std::string_view kFlowHelpers;

// KEYS ready, waker, overflow index, global waker, the overflow sets named (all or none), then
// wait lists, each followed by its spill's hash, then users' global limits and counters; ARGV n,
// overflow sets named, wait lists[, a spare, then per wait list its user's place among the users
// (0: none)]. Answers six lists: the due global wakers, the due wakers of the partition, the due
// tasks (at most n each), each wait list's first n tasks (with its user given: no more than the
// user's global room plus the spare) and each one's spill numbers (first, last; nil when it has
// no spill), each user's limit and counter; then 1 when the overflow index names a due set
// (which, unnamed, held the due tasks back), else 0.
const Script& ReadyTaskSurveyScript();
// KEYS ready, PEL, waker, overflow index, then every further key the claim may reach (a wait
// list's spill: its hash, and its lists to read and to fill; the overflow sets, needed only when
// the overflow index names a due one); ARGV n, p, c, the most tasks one wait list or spill list
// holds. Answers 1 when it left something due for want of a named key (survey again), else 0,
// then each task taken and its message record ("" when not read).
const Script& ForEachReadyTaskScript();
const Script& ForEachReadyScheduleTaskScript();  // KEYS schedule set, schedule PEL; ARGV n
// KEYS ready, overflow set, overflow index[, message]; ARGV score, task, capacity[, message]
const Script& InsertTaskScript();
const Script& ReindexOverflowScript();  // KEYS overflow index, every overflow set
// KEYS PEL, waker, msg, cancel, waiters, then the further keys it reaches; ARGV b, u, k, p, c
const Script& AckScript();
// KEYS PEL, waker, then the further keys; ARGV p, c, then per task b u k msg cancel waiters
const Script& AckManyScript();
const Script& MovePendingEntryListScript();          // KEYS PEL, waker, ready; ARGV p
const Script& MovePendingScheduleEntryListScript();  // KEYS schedule set, schedule PEL
const Script& ResetParallelismCountersScript();      // ARGV c
// The flow-control scripts below that take a user and key name after their KEYS the further
// keys they reach (the key's limits and counters, and where a global slot is handed on, the
// user's global limit and counter and every waker set).
const Script& PinFlowControlScript();          // KEYS waker; ARGV u, k, par, rate, period
const Script& UnpinFlowControlScript();        // KEYS waker; ARGV u, k, 1/0, 1/0
const Script& ResetFlowControlRateScript();    // KEYS ready, waker; ARGV u, k
const Script& PauseFlowControlScript();        // KEYS paused, waiters; ARGV k
const Script& ResumeFlowControlScript();       // KEYS paused, waker; ARGV waker bytes
const Script& RepairFlowControlWakerScript();  // twelve KEYS; ARGV u, k
const Script& RepairGlobalRoomScript();        // KEYS waiters; ARGV u, c
const Script& PinGlobalParallelismScript();    // KEYS waiters, max; ARGV u, c, value
const Script& UnpinGlobalParallelismScript();  // KEYS waiters, max; ARGV u, quota, c
const Script& OldPendingEntriesScript();       // ARGV c

}  // namespace zolvex::lua
